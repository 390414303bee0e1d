/*
 * Calls the request handlers directly with the JSON text of a request and compares the whole
 * serialized answer, so field order and error codes are checked too. Stores and key loaders are
 * passed in as lambdas, which lets a test count calls or make them fail. The agent flags and the
 * error report state belong to the process, so tests set them before use and clear them
 * afterwards. Handlers that hold something between Handle and AfterHandle need the two calls in
 * pairs.
 */
#include "ipc/handler/handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "logger/error_report.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"
#include "utils/flag_watcher.h"

namespace q9::ipc::handler {
namespace {

using namespace std::chrono_literals;

std::string Text(const Response& r) { return json::ToJson(r); }

// Clears both link flags before and after each test, because they outlive the fixture and would
// change the result of the next one. The folder is a member, so it exists before SetUp resets the
// config cache.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::ResetConfigCacheForTest();
    utils::AgentFlags().set(false, {utils::WebsocketConnected, utils::DisconnectedMock});
  }
  void TearDown() override { utils::AgentFlags().set(false, {utils::WebsocketConnected, utils::DisconnectedMock}); }
  const q9::testing::TempDataFolder folder_;
};

TEST_F(HandlersTest, ReadinessChecksAnswerAtOnce) {
  CheckMasterKeyHandler master;
  EXPECT_EQ(Text(master.Handle("")), R"({"success":true,"data":{"ready":false}})");
  CheckWebsocketConnectedHandler link;
  EXPECT_EQ(Text(link.Handle("")), R"({"success":true,"data":{"ready":false}})");
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  // Being not ready is still a successful answer; only "ready" changes. The request text is not
  // examined, so "garbage" does no harm.
  EXPECT_EQ(Text(link.Handle("garbage")), R"({"success":true,"data":{"ready":true}})");
}

TEST_F(HandlersTest, CheckLoginDecodesStrictlyAndPlansALogReport) {
  CheckLoginHandler handler;
  const std::string request_error = R"({"success":false,"data":{"code":2,"reason":"request error"}})";
  // A missing value, a string, a negative number, an array and text that is not JSON all give the
  // same error. The largest unsigned 64-bit value, 18446744073709551615, is accepted further down.
  for (const char* bad : {"", R"({"process_id":"42"})", R"({"process_id":-1})", "[]", "nonsense"}) {
    EXPECT_EQ(Text(handler.Handle(bad)), request_error) << bad;
  }
  logger::ResetReportState();
  // Taken before the call, so the recorded error time is not earlier than this, and an hour later
  // is well past the report's ten-second wait. The state is reset first so that an error from
  // another test cannot satisfy the check, and again at the end so this one does not leak.
  auto start = std::chrono::system_clock::now();
  EXPECT_EQ(Text(handler.Handle(R"({"process_id":18446744073709551615})")), R"({"success":true,"data":{}})");
  EXPECT_TRUE(logger::NeedReport(start + 1h)) << "the call must record an error time";
  logger::ResetReportState();
}

TEST_F(HandlersTest, AddActivityStoresTheEventAsGiven) {
  std::vector<db::ActivityCtx> stored;
  AddActivityHandler handler([&](const db::ActivityCtx& e) { stored.push_back(e); });
  EXPECT_EQ(
      Text(handler.Handle(
          R"({"level":2,"log_time":1500,"actor":"alice","event":"user_login_failed","display_args":["alice","pc"]})")),
      R"({"success":true,"data":{}})");
  EXPECT_EQ(Text(handler.Handle(R"({"level":0,"log_time":-1,"actor":"a","event":"agent_uninstalled"})")),
            R"({"success":true,"data":{}})");
  ASSERT_EQ(stored.size(), 2U);
  // The request has no id, so it stays 0 when the event is handed to the store. The log time
  // counts milliseconds since 1970: 1500 is one and a half seconds.
  EXPECT_EQ(stored[0].ID, 0U);
  EXPECT_EQ(stored[0].Level, 2);
  EXPECT_EQ(stored[0].LogTime.time.time_since_epoch(), 1500ms);
  EXPECT_EQ(stored[0].Actor, "alice");
  EXPECT_EQ(stored[0].Event, "user_login_failed");
  EXPECT_EQ(stored[0].DisplayArgs, (std::vector<std::string>{"alice", "pc"}));
  EXPECT_EQ(stored[1].LogTime.time.time_since_epoch(), -1ms) << "before 1970 when negative";
  EXPECT_FALSE(stored[1].DisplayArgs.has_value()) << "missing arguments stay absent";

  // Decoding failures here carry empty data, without the code and reason other handlers give. They
  // also stop before the store is called, so the count stays at 2.
  EXPECT_EQ(Text(handler.Handle(R"({"level":"high"})")), R"({"success":false,"data":{}})");
  EXPECT_EQ(Text(handler.Handle("")), R"({"success":false,"data":{}})");
  EXPECT_EQ(stored.size(), 2U);
}

