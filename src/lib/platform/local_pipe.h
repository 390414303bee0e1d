// The local pipe: a byte-stream endpoint that only local, trusted processes can reach.
// The agent listens on it for the sign-in component; the reference client dials it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

using PipeClock = std::chrono::steady_clock;
inline constexpr PipeClock::time_point kPipeNoDeadline = PipeClock::time_point::max();

// A read ran past its deadline; the connection stays usable.
inline const Sentinel ErrPipeTimeout{"pipe read timeout"};
// The listener was closed while accepting.
inline const Sentinel ErrPipeClosed{"pipe listener closed"};
// Accepting failed for a passing reason (out of descriptors or memory, an aborted client); try again
// after a pause instead of treating the listener as broken.
inline const Sentinel ErrPipeAcceptBusy{"pipe accept temporarily failed"};

// Who a client runs as: its account in the system's own form (a user id on Linux, a SID on
// Windows), and whether that account may use the pipe: the system's own account or the one this
// process runs as. The platform decides both when the client connects.
struct PipePeer {
  std::string account;
  bool trusted = false;
};

// One accepted or dialled connection. Read, Write and Close may be used from one thread while
// Interrupt is called from another.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Reads at most `size` bytes; 0 means the peer closed its end. Fails with ErrPipeTimeout when
  // nothing arrived before `deadline`.
  virtual Result<size_t> Read(char* buffer, size_t size, PipeClock::time_point deadline) = 0;
  // Writes all bytes.
  virtual Error Write(std::string_view bytes) = 0;
  // Makes blocked and later reads and writes fail or end at once; safe from any thread.
  virtual void Interrupt() = 0;
  // Releases the connection.
  virtual Error Close() = 0;
  // The account the peer process ran as when it connected.
  [[nodiscard]] virtual const PipePeer& Peer() const = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Blocks until the next client arrives. Fails with ErrPipeClosed once Close was called and with
  // ErrPipeAcceptBusy for passing failures.
  virtual Result<std::unique_ptr<PipeConnection>> Accept() = 0;
  // Stops listening; a blocked Accept returns. Safe from any thread; later calls do nothing.
  virtual Error Close() = 0;
};

// Where the pipe of `name` ("\\.\pipe\<base>") lives on this system: $Q9_PIPE_PATH when set,
// otherwise a socket named after <base> in the runtime folder (/run/<base>.sock).
std::string LocalPipePath(std::string_view name);

// Listens on the pipe of `name`. Only the owner (the agent's account) may connect.
Result<std::unique_ptr<PipeListener>> ListenLocalPipe(std::string_view name);

// Connects to the pipe of `name` (or to `path` itself when it is a socket path).
Result<std::unique_ptr<PipeConnection>> DialLocalPipe(std::string_view name);

}  // namespace q9::platform
