/*
 * Runs the sync worker on a real thread and checks a user sync and a log upload, each once it
 * falls due. The fixture swaps the supervisor's syncUser hook for two counters, and a test
 * prepares config files, device status and flags before Start() launches the worker with a stop
 * token. The worker runs on real time, so results are awaited by polling or with a time limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/scripted_connection.h"
#include "logger/error_report.h"
#include "service/supervisor.h"
#include "service/workers.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::service {
namespace {

using namespace std::chrono_literals;

class SyncWorkerTest : public ::testing::Test {
 protected:
  // These states are shared by the whole process, so leftovers from one test would reach the next.
  // Both flags start cleared, and a test sets just the one its path needs.
  void SetUp() override {
    utils::ResetConfigCacheForTest();
    utils::ResetDeviceStatusForTest();
    logger::ResetReportState();
    utils::AgentFlags().set(false, {utils::DeviceStatusReady, utils::WebsocketConnected});
    // The hook runs on the worker's thread, hence the atomic counters.
    supervisorHooks().syncUser = [this](bool locally) {
      (locally ? local_syncs_ : server_syncs_)++;
      return Error{};
    };
  }
  void TearDown() override {
    // The stop request must precede the join, and the join must precede the hook reset, since the
    // hook captures this fixture. A test that ends before Start() leaves nothing to join.
    stop_.request_stop();
    if (worker_.joinable()) worker_.join();
    ResetSupervisorHooks();
    utils::ResetConfigCacheForTest();
  }
  void Start() {
    worker_ = std::thread([this] { startSyncThread(stop_.get_token()); });
  }

  testing::TempDataFolder folder_;
  std::atomic<int> local_syncs_{0};
  std::atomic<int> server_syncs_{0};
  std::stop_source stop_;
  std::thread worker_;
};

TEST_F(SyncWorkerTest, SyncsLocallyOnceDueAndApproved) {
  folder_.Write("2way_sync_period", "5");
  ASSERT_FALSE(utils::SetDeviceStatus("staged"));
  utils::AgentFlags().set(true, {utils::DeviceStatusReady});
  Start();
  // 6.5 s outlasts the period of 5, so the sync is already due and only the staged status holds it
  // back.
  std::this_thread::sleep_for(6500ms);
  EXPECT_EQ(local_syncs_, 0) << "a staged device is not synced";
  ASSERT_FALSE(utils::SetDeviceStatus("approved"));
  for (int i = 0; i < 40 && local_syncs_ == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(local_syncs_, 1) << "the overdue sync runs at the first tick after approval";
  EXPECT_EQ(server_syncs_, 0);
}

TEST_F(SyncWorkerTest, SendsTheLogsWhenAReportIsDue) {
  folder_.Write("log/service.log", "first\r\nsecond\r\n");
  folder_.Write("log/stderr.txt", "panic: nothing\n");
  auto conn = std::make_shared<fakes::ScriptedConnection>();
  auto& conversation = websocket::GetConversation();
  conversation.Arm(conn);
  std::thread runner([&] { conversation.Run(); });
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  // An error dated 11 s back makes the report due at once, as the next assertion confirms.
  logger::NotifyErrorFired(std::chrono::system_clock::now() - 11s);
  ASSERT_TRUE(logger::NeedReport());
  Start();
  EXPECT_TRUE(conn->WaitForWritten(2, 10s));
  auto written = conn->Written();
  // Sorting makes the check independent of the order in which the files are sent. Each final line
  // break yields the empty last entry: "first\r\nsecond\r\n" becomes "first", "second", "".
  std::sort(written.begin(), written.end());
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0], R"({"channel":"deviceLog","data":{"file":"service.log","logs":["first","second",""]}})");
  EXPECT_EQ(written[1], R"({"channel":"deviceLog","data":{"file":"stderr.txt","logs":["panic: nothing",""]}})");
  EXPECT_FALSE(logger::NeedReport()) << "the report time is recorded";
  (void)conn->Close();
  runner.join();
  utils::AgentFlags().set(false, {utils::WebsocketConnected});
}

}  // namespace
}  // namespace q9::service
