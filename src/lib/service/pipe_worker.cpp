// The pipe worker: keeps a pipe server of the sign-in component accepting until the stop.
#include "service/pipe_worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "ipc/handler/handlers.h"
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
  return router;
}

void startIpcThread(std::stop_token stop) {
  LOG_INFO(log, "[ipcThread] start");
  const ipc::Router router = buildActionTable();
  LOG_INFO(log, "create ipc server");

  std::mutex server_mutex;  // orders creating a server against closing it at the stop
  ipc::Server* current = nullptr;
  std::jthread loop([&] {
    std::unique_ptr<ipc::Server> server;
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(server_mutex);
        if (server) (void)server->Close();
        current = nullptr;
        server.reset();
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
    std::lock_guard lock(server_mutex);
    if (server) (void)server->Close();
    current = nullptr;
  });

  detail::WaitForStop(stop);
  {
    std::lock_guard lock(server_mutex);
    if (current != nullptr) (void)current->Close();
  }
  loop.join();
  LOG_INFO(log, "[ipcThread] stopped");
}

}  // namespace q9::service
