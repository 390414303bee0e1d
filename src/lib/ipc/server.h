// The pipe server of the sign-in component: one accept at a time, one worker per open connection
// (a worker whose client has gone waits a while for the next one).
//
//   auto server = ipc::NewServer(R"(\\.\pipe\velsq9ia-service)", router);
//   while (!(*server)->Handle()) {}     // each call serves one client's arrival
//   (*server)->Close();                 // from another task: ends accept and every connection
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
  // Stops accepting, ends every open connection (also idle ones) and waits for all workers.
  // Returns the listener's close result; later calls do nothing.
  Error Close();

  struct State;

 private:
  friend Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener>, Router, Handshake);
  Server(std::unique_ptr<platform::PipeListener> listener, std::shared_ptr<State> state);

  std::unique_ptr<platform::PipeListener> listener;
  std::shared_ptr<State> state_;  // shared with the workers, so it outlives the last of them
  bool stopped = false;
  std::mutex lock;  // serialises Close
};

// Listens on the pipe `name` and serves `router`; "auth" runs srpHandshake.
Result<std::unique_ptr<Server>> NewServer(std::string_view name, Router router);

// The same over a given listener and handshake (tests and other transports).
Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener> listener, Router router,
                                            Handshake handshake);

}  // namespace q9::ipc
