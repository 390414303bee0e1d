// A facility that this build of the agent does not have (yet): callers that can go on without it
// tell this failure from the others.
#pragma once

#include "base/error.h"

namespace q9::platform {

inline const Sentinel ErrUnavailable{"not available in this build"};

}  // namespace q9::platform
