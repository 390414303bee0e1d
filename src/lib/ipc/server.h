// The pipe server of the sign-in component: one accept at a time, one worker per open connection
// (a worker whose client has gone waits a while for the next one).
//
//   auto server = ipc::NewServer(R"(\\.\pipe\velsq9ia-service)", router);
//   while (!(*server)->Handle()) {}     // each call serves one client's arrival
//   (*server)->Interrupt();             // from another task: ends accept and every connection
//   (*server)->Close();                 // and waits for the workers
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "ipc/handle_request.h"
#include "ipc/protocol.h"
#include "platform/local_pipe.h"

namespace q9::ipc {


class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Waits for the next trusted client and starts its worker; returns without waiting for it.
  // Clients of other accounts are logged, closed and skipped. Fails once the server is closed or
  // when the listener fails for good.
  Error Handle();
  // Stops accepting and ends every open connection (also idle ones) without waiting for the
  // workers: safe where waiting is not (a stop callback). Later calls do nothing.
  void Interrupt();
  // Interrupts (when not done yet) and waits for all workers. Returns the listener's close
  // result; later calls do nothing.
  Error Close();

  struct State;

 private:
  friend Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener>, Router, Handshake);
  Server(std::unique_ptr<platform::PipeListener> listener, std::shared_ptr<State> state);

  std::unique_ptr<platform::PipeListener> listener;
  std::shared_ptr<State> state_;  // shared with the workers, so it outlives the last of them
  // Guarded by `lock`, which is never held while waiting for the workers.
  bool interrupted = false;
  bool closed = false;
  Error close_error;
  std::mutex lock;
};

// Listens on the pipe `name` and serves `router`; "auth" runs srpHandshake.
Result<std::unique_ptr<Server>> NewServer(std::string_view name, Router router);

// The same over a given listener and handshake (tests and other transports).
Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener> listener, Router router,
                                            Handshake handshake);

}  // namespace q9::ipc