TEST_F(HandlersTest, LocalTimeKeepsTheInstant) {
  db::ZonedTime t = LocalTimeFromMillis(1700000000123);
  EXPECT_EQ(t.time.time_since_epoch(), 1700000000123ms);
  // The offset depends on the time zone of the machine running the test, so only its range of 14
  // hours either way is checked, while the instant must match to the millisecond.
  EXPECT_GE(t.offset_seconds, -14 * 3600);
  EXPECT_LE(t.offset_seconds, 14 * 3600);
}

// Takes the bytes by value because Set wants a writable span, which then refers to this function's
// own copy.
std::shared_ptr<crypto::Protector> KeyOf(std::string bytes) {
  auto p = std::make_shared<crypto::Protector>();
  EXPECT_FALSE(p->Set(std::span<char>(bytes.data(), bytes.size())));
  return p;
}

// Each Handle adds a use and each AfterHandle takes one away. Three requests bring the count to 3;
// after two AfterHandle calls it is 1 and the key stays cached, and the third brings it to 0 and
// drops the key. The loader runs once for the whole burst.
TEST_F(HandlersTest, RandomKeyIsSharedByOverlappingRequestsAndDroppedAfterTheLast) {
  int loads = 0;
  GetRandomKeyHandler handler([&]() -> Result<std::shared_ptr<crypto::Protector>> {
    ++loads;
    return KeyOf("0123456789abcdef0123456789abcdef");
  });
  Response first = handler.Handle(R"({"username":"alice"})");
  Response second = handler.Handle(R"({"username":"somebody else"})");
  Response third = handler.Handle("{}");
  // The key is sent as base64, so its 32 bytes take 44 characters.
  const std::string want = R"({"success":true,"data":{"key":"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}})";
  EXPECT_EQ(Text(first), want);
  EXPECT_EQ(Text(second), want) << "the same device key whatever the user name";
  EXPECT_EQ(Text(third), want);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(handler.Uses(), 3U);
  handler.AfterHandle(first);
  handler.AfterHandle(second);
  EXPECT_TRUE(handler.Cached()) << "still in use by the third request";
  handler.AfterHandle(third);
  EXPECT_FALSE(handler.Cached());
  EXPECT_EQ(handler.Uses(), 0U);

  handler.AfterHandle(handler.Handle("{}"));
  EXPECT_EQ(loads, 2) << "a new burst opens the key again";
}

