// The pipe worker: keeps a pipe server of the sign-in component accepting until the stop.
#include "service/pipe_worker.h"

#include <memory>
#include <mutex>
#include <stop_token>

#include "base/channel.h"
#include "ipc/handler/handlers.h"
#include "ipc/handler/totp_key.h"
#include "ipc/server.h"
#include "service/log.h"
#include "service/workers.h"

namespace q9::service {

ipc::Router buildActionTable() {
  namespace h = ipc::handler;
  ipc::Router router;
  router["get_random_key"] = ipc::Config{true, std::make_shared<h::GetRandomKeyHandler>()};
  router["check_websocket_connected"] = ipc::Config{false, std::make_shared<h::CheckWebsocketConnectedHandler>()};
  router["check_master_key"] = ipc::Config{false, std::make_shared<h::CheckMasterKeyHandler>()};
  router["set_connected"] = ipc::Config{false, std::make_shared<h::SetConnectedHandler>()};
  router["check_login"] = ipc::Config{false, std::make_shared<h::CheckLoginHandler>()};
  router["add_activity"] = ipc::Config{false, std::make_shared<h::AddActivityHandler>()};
  router["get_totp_key"] = ipc::Config{true, std::make_shared<h::GetTotpKeyHandler>()};
  return router;
}

void startIpcThread(const std::stop_token& stop) {
  LOG_INFO(log, "[ipcThread] start");
  const ipc::Router router = buildActionTable();
  LOG_INFO(log, "create ipc server");

  std::mutex server_mutex;  // orders creating a server against interrupting it at the stop
  ipc::Server* current = nullptr;
  // Runs in the stopping task, so it only interrupts; this task closes and waits below.
  std::stop_callback interrupt(stop, [&] {
    std::lock_guard lock(server_mutex);
    if (current != nullptr) current->Interrupt();
  });
  std::unique_ptr<ipc::Server> server;
  auto retire = [&] {
    {
      std::lock_guard lock(server_mutex);
      current = nullptr;
    }
    if (server) (void)server->Close();
    server.reset();
  };
  while (!stop.stop_requested()) {
    retire();
    {
      std::lock_guard lock(server_mutex);
      if (stop.stop_requested()) break;
      Result<std::unique_ptr<ipc::Server>> created = ipc::NewServer(kPipeName, router);
      if (!created.ok()) {
        LOG_ERROR(log, "create ipc server failed: {}", created.error());
        break;
      }
      server = std::move(*created);
      current = server.get();
    }
    while (!server->Handle()) {
    }
  }
  retire();
  detail::WaitForStop(stop);  // a server that could not be made ends the worker only at the stop
  LOG_INFO(log, "[ipcThread] stopped");
}

}  // namespace q9::service
