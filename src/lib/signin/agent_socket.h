// The connection to the agent's local endpoint, as the sign-in client needs it: every operation is
// bounded by a deadline, so that a sign-in never hangs on a stuck or absent agent.
//
// This is the library's only operating-system code (linux/ and win32/ hold the two bindings). It
// does not use the agent's platform seam: the library goes into a PAM module and must stay small,
// without threads and without the agent's dependencies.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "signin/trusted_server.h"

namespace q9::signin {

using Clock = std::chrono::steady_clock;

// The deadline passed before the agent answered, accepted the connection or took the bytes.
inline const Sentinel ErrAgentTimeout{"the agent did not answer in time"};

// One connection to the agent. Not safe for concurrent use.
class AgentSocket {
 public:
  virtual ~AgentSocket() = default;
  // Reads at most `size` bytes; 0 means the agent closed its end. Fails with ErrAgentTimeout
  // when nothing arrived before `deadline`.
  virtual Result<size_t> Read(char* buffer, size_t size, Clock::time_point deadline) = 0;
  // Writes all bytes, or fails with ErrAgentTimeout when they were not all taken by `deadline`.
  // A peer that hung up is an error, never a signal to the process.
  virtual Error Write(std::string_view bytes, Clock::time_point deadline) = 0;
};

// Where the agent's pipe `name` ("\\.\pipe\<base>") is reached on this system: on Linux the socket
// /run/<base>.sock, on Windows the pipe itself. Nothing of the environment changes it.
std::string AgentEndpoint(std::string_view name);

// Connects to the pipe `name_or_path` (a pipe name as above, or a socket path), giving up with
// ErrAgentTimeout after `timeout`. Before the connection is handed out, the process that serves it
// must be one that `trust` names (the socket's peer credentials, the pipe server's token); any
// other fails with ErrUntrustedAgent, and not a byte has been sent to it.
Result<std::unique_ptr<AgentSocket>> DialAgent(std::string_view name_or_path, std::chrono::milliseconds timeout,
                                               TrustedServer trust = TrustedServer::kSystem);

}  // namespace q9::signin
