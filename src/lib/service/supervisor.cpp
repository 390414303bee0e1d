// The websocket worker: one connection to the management server at a time, re-dialled with
// back-off, with the conversation beside it. The first reports of a connection go out on a task of
// their own beside the initial exchange; the later status reports and the activity upload run on
// the worker's own task between its steps: they only wait most of the time, and a thread of their
// own would do nothing else.
#include "service/supervisor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "base/go_format.h"
#include "platform/detached_thread.h"
#include "service/log.h"
#include "service/workers.h"
#include "utils/agent_state.h"
#include "utils/config.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"

namespace q9::service {
namespace {

using namespace std::chrono_literals;

// The outcome of one dial, handed from the dial task to the supervisor. A dial that finishes
// after the supervisor gave up closes its own connection.
struct DialOutcome {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
  Result<std::shared_ptr<websocket::ConnectionInterface>> result{Error::New("dial not finished")};
};

// The tasks of one connection: the conversation, whose end requests the abort, and the first
// reports.
struct ConnectionTasks {
  std::stop_source abort;
  std::jthread conversation;
  std::jthread firstReports;

  void JoinFirstReports() {
    if (firstReports.joinable()) firstReports.join();
  }
  // Waits until the conversation and the first reports have ended.
  void Join() {
    if (conversation.joinable()) conversation.join();
    JoinFirstReports();
  }
};

class Supervisor {
 public:
  explicit Supervisor(std::chrono::seconds report_period) : report_period_(report_period) {}

  // The loop: one iteration per connection attempt, until the stop or a final state.
  void Run(const std::stop_token& stop) {
    auto& hooks = supervisorHooks();
    auto& flags = utils::AgentFlags();
    auto& conversation = websocket::GetConversation();
    int failures = 0;
    for (;;) {
      if (stop.stop_requested()) return;
      if (flags.Get(utils::DisconnectedMock)) {
        LOG_INFO(log, "DisconnectedMock set, don't connect");
        if (!SleepFor(1s, stop)) return;
        continue;
      }
      const std::string status = utils::GetDeviceStatus();
      if (utils::IsTerminalStatus(status)) {
        LOG_INFO(log, "deviceStatus go into {}, break", status);
        return;
      }
      std::chrono::seconds backoff = backoffFor(failures);
      LOG_INFO(log, "sleep {}s", backoff.count());
      if (!hooks.sleep(backoff, stop)) return;

      Result<ConnectionInfo> info = hooks.collect();
      if (!info.ok()) {
        LOG_ERROR(log, "collectConnectionInfo failed: {}", info.error());
        utils::RecordLinkError(fmt::format("collectConnectionInfo failed: {}", info.error()));
        ++failures;
        continue;
      }
      LOG_INFO(log, "connect to server '{}'", info->domain);

      if (stop.stop_requested()) return;
      auto outcome = Dial(*info, stop);
      if (!outcome) return;  // stopped while dialling; the dial is abandoned
      if (!outcome->ok()) {
        LOG_WARNING(log, "create connection failed: {}", outcome->error());
        utils::RecordLinkError(fmt::format("create connection failed: {}", outcome->error()));
        ++failures;
        continue;
      }
      std::shared_ptr<websocket::ConnectionInterface> conn = outcome->value();
      if (!Occupy(conn)) {
        (void)conn->Close();  // the stop came while the dial finished
        return;
      }
      LOG_INFO(log, "connect to server '{}' success", info->domain);
      conversation.Arm(conn);
      utils::RecordLinkUp();

      if (status == utils::kStatusRebootNeeded) {
        (void)hooks.rebootNeeded();
        return;  // the connection stays open until the service stops
      }

      tasks_ = std::make_unique<ConnectionTasks>();
      const std::stop_token abort = tasks_->abort.get_token();
      StartConnectionTasks(*tasks_);
      const Clock::time_point next_report = Clock::now() + report_period_;
      if (Error err = hooks.initInfo(abort)) {
        LOG_ERROR(log, "getInitInfo failed: {}", err);
        utils::RecordLinkError(fmt::format("getInitInfo failed: {}", err));
        ++failures;
        (void)conversation.CloseConnection();
        utils::RecordLinkDown();
        tasks_->Join();
        LOG_INFO(log, "Report system status stop");
        continue;
      }
      failures = 0;
      const std::string routed = utils::GetDeviceStatus();
      Phase phase;
      if (routed == utils::kStatusStaged) {
        phase = Phase::Staged;
      } else if (routed == utils::kStatusApproved) {
        phase = Phase::Approved;
      } else {
        // Connected but unrouted for everything except the status exchange, and reporting, until
        // the connection ends or the service stops.
        LOG_INFO(log, "deviceStatus go into {}, break", routed);
        RunPeriodicWork(abort, next_report);
        return;
      }
      conversation.SetRouteMap(routeMapFor(phase));
      if (phase == Phase::Approved) {
        if (Error err = hooks.syncUser(false)) LOG_ERROR(log, "SyncUser failed: {}", err);
      }
      flags.set(true, {utils::WebsocketConnected});
      RunPeriodicWork(abort, next_report);
      tasks_->Join();
      (void)conversation.CloseConnection();
      flags.set(false, {utils::WebsocketConnected});
      utils::RecordLinkDown();
    }
  }

