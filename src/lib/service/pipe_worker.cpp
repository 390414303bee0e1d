// The pipe worker: keeps a pipe server of the sign-in component accepting until the stop.
#include "service/pipe_worker.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/channel.h"
#include "ipc/handler/handlers.h"
#include "ipc/handler/totp_key.h"
#include "ipc/server.h"
#include "service/log.h"
#include "service/supervisor.h"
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

PipeWorkerHooks DefaultPipeWorkerHooks() {
  return {
      .create = [] { return ipc::NewServer(kPipeName, buildActionTable()); },
      .sleep = [](std::chrono::seconds d, const std::stop_token& stop) { return SleepFor(d, stop); },
  };
}

namespace {
// Logs a failure to keep the server up unless the same text was logged at the same back-off step:
// a pipe that stays taken is reported at 1, 3, 7 and 10 s, not every 10 s for the agent's life.
class FailureLog {
 public:
  void Failed(const char* what, const Error& err, std::chrono::seconds wait) {
    const std::string text = fmt::format("{}", err);
    if (wait == last_wait_ && text == last_text_) return;
    last_wait_ = wait;
    last_text_ = text;
    LOG_ERROR(log, "{} failed: {} (next attempt in {}s)", what, err, wait.count());
  }
  // After a server served a client: the next failure is news again.
  void Reset() {
    last_wait_ = std::chrono::seconds(-1);
    last_text_.clear();
  }

 private:
  std::chrono::seconds last_wait_{-1};
  std::string last_text_;
};
}  // namespace

void runPipeWorker(const std::stop_token& stop, const PipeWorkerHooks& hooks) {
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
  FailureLog failure_log;
  int failures = 0;
  bool create_failed = false;
  while (!stop.stop_requested()) {
    retire();
    if (failures > 0 && !hooks.sleep(backoffFor(failures), stop)) break;
    Error failed;
    {
      std::lock_guard lock(server_mutex);
      if (stop.stop_requested()) break;
      Result<std::unique_ptr<ipc::Server>> created = hooks.create();
      if (created.ok()) {
        server = std::move(*created);
        current = server.get();
      } else {
        failed = created.error();
      }
    }
    if (failed) {
      ++failures;
      create_failed = true;
      failure_log.Failed("create ipc server", failed, backoffFor(failures));
      continue;
    }
    if (create_failed) LOG_INFO(log, "ipc server created after {} failed attempts", failures);
    create_failed = false;
    Error handled = server->Handle();
    if (handled) {
      // Failed before its first client: made again after the back-off, unless it is the stop.
      if (stop.stop_requested()) break;
      ++failures;
      failure_log.Failed("ipc server", handled, backoffFor(failures));
      continue;
    }
    failures = 0;
    failure_log.Reset();
    while (!server->Handle()) {
    }
  }
  retire();
}

void startIpcThread(const std::stop_token& stop) {
  LOG_INFO(log, "[ipcThread] start");
  LOG_INFO(log, "create ipc server");
  runPipeWorker(stop, DefaultPipeWorkerHooks());
  LOG_INFO(log, "[ipcThread] stopped");
}

}  // namespace q9::service
