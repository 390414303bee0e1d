// Who may serve the agent's endpoint. The sign-in library runs inside login programs whose
// environment belongs to whoever started them, so it speaks to nothing but the real agent: a
// process of the system's own account (root, LocalSystem). A development run or a test whose agent
// runs as the caller says so explicitly, never through the environment.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace q9::signin {

enum class TrustedServer {
  kSystem,        // only the system's own account: what every sign-in uses
  kSystemOrSelf,  // also the caller's own account (development runs, tests, the agent under Wine)
};

// The endpoint answered, but the process that serves it is not one the caller trusts; nothing was
// sent to it.
inline const Sentinel ErrUntrustedAgent{"the agent's endpoint is served by an untrusted process"};

// Linux: the serving process's user id (the socket's peer credentials) against root and the
// caller's effective user id.
bool TrustsSocketServer(uint32_t server_uid, uint32_t own_uid, TrustedServer trust);

// Windows: the user SID of the serving process's token, in its text form ("S-1-5-18"), against
// LocalSystem and the caller's own user SID. Letters' case in the text is not significant.
bool TrustsPipeServer(std::string_view server_sid, std::string_view own_sid, TrustedServer trust);

}  // namespace q9::signin
