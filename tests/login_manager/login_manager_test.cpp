/*
 * Drives loginManager over a Conversation whose connection is a scripted fake, and checks how
 * username queries are paired with their answers. Waiting Request calls run on async threads while
 * the test thread plays the server: it waits for the query frames to be written, then calls Done,
 * because an answer that comes before its waiter completes nothing. The failure cases tell apart a
 * forbidden user, a timeout that closes the connection, and requests given up with the connection
 * left open. The websocket flag is reached through utils::AgentFlags() and outlives a single test,
 * so it is set before and cleared after.
 */
#include "login_manager/login_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fakes/scripted_connection.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::login_manager {
namespace {

using namespace std::chrono_literals;
using user::context::UserCtx;

// A running conversation over a scripted connection, with the websocket marked connected.
class LoginManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be on before any Request: with the flag off, Request fails at once and sends nothing.
    utils::AgentFlags().set(true, {utils::WebsocketConnected});
    conversation_.Arm(conn_);
    runner_ = std::thread([this] { conversation_.Run(); });
  }
  void TearDown() override {
    (void)conn_->Close();
    // Run returns once the close makes its read fail; joining without that close could wait
    // forever.
    runner_.join();
    utils::AgentFlags().set(false, {utils::WebsocketConnected});
  }

  // The id is derived from the name, so Record("alice") has UserID "id-alice" and a test can tell
  // whose record came back.
  UserCtx Record(const std::string& name) {
    UserCtx u;
    u.UserID = "id-" + name;
    u.Username = name;
    u.UserStatus = "Active";
    u.SrpVerifier = "ab";
    return u;
  }

  // Members are destroyed in reverse order, so manager_ goes before the conversation_ it points
  // to.
  websocket::Conversation conversation_{200ms};
  std::shared_ptr<fakes::ScriptedConnection> conn_ = std::make_shared<fakes::ScriptedConnection>();
  std::thread runner_;
  loginManager manager_{&conversation_};
};

TEST_F(LoginManagerTest, RequestSendsAUsernameQueryAndReturnsTheAnsweredRecord) {
  auto pending = std::async(std::launch::async, [&] { return manager_.Request("alice", 20s); });
  // The written frame shows that the request is under way; answering sooner could leave Request
  // waiting out its 20 s.
  ASSERT_TRUE(conn_->WaitForWritten(1));
  EXPECT_EQ(conn_->Written()[0],
            R"({"channel":"user","data":{"users":[{"id":"alice","version":0}],"idType":"Username"}})");
  manager_.Done(Record("bob"), false);  // another name completes nothing
  manager_.Done(Record("alice"), false);
  Result<UserCtx> got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Record("alice"));
  // A completed request leaves no entry behind, and success does not cost the connection.
  EXPECT_EQ(manager_.Pending(), 0U);
  EXPECT_EQ(conn_->CloseCount(), 0);
}

TEST_F(LoginManagerTest, OneAnswerCompletesRequestsForNamesThatDifferOnlyInCase) {
  auto first = std::async(std::launch::async, [&] { return manager_.Request("Alice", 20s); });
  auto second = std::async(std::launch::async, [&] { return manager_.Request("ALICE", 20s); });
  // Both names send a query of their own, and both must be waiting before the single Done below.
  ASSERT_TRUE(conn_->WaitForWritten(2));
  manager_.Done(Record("alice"), false);
  for (auto* f : {&first, &second}) {
    Result<UserCtx> got = f->get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->UserID, "id-alice");
  }
}

TEST_F(LoginManagerTest, ForbiddenAnswerFailsEveryWaiterWithAnEmptyRecord) {
  auto first = std::async(std::launch::async, [&] { return manager_.Request("carol", 20s); });
  auto second = std::async(std::launch::async, [&] { return manager_.Request("Carol", 20s); });
  ASSERT_TRUE(conn_->WaitForWritten(2));
  UserCtx only_name;
  // Only the name is filled in, so it alone finds the waiters: "CAROL" has to match both "carol"
  // and "Carol".
  only_name.Username = "CAROL";
  manager_.Done(only_name, true);
  for (auto* f : {&first, &second}) {
    Result<UserCtx> got = f->get();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrUserForbidden));
  }
}

TEST_F(LoginManagerTest, TimeoutClosesTheConnectionAndALateAnswerCompletesNothing) {
  // A zero timeout expires without any answer, so no second thread is needed.
  Result<UserCtx> got = manager_.Request("dave", 0ns);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrLoginRequestTimeout));
  // Closed by the manager; the conversation, whose read then fails, may close it again on its
  // way out at any moment.
  EXPECT_GE(conn_->CloseCount(), 1);
  EXPECT_EQ(manager_.Pending(), 0U);
  manager_.Done(Record("dave"), false);  // nobody waits any longer; nothing breaks
  EXPECT_EQ(manager_.Pending(), 0U);
}

TEST_F(LoginManagerTest, WebsocketDownFailsAtOnceWithoutSendingOrClosing) {
  utils::AgentFlags().set(false, {utils::WebsocketConnected});
  auto start = std::chrono::steady_clock::now();
  Result<UserCtx> got = manager_.Request("erin", 30s);
  // Far below the 30 s timeout, so passing shows that Request did not wait it out, with slack for
  // a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrLoginRequestTimeout));
  EXPECT_EQ(conn_->WritesStarted(), 0U);
  EXPECT_EQ(conn_->CloseCount(), 0);
  EXPECT_EQ(manager_.Pending(), 0U);
}

TEST(LoginManagerQueueTest, FullQueueWithdrawsTheRequestAsATimeout) {
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  // Armed but not running: the one queue slot fills and nothing drains it.
  websocket::Conversation conversation(50ms);
  auto conn = std::make_shared<fakes::ScriptedConnection>();
  conversation.Arm(conn);
  // A false result means the filler was accepted, so the slot is taken before Request tries to
  // send.
  ASSERT_FALSE(conversation.BufferResponse("log", std::string("filler")));
  loginManager manager(&conversation);
  Result<UserCtx> got = manager.Request("frank", 20s);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrLoginRequestTimeout));
  EXPECT_EQ(manager.Pending(), 0U);
  // Withdrawn, not timed out: the connection stays open.
  EXPECT_EQ(conn->CloseCount(), 0);
  // This test has no fixture to reset the flag for the tests after it.
  utils::AgentFlags().set(false, {utils::WebsocketConnected});
}

}  // namespace
}  // namespace q9::login_manager
