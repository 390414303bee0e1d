/*
 * Checks the reconnect delays and report periods, then drives the websocket worker and the initial
 * exchange without a network. The worker tests replace the supervisor's hooks with scripted dials,
 * sleeps and exchange results, and judge the worker by recorded delays, dial counts and log lines.
 * The exchange tests arm the shared conversation with a scripted connection and play the server by
 * pushing replies once a request is written. Hooks, flags, device status and master key outlive a
 * single test, so the fixtures set up what they rely on and join their threads before resetting
 * the hooks.
 */
#include "service/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json_codec.h"
#include "crypto/cipher.h"
#include "crypto/master_key.h"
#include "db/random_db.h"
#include "db/sqlite_probe.h"
#include "db/verifier_db.h"
#include "fakes/scripted_connection.h"
#include "logger/logger.h"
#include "protocol/message.h"
#include "protocol/payloads.h"
#include "service/workers.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"
#include "utils/device_status.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::service {
namespace {

using namespace std::chrono_literals;
using fakes::ScriptedConnection;

// The argument is the number of failures in a row. The delays follow 2^f - 1 up to a cap of 10 s:
// three failures give 7, and four would give 15 but are cut to 10. The count of 1000 checks that
// the growth does not overflow.
TEST(Backoff, GrowsToTenSeconds) {
  const int64_t expected[] = {0, 1, 3, 7, 10, 10, 10};
  for (int f = 0; f < 7; ++f) EXPECT_EQ(backoffFor(f).count(), expected[f]) << f;
  EXPECT_EQ(backoffFor(1000).count(), 10);
}

TEST(PeriodFromConfig, FallsBackBelowFiveOrOnText) {
  testing::TempDataFolder folder;
  struct Case {
    const char* value;
    int64_t period;
  };
  // Five seconds is the smallest period accepted, so "4" falls back to the default of 3600 while
  // "5" is taken as it is.
  const Case cases[] = {{"4", 3600}, {"5", 5}, {"7200", 7200}, {"3600\n", 3600}, {"x", 3600}, {"-10", 3600}};
  for (const Case& c : cases) {
    // Without the reset, a value cached for the previous case could be returned instead of the one
    // written next.
    utils::ResetConfigCacheForTest();
    folder.Write("report_status_period", c.value);
    EXPECT_EQ(periodFromConfig("report_status_period", kDefaultReportPeriod), c.period) << c.value;
  }
  utils::ResetConfigCacheForTest();
  // No file was written for this name, so the default of 43200 s (12 hours) applies.
  EXPECT_EQ(periodFromConfig("2way_sync_period", kDefaultSyncPeriod), 43200);
}

// Captures log lines for the duration of a test.
class LogLines {
 public:
  // The observer can be called from the worker's threads while the test reads, so the lines are
  // kept under the mutex and each new one wakes WaitFor.
  LogLines() {
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // The observer holds a pointer to this object and must be removed before the object goes away.
  ~LogLines() { logger::SetObserver({}); }
  // Looks at all lines captured so far, so a line logged before the call also counts. Returns
  // false if the text has not appeared by the timeout.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(text) > 0; });
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return CountLocked(text);
  }

