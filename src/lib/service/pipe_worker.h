// The action table of the sign-in component's pipe.
#pragma once

#include "ipc/protocol.h"

namespace q9::service {

inline constexpr const char* kPipeName = R"(\\.\pipe\velsq9ia-service)";

// The six actions with their authentication flags; one object of each handler.
ipc::Router buildActionTable();

}  // namespace q9::service