  // At the stop: closes the connection in the slot, which ends a running conversation, and
  // keeps the slot closed. Runs in the stopping task: it must not wait for the loop.
  void CloseSlot() {
    std::shared_ptr<websocket::ConnectionInterface> conn;
    {
      std::lock_guard slot(slot_mutex_);
      closing_ = true;
      conn = conn_;
    }
    if (conn) (void)conn->Close();
  }

  // After the loop ended: ends and joins the tasks of a connection that was left running.
  void Finish() {
    if (!tasks_) return;
    tasks_->abort.request_stop();
    (void)websocket::GetConversation().CloseConnection();
    tasks_->Join();
    utils::AgentFlags().set(false, {utils::WebsocketConnected});
    utils::RecordLinkDown();
  }

 private:
  // Puts a new connection into the slot; false once the slot is closed.
  bool Occupy(const std::shared_ptr<websocket::ConnectionInterface>& conn) {
    std::lock_guard slot(slot_mutex_);
    if (closing_) return false;
    conn_ = conn;
    return true;
  }

  // Dials on its own task; nothing when `stop` came first.
  std::optional<Result<std::shared_ptr<websocket::ConnectionInterface>>> Dial(const ConnectionInfo& info,
                                                                              const std::stop_token& stop) {
    auto outcome = std::make_shared<DialOutcome>();
    Error started = platform::StartDetachedThread([outcome, info] {
      auto& hooks = supervisorHooks();
      Result<std::shared_ptr<websocket::ConnectionInterface>> result = Error::New("no device identifier");
      Result<std::string> device_id = hooks.deviceId();
      if (device_id.ok()) {
        result = hooks.dial(*device_id, info);
      } else {
        result = device_id.error();
      }
      std::lock_guard lock(outcome->mutex);
      if (outcome->abandoned) {
        if (result.ok()) (void)(*result)->Close();
        return;
      }
      outcome->result = std::move(result);
      outcome->done = true;
      outcome->cv.notify_all();
    });
    if (started) return Result<std::shared_ptr<websocket::ConnectionInterface>>(Errorf("dial ({})", started));
    std::unique_lock lock(outcome->mutex);
    if (!detail::WaitUntil(outcome->cv, lock, stop, kNoDeadline, [&] { return outcome->done; })) {
      outcome->abandoned = true;
      return std::nullopt;
    }
    return std::move(outcome->result);
  }

  // The conversation, and the first reports (system information and status) beside the initial
  // exchange: collecting them may take a while on a busy machine.
  static void StartConnectionTasks(ConnectionTasks& tasks) {
    tasks.conversation = std::jthread([&tasks] {
      LOG_INFO(log, "Conversation start");
      websocket::GetConversation().Run();
      tasks.abort.request_stop();
      LOG_INFO(log, "Conversation stop");
    });
    tasks.firstReports = std::jthread([] {
      LOG_INFO(log, "Report system status start");
      auto& hooks = supervisorHooks();
      (void)hooks.reportSystemInfo();
      (void)hooks.reportSystemStatus();
    });
  }

  // Until the connection's abort: the status report every report period and the rounds of the
  // activity upload, each when it is due, after the first reports.
  void RunPeriodicWork(const std::stop_token& abort, Clock::time_point next_report) {
    tasks_->JoinFirstReports();  // its thread ends here rather than idle beside the connection
    auto& hooks = supervisorHooks();
    Clock::time_point next_upload = Clock::now();
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= next_report) {
        (void)hooks.reportSystemStatus();
        next_report = Clock::now() + report_period_;
      }
      if (now >= next_upload) next_upload = Clock::now() + hooks.uploadRound(abort);
      now = Clock::now();
      if (!SleepFor(std::max(std::min(next_report, next_upload) - now, Clock::duration::zero()), abort)) break;
    }
    LOG_INFO(log, "Report system status stop");
  }

  const std::chrono::seconds report_period_;
  std::mutex slot_mutex_;  // guards the two below; never held across a call
  bool closing_ = false;
  std::shared_ptr<websocket::ConnectionInterface> conn_;
  std::unique_ptr<ConnectionTasks> tasks_;
};

}  // namespace

std::chrono::seconds backoffFor(int failures) {
  if (failures <= 0) return 0s;
  if (failures >= 4) return 10s;
  return std::chrono::seconds(std::min<int64_t>((int64_t{1} << failures) - 1, 10));
}

int64_t periodFromConfig(const std::string& key, int64_t fallback) {
  int64_t value = utils::GetIntConfig(key, fallback);
  return value < 5 ? fallback : value;
}

void startWebsocketThreads(const std::stop_token& stop) {
  LOG_INFO(log, "[websocketThreads] start");
  Supervisor supervisor(std::chrono::seconds(periodFromConfig("report_status_period", kDefaultReportPeriod)));
  {
    std::stop_callback close_slot(stop, [&supervisor] { supervisor.CloseSlot(); });
    supervisor.Run(stop);
    // A loop that ended on a final state leaves its connection open until the stop.
    detail::WaitForStop(stop);
  }
  supervisor.Finish();
  LOG_INFO(log, "[websocketThreads] stopped");
}

}  // namespace q9::service