 private:
  // The caller must hold `mutex_`. WaitFor's predicate runs with it already held, so locking again
  // here would deadlock.
  int CountLocked(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The websocket worker against scripted dials and initial exchanges.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetDeviceStatusForTest();
    ASSERT_FALSE(utils::SetDeviceStatus("init"));
    utils::AgentFlags().set(false, {utils::DeviceStatusReady, utils::WebsocketConnected, utils::DisconnectedMock});
    auto& h = supervisorHooks();
    h.collect = [] { return ConnectionInfo{"tenant", "domain", "key"}; };
    h.deviceId = [] { return std::string("uuid"); };
    h.dial = [this](const std::string&,
                    const ConnectionInfo&) -> Result<std::shared_ptr<websocket::ConnectionInterface>> {
      std::unique_lock lock(mutex_);
      ++dials_;
      cv_.notify_all();
      // Both an empty queue and a null entry act as a refused dial. A test therefore queues only
      // the connections it wants to succeed, and later dials fail by themselves.
      if (dial_results_.empty()) return Error::New("connection refused");
      auto next = dial_results_.front();
      dial_results_.pop_front();
      if (!next) return Error::New("connection refused");
      return std::shared_ptr<websocket::ConnectionInterface>(next);
    };
    // Records the requested delay and returns at once, so back-off tests take no real time. On
    // reaching `max_attempts_` it requests the stop, which lets a test join the worker without
    // calling Stop.
    h.sleep = [this](std::chrono::seconds d, const std::stop_token& stop) {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d.count());
      cv_.notify_all();
      if (static_cast<int>(sleeps_.size()) >= max_attempts_) stop_.request_stop();
      return !stop.stop_requested();
    };
    h.initInfo = [this](std::stop_token) {
      std::lock_guard lock(mutex_);
      // Each exchange uses up one scripted result: "fail", or an empty queue, gives an error, and
      // other text becomes the device status, as if the server had sent it.
      std::string next = init_results_.empty() ? "fail" : init_results_.front();
      if (!init_results_.empty()) init_results_.pop_front();
      if (next == "fail") return Error::New("device status is not ready in time");
      (void)utils::SetDeviceStatus(next);
      return Error{};
    };
    h.reportSystemInfo = [] { return Error{}; };
    h.reportSystemStatus = [] { return Error{}; };
    h.rebootNeeded = [this] {
      std::lock_guard lock(mutex_);
      ++reboot_reports_;
      cv_.notify_all();
      return Error{};
    };
    // The returned duration is the time until the next round; an hour keeps further rounds out of
    // tests that are not about uploads.
    h.uploadRound = [](const std::stop_token&) { return Clock::duration(std::chrono::hours(1)); };
    h.syncUser = [this](bool locally) {
      std::lock_guard lock(mutex_);
      syncs_.push_back(locally);
      return Error{};
    };
  }
  // The worker has to be joined first: the hooks it calls capture this fixture.
  void TearDown() override {
    Stop();
    ResetSupervisorHooks();
  }

  void Start() {
    worker_ = std::thread([this] { startWebsocketThreads(stop_.get_token()); });
  }
  // May be called more than once: a second stop request does nothing, and `joinable` skips a
  // worker that was already joined or never started.
  void Stop() {
    stop_.request_stop();
    if (worker_.joinable()) worker_.join();
  }
  // Connections are handed out in the order they were added. The test keeps a pointer to push
  // input and to see whether the worker closed it.
  std::shared_ptr<ScriptedConnection> AddConnection() {
    auto conn = std::make_shared<ScriptedConnection>();
    std::lock_guard lock(mutex_);
    dial_results_.push_back(conn);
    return conn;
  }
  void AddFailedDial() {
    std::lock_guard lock(mutex_);
    dial_results_.push_back(nullptr);
  }
  // The predicate runs with `mutex_` held, so it reads the members directly and must not call
  // Sleeps(), which would lock again. The dial, sleep and reboot hooks wake it; the sync and
  // exchange hooks do not.
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, pred);
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  testing::TempDataFolder folder_;
  LogLines logs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ScriptedConnection>> dial_results_;
  std::deque<std::string> init_results_;
  std::vector<int64_t> sleeps_;
  std::vector<bool> syncs_;
  int dials_ = 0;
  int reboot_reports_ = 0;
  // The sleep hook does not really wait, so a worker whose dials are refused loops quickly; this
  // bounds it when a test sets no smaller limit.
  int max_attempts_ = 1000;
  std::stop_source stop_;
  std::thread worker_;
};

TEST_F(WorkerTest, FailedAttemptsBackOff) {
  max_attempts_ = 7;
  Start();
  worker_.join();
  // A sleep comes before each attempt, starting with 0 s. The stop arrives in the seventh sleep,
  // so there are seven delays but six dials, and the 10 s line is logged three times.
  EXPECT_EQ(Sleeps(), (std::vector<int64_t>{0, 1, 3, 7, 10, 10, 10}));
  EXPECT_EQ(logs_.Count("sleep 10s"), 3);
  EXPECT_EQ(logs_.Count("create connection failed: connection refused"), 6);
}

