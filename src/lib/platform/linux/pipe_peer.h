// The Linux side of the pipe's trust decision, by user id.
#pragma once

#include <cstdint>

#include "platform/local_pipe.h"

namespace q9::platform {

// The peer running as `uid`: trusted when it is root or the account this process runs as.
PipePeer PeerOfUserId(uint32_t uid);

}  // namespace q9::platform