TEST_F(HandlersTest, RandomKeyFailures) {
  // Captured by reference, so changing it later makes the same handler's loader succeed.
  bool fail = true;
  GetRandomKeyHandler handler([&]() -> Result<std::shared_ptr<crypto::Protector>> {
    if (fail) return Error::New("Failed to new cipher (crypto/aes: invalid key size 0)");
    return KeyOf("k");
  });
  Response bad = handler.Handle("not json");
  EXPECT_EQ(Text(bad), R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  EXPECT_EQ(handler.Uses(), 1U);
  handler.AfterHandle(bad);
  EXPECT_EQ(handler.Uses(), 0U) << "a failed decode is still matched by its AfterHandle";

  Response failed = handler.Handle("{}");
  // The loader's own message does not reach the client, which sees only the general database
  // error.
  EXPECT_EQ(Text(failed), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  EXPECT_FALSE(handler.Cached());
  handler.AfterHandle(failed);

  // A failed load is not cached, so the next request runs the loader again and can succeed.
  fail = false;
  Response ok = handler.Handle("{}");
  EXPECT_EQ(Text(ok), R"({"success":true,"data":{"key":"aw=="}})");
  handler.AfterHandle(ok);
}

TEST_F(HandlersTest, RandomKeyWithoutStoreOrMasterKeyIsADbAccessError) {
  GetRandomKeyHandler handler;  // the agent's own loader: nothing is open in this test
  Response r = handler.Handle("{}");
  EXPECT_EQ(Text(r), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  handler.AfterHandle(r);
}

TEST_F(HandlersTest, RandomKeyConcurrentRequestsShareOneLoad) {
  std::atomic<int> loads{0};
  GetRandomKeyHandler handler([&]() -> Result<std::shared_ptr<crypto::Protector>> {
    ++loads;
    return KeyOf("shared-key-shared-key-shared-key");
  });
  // Hold one request open, then run many more around it: one load serves them all.
  Response held = handler.Handle("{}");
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        Response r = handler.Handle("{}");
        if (Text(r) == Text(held)) ++same;
        handler.AfterHandle(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 400);
  EXPECT_EQ(loads.load(), 1);
  handler.AfterHandle(held);
  EXPECT_FALSE(handler.Cached());
}

TEST_F(HandlersTest, SetConnectedDecodesStrictly) {
  // The argument limits how long a request waits for the link to change. Undecodable requests are
  // refused before any change is asked for.
  SetConnectedHandler handler(100ms);
  EXPECT_EQ(Text(handler.Handle("")), R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  EXPECT_EQ(Text(handler.Handle(R"({"connected":"yes"})")),
            R"({"success":false,"data":{"code":2,"reason":"request error"}})");
}

TEST_F(HandlersTest, SetConnectedTrueWhileUpAnswersAtOnce) {
  // Starts with the forced-down flag set, to show that "connected":true clears it. The link
  // already counts as up, so there is nothing to wait for.
  utils::AgentFlags().set(true, {utils::WebsocketConnected, utils::DisconnectedMock});
  SetConnectedHandler handler(100ms);
  EXPECT_EQ(Text(handler.Handle(R"({"connected":true})")), R"({"success":true,"data":{}})");
  EXPECT_FALSE(utils::AgentFlags().Get(utils::DisconnectedMock));
}

TEST_F(HandlersTest, SetConnectedWaitsAreBounded) {
  SetConnectedHandler handler(300ms);
  const std::string timeout = R"({"success":false,"data":{"code":1,"reason":"set connected timeout"}})";
  // The link never comes up.
  EXPECT_EQ(Text(handler.Handle(R"({"connected":true})")), timeout);
  // A second "false" while the link is already down.
  utils::AgentFlags().set(true, {utils::DisconnectedMock});
  // The answer is a timeout although the link is down: with the forced-down flag already set, a
  // repeated "false" is not reported as a success.
  EXPECT_EQ(Text(handler.Handle(R"({"connected":false})")), timeout);
}

// Handle sets DisconnectedMock and then blocks until WebsocketConnected is cleared, so another
// thread has to play the link and must be started first. DisconnectedMock is still set afterwards,
// which keeps the link down until a later "connected":true.
TEST_F(HandlersTest, SetConnectedFalseForcesTheLinkDown) {
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  // Plays the websocket worker: once told not to connect, the link goes down.
  std::thread worker([] {
    utils::AgentFlags().Wait(utils::DisconnectedMock, true, {}, std::chrono::milliseconds(5000));
    utils::AgentFlags().set(false, {utils::WebsocketConnected});
  });
  SetConnectedHandler handler(5s);
  EXPECT_EQ(Text(handler.Handle(R"({"connected":false})")), R"({"success":true,"data":{}})");
  worker.join();
  EXPECT_TRUE(utils::AgentFlags().Get(utils::DisconnectedMock));
  EXPECT_FALSE(utils::AgentFlags().Get(utils::WebsocketConnected));
}

TEST(RouteTable, OnlyTheKeysAreProtected) {
  Router router = NewRouteTable();
  // A new route has to be counted here, and it must stay open to unauthenticated callers unless
  // its name is added to the condition below.
  ASSERT_EQ(router.size(), 7U);
  for (const auto& [name, config] : router) {
    EXPECT_NE(config.Handler, nullptr) << name;
    EXPECT_EQ(config.NeedAuthenticated, name == "get_random_key" || name == "get_totp_key") << name;
  }
  EXPECT_EQ(router.count("auth"), 0U) << "auth is the router's own";
}

// A nonzero code overrides the success argument and replaces the data with the code and reason.
// The same Response is reused, so the second call must also overwrite what the first one left.
TEST(SetResponse, CodeDecides) {
  Response r;
  setResponse(r, true, json::Value::object(), ErrorResult{0, ""});
  EXPECT_EQ(Text(r), R"({"success":true,"data":{}})");
  setResponse(r, true, json::Value::object(), ErrorResult{1, "internal error"});
  EXPECT_EQ(Text(r), R"({"success":false,"data":{"code":1,"reason":"internal error"}})");
}

}  // namespace
}  // namespace q9::ipc::handler