TEST_F(WorkerTest, MissingConnectionInputsCountAsFailures) {
  max_attempts_ = 3;
  supervisorHooks().collect = []() -> Result<ConnectionInfo> { return Error::New("no tenant"); };
  Start();
  worker_.join();
  EXPECT_EQ(Sleeps(), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_EQ(dials_, 0);
  // Three sleeps leave room for two attempts, because the third sleep brings the stop. Both fail
  // before the dial.
  EXPECT_EQ(logs_.Count("collectConnectionInfo failed: no tenant"), 2);
}

TEST_F(WorkerTest, AFailedInitialExchangeClosesAndBacksOff) {
  auto conn = AddConnection();
  init_results_ = {"fail"};
  max_attempts_ = 3;
  Start();
  worker_.join();
  // The first dial succeeds but its exchange fails, which counts as failure one and gives 1 s. The
  // second dial finds the queue empty, which makes it 3 s.
  EXPECT_EQ(Sleeps(), (std::vector<int64_t>{0, 1, 3}));
  EXPECT_TRUE(conn->closed());
  EXPECT_EQ(logs_.Count("getInitInfo failed: device status is not ready in time"), 1);
}

TEST_F(WorkerTest, ADroppedRoutedConnectionReconnectsAtOnce) {
  AddFailedDial();
  AddFailedDial();
  auto conn = AddConnection();
  init_results_ = {"approved"};
  Start();
  ASSERT_TRUE(WaitUntil([&] { return dials_ == 3; }));
  ASSERT_TRUE(utils::AgentFlags().Wait(utils::WebsocketConnected, true, {}, 10s));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(syncs_, std::vector<bool>{false}) << "approved asks the server for its users at once";
  }
  conn->PushReadError(Error::New("connection reset by peer"));
  ASSERT_TRUE(WaitUntil([&] { return sleeps_.size() == 4; }));
  // Two refused dials raise the delay to 1 and then 3 s. The third connection got as far as being
  // routed, which clears the failure count, so the delay after its drop is 0.
  EXPECT_EQ(Sleeps(), (std::vector<int64_t>{0, 1, 3, 0}));
  EXPECT_TRUE(utils::AgentFlags().Wait(utils::WebsocketConnected, false, {}, 10s));
  EXPECT_TRUE(conn->closed());
}

// The first reports go out beside the initial exchange (a slow report does not hold it up); the
// status report is next due in an hour; upload rounds run as they ask while the connection lasts.
TEST_F(WorkerTest, ReportsAndUploadRoundsRunUntilTheConnectionEnds) {
  std::atomic<int> infos{0};
  std::atomic<int> statuses{0};
  std::atomic<int> rounds{0};
  std::atomic<bool> exchanging{false};
  std::atomic<bool> beside{false};
  auto& h = supervisorHooks();
  // Wraps the scripted exchange from SetUp, copied into the capture before the hook is replaced,
  // so `init_results_` still decides the outcome.
  h.initInfo = [&, exchange = h.initInfo](std::stop_token abort) {
    exchanging = true;
    return exchange(std::move(abort));
  };
  h.reportSystemInfo = [&] {
    // Holds the report for up to 5 s until the exchange has begun. If the worker ran the report
    // first and waited for it, this loop would run out and `beside` would stay false.
    for (int i = 0; i < 500 && !exchanging; ++i) std::this_thread::sleep_for(10ms);
    beside = exchanging.load();
    return ++infos, Error{};
  };
  h.reportSystemStatus = [&] { return ++statuses, Error{}; };
  // Asks for the next round after 10 ms, so several rounds fit into one connection.
  h.uploadRound = [&](const std::stop_token&) { return ++rounds, Clock::duration(10ms); };
  auto conn = AddConnection();
  init_results_ = {"approved"};
  Start();
  ASSERT_TRUE(utils::AgentFlags().Wait(utils::WebsocketConnected, true, {}, 10s));
  for (int i = 0; i < 1000 && rounds < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(rounds, 5);
  EXPECT_TRUE(beside) << "the initial exchange waited for the first reports";
  EXPECT_EQ(infos, 1);
  EXPECT_EQ(statuses, 1);

  conn->PushReadError(Error::New("connection reset by peer"));
  ASSERT_TRUE(logs_.WaitFor("Report system status stop"));
  const int after = rounds;
  // At one round per 10 ms, about ten more would fit into this pause if the uploads were still
  // running.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rounds, after) << "upload rounds went on after the connection ended";
}

TEST_F(WorkerTest, StagedRoutesWithoutSyncingUsers) {
  auto conn = AddConnection();
  init_results_ = {"staged"};
  Start();
  ASSERT_TRUE(utils::AgentFlags().Wait(utils::WebsocketConnected, true, {}, 10s));
  Stop();
  // Read without the mutex, which is fine because Stop has joined the worker.
  EXPECT_TRUE(syncs_.empty());
  EXPECT_FALSE(utils::AgentFlags().Get(utils::WebsocketConnected));
  EXPECT_TRUE(logs_.WaitFor("[websocketThreads] stopped"));
}

TEST_F(WorkerTest, TerminalStatusMakesNoConnection) {
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    ASSERT_FALSE(utils::SetDeviceStatus(status));
    // A stop source cannot be reset once it has been triggered, so each status gets its own source
    // and thread instead of the fixture's.
    std::stop_source stop;
    std::thread worker([&] { startWebsocketThreads(stop.get_token()); });
    EXPECT_TRUE(logs_.WaitFor(std::string("deviceStatus go into ") + status + ", break"));
    stop.request_stop();
    worker.join();
  }
  EXPECT_EQ(dials_, 0);
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(WorkerTest, RebootNeededReportsOnceAndStaysConnected) {
  ASSERT_FALSE(utils::SetDeviceStatus("reboot_needed"));
  auto conn = AddConnection();
  // A spare connection: if the worker dialled again, the dial would succeed and show up as a
  // second one.
  AddConnection();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return reboot_reports_ == 1; }));
  EXPECT_TRUE(logs_.WaitFor("connect to server 'domain' success"));
  EXPECT_FALSE(conn->closed());
  Stop();
  EXPECT_EQ(dials_, 1);
  EXPECT_EQ(reboot_reports_, 1);
  EXPECT_TRUE(conn->closed()) << "the stop closes the connection";
}

