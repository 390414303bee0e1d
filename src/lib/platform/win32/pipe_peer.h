// The Windows side of the pipe's trust decision, by the account SID of the client's token, and
// the access list the pipe is created with.
#pragma once

#include <windows.h>

#include <string>

#include "base/result.h"
#include "platform/local_pipe.h"

namespace q9::platform::win32 {

// The well-known SID of LocalSystem, the account the agent runs as.
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";

// The client running as `sid` ("S-1-5-..."): trusted when it is LocalSystem or `own_sid`, the
// account this process runs as. An empty SID (unknown) is never trusted.
PipePeer PeerOfSid(const std::string& sid, const std::string& own_sid);

// The security descriptor (SDDL) of the pipe: full access for LocalSystem, the Administrators
// group and `own_sid`; nobody else, and no inherited entries.
std::string PipeSecurityDescriptor(const std::string& own_sid);

// The account SID ("S-1-5-...") of this process's token.
Result<std::string> OwnAccountSid();

// The account SID of the token of process `pid`.
Result<std::string> ProcessAccountSid(DWORD pid);

}  // namespace q9::platform::win32