TEST_F(WorkerTest, AnUnknownStatusLeavesTheConnectionUnroutedForGood) {
  auto conn = AddConnection();
  AddConnection();
  init_results_ = {"mystery"};
  Start();
  EXPECT_TRUE(logs_.WaitFor("deviceStatus go into mystery, break"));
  // Dropping the connection would normally lead to a new dial. With the unknown status the
  // conversation ends and `dials_` stays at 1, although a second connection is waiting.
  conn->PushReadError(Error::New("connection reset by peer"));
  EXPECT_TRUE(logs_.WaitFor("Conversation stop"));
  Stop();
  EXPECT_EQ(dials_, 1);
  EXPECT_FALSE(utils::AgentFlags().Get(utils::WebsocketConnected));
}

TEST_F(WorkerTest, DisconnectedMockMakesNoConnection) {
  utils::AgentFlags().set(true, {utils::DisconnectedMock});
  AddConnection();
  Start();
  EXPECT_TRUE(logs_.WaitFor("DisconnectedMock set, don't connect"));
  Stop();
  // The flags are shared by the whole process, so this one is cleared for tests whose fixture does
  // not reset it.
  utils::AgentFlags().set(false, {utils::DisconnectedMock});
  EXPECT_EQ(dials_, 0);
}

TEST_F(WorkerTest, TheStopDoesNotWaitForADial) {
  std::mutex gate;
  gate.lock();
  auto conn = std::make_shared<ScriptedConnection>();
  supervisorHooks().dial = [&](const std::string&,
                               const ConnectionInfo&) -> Result<std::shared_ptr<websocket::ConnectionInterface>> {
    {
      // The count is updated in its own scope so that `mutex_` is free before the dial blocks on
      // `gate`; otherwise WaitUntil and the other hooks would be stuck too.
      std::lock_guard lock(mutex_);
      ++dials_;
      cv_.notify_all();
    }
    std::lock_guard wait(gate);  // a dial that hangs until the test lets it go
    return std::shared_ptr<websocket::ConnectionInterface>(conn);
  };
  Start();
  ASSERT_TRUE(WaitUntil([&] { return dials_ == 1; }));
  // `gate` is still locked here, so a worker that waited for its dial would hang in this call.
  Stop();  // returns although the dial still hangs
  EXPECT_TRUE(logs_.WaitFor("[websocketThreads] stopped"));
  gate.unlock();
  // Gives the released dial up to 2 s to finish. It uses `gate` and `conn` by reference, so the
  // test must not leave this scope while the dial still needs them.
  for (int i = 0; i < 100 && !conn->closed(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(conn->closed()) << "an abandoned dial closes what it opened";
}

// The initial exchange and the reboot report against a scripted server.
class InitInfoTest : public ::testing::Test {
 protected:
  // The short wait makes an unanswered request fail after half a second. The connection is armed
  // here, but nothing is read from it until a test calls RunConversation.
  void SetUp() override {
    utils::ResetDeviceStatusForTest();
    supervisorHooks().initWait = 500ms;
    utils::AgentFlags().set(false, {utils::DeviceStatusReady, utils::MasterKeyReady});
    conn_ = std::make_shared<ScriptedConnection>();
    websocket::GetConversation().Arm(conn_);
  }
  void TearDown() override {
    (void)conn_->Close();
    // Closing the connection first ends the conversation's read loop; without that this join would
    // not return.
    if (runner_.joinable()) runner_.join();
    ResetSupervisorHooks();
  }
  void RunConversation() {
    runner_ = std::thread([] { websocket::GetConversation().Run(); });
  }

  testing::TempDataFolder folder_;
  std::shared_ptr<ScriptedConnection> conn_;
  std::thread runner_;
};

// Runs first: the master key is empty until a later test installs it.
TEST_F(InitInfoTest, ASilentServerLeavesTheMasterKeyMissing) {
  ASSERT_TRUE(crypto::MasterKey()->IsEmpty());
  RunConversation();
  Error err = getInitInfo({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "master key is not ready in time");
  // The exchange asks for the key first and gives up there, so no status request follows.
  EXPECT_EQ(conn_->Written(), std::vector<std::string>{R"({"channel":"deviceMetaKey","data":{}})"});
}

TEST_F(InitInfoTest, AHeldMasterKeyIsNotAskedForAgain) {
  std::string device_key(16, 'k');
  folder_.Write("k2", device_key);
  // The key file and the sealing must use the same device key, since DecryptMasterKey has to
  // unseal the master key before it can install it.
  auto sealed = crypto::Encrypt(std::string(32, 'm'), device_key);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(crypto::DecryptMasterKey(json::Base64Encode(*sealed)));

  RunConversation();
  std::thread server([&] {
    // Waits for a request before replying, as a server would. With the key already held, the first
    // message written is the status request.
    if (conn_->WaitForWritten(1)) conn_->PushText(R"({"channel":"deviceStatus","data":{"status":"staged"}})");
  });
  Error err = getInitInfo({});
  server.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(conn_->Written(), std::vector<std::string>{R"({"channel":"deviceStatus","data":{}})"});
  EXPECT_EQ(utils::GetDeviceStatus(), "staged");
  EXPECT_TRUE(utils::AgentFlags().Get(utils::DeviceStatusReady));
}

TEST_F(InitInfoTest, AnUnansweredStatusFailsTheExchange) {
  // A master key is held, so only the device status is asked for (each test may run alone).
  std::string device_key(16, 'k');
  folder_.Write("k2", device_key);
  auto sealed = crypto::Encrypt(std::string(32, 'm'), device_key);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(crypto::DecryptMasterKey(json::Base64Encode(*sealed)));
  // The exchange must clear this flag before it waits, or the old value would pass for an answer.
  utils::AgentFlags().set(true, {utils::DeviceStatusReady});  // left from an earlier connection
  RunConversation();
  Error err = getInitInfo({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "device status is not ready in time");
}

TEST_F(InitInfoTest, TheAbortEndsTheWait) {
  // With an hour to wait, the abort is what ends the exchange in reasonable time. Whether the key
  // or the status is asked for first does not matter here, as one written message is enough to
  // trigger it.
  supervisorHooks().initWait = 1h;
  RunConversation();
  std::stop_source abort;
  std::thread aborter([&] {
    conn_->WaitForWritten(1);
    abort.request_stop();
  });
  Error err = getInitInfo(abort.get_token());
  aborter.join();
  EXPECT_TRUE(err);
}

TEST_F(InitInfoTest, RebootReportWritesStatusThenInfoAndReadsNothing) {
  supervisorHooks().reportSystemStatus = [] {
    return websocket::GetConversation().BufferResponse(protocol::kChannelSystemStatus, protocol::SystemStatus{});
  };
  supervisorHooks().reportSystemInfo = [] {
    return websocket::GetConversation().BufferResponse(protocol::kChannelSystemInfo, protocol::SystemInfo{});
  };
  // Queued input that would change the device status if it were read. RunConversation is not
  // called, so it must still be waiting when the report is done.
  conn_->PushText(R"({"channel":"deviceStatus","data":{"status":"console-removed"}})");
  EXPECT_FALSE(rebootNeededDo());
  auto written = conn_->Written();
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0].rfind(R"({"channel":"systemStatus",)", 0), 0U) << written[0];
  EXPECT_EQ(written[1].rfind(R"({"channel":"systemInfo",)", 0), 0U) << written[1];
  EXPECT_FALSE(conn_->WaitForDrained(100ms)) << "nothing is read";
}

// A verifier store that failed to open after the master key arrived is opened by the exchange of
// a later connection, which does not ask for the key again.
TEST_F(InitInfoTest, AVerifierStoreThatFailedToOpenIsTriedAgain) {
  // Clears a master key left by an earlier test, so that the first exchange has to ask for it.
  crypto::DestroyProtector(*crypto::MasterKey());
  utils::AgentFlags().set(false, {utils::VerifierDbReady});
  std::filesystem::create_directories(folder_.path("data"));
  // Both stores are shared by the whole process and could still be open from an earlier test; Init
  // must open the one in this test's folder.
  db::GetRandomDb().Close();
  db::GetVerifierDb().Close();
  ASSERT_FALSE(db::GetRandomDb().Init());  // no device random key yet: the verifier store cannot open
  db::SetProxyPermissionsForTest([](const std::string&) { return Error(); });
  const std::string device_key(16, 'k');
  const std::string master_key(32, 'm');
  folder_.Write("k2", device_key);
  auto sealed_master = crypto::Encrypt(master_key, device_key);
  ASSERT_TRUE(sealed_master.ok());
  RunConversation();

  std::thread server([&] {
    if (conn_->WaitForWritten(1)) {
      conn_->PushText(R"({"channel":"deviceMetaKey","data":{"key":")" + json::Base64Encode(*sealed_master) + R"("}})");
    }
  });
  Error first = getInitInfo({});
  server.join();
  ASSERT_TRUE(first);
  // The key stays installed although the exchange failed, which is why the second exchange goes
  // straight on to the store and the status.
  EXPECT_FALSE(crypto::MasterKey()->IsEmpty());
  EXPECT_FALSE(utils::AgentFlags().Get(utils::VerifierDbReady));

  auto sealed_random = crypto::Encrypt("the device random key", master_key);
  ASSERT_TRUE(sealed_random.ok());
  std::string hex;
  // Two digits for each byte, with a leading zero where needed (10 becomes "0a"), as the SQL blob
  // literal x'...' requires.
  for (unsigned char c : *sealed_random) hex += fmt::format("{:02x}", c);
  testing::Probe(folder_.path("random.db").string(),
                 "INSERT INTO random (userid, value, type, algo) VALUES ('device', x'" + hex + "', 1, 'aes-gcm')");
  std::thread status([&] {
    // The count covers the whole connection: the key request of the first exchange was message 1,
    // so the status request is message 2.
    if (conn_->WaitForWritten(2)) conn_->PushText(R"({"channel":"deviceStatus","data":{"status":"staged"}})");
  });
  Error second = getInitInfo({});
  status.join();
  EXPECT_FALSE(second) << second.message();
  EXPECT_TRUE(utils::AgentFlags().Get(utils::VerifierDbReady));
  EXPECT_TRUE(db::GetVerifierDb().IsOpen());
  EXPECT_EQ(conn_->Written(), (std::vector<std::string>{R"({"channel":"deviceMetaKey","data":{}})",
                                                        R"({"channel":"deviceStatus","data":{}})"}));

  // Restores the process-wide permission hook and closes both stores, so that later tests do not
  // inherit them open on this test's folder.
  db::SetProxyPermissionsForTest(nullptr);
  db::GetRandomDb().Close();
  db::GetVerifierDb().Close();
}

}  // namespace
}  // namespace q9::service
