// The handshake end to end: the reference client against a server on the platform's real pipe,
// with the login manager and the local stores replaced.
#include "ipc/handshake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/cipher.h"
#include "ipc/server.h"
#include "logger/logger.h"
#include "login_manager/login_manager.h"
#include "signin/client.h"
#include "signin/srp_client.h"
#include "support/temp_data_folder.h"
#include "support/test_pipe.h"
#include "utils/config.h"
#include "utils/flag_watcher.h"

namespace q9::ipc {
namespace {

using namespace std::chrono_literals;

// Used both to derive the stored verifier and to sign in, so the two sides agree unless a test
// changes one of them.
constexpr std::string_view kPassword = "correct horse battery staple";

// Returns the prepared error if one is set, otherwise the prepared record. The name and timeout
// are noted before that choice, so failed requests are counted too.
class FakeLoginManager final : public login_manager::ILoginManager {
 public:
  void Done(const UserCtx&, bool) override {}
  Result<UserCtx> Request(const std::string& username, std::chrono::nanoseconds timeout) override {
    std::lock_guard lock(mutex);
    names.push_back(username);
    timeouts.push_back(timeout);
    if (error) return error;
    return record;
  }
  std::mutex mutex;
  UserCtx record;
  Error error;
  std::vector<std::string> names;
  std::vector<std::chrono::nanoseconds> timeouts;
};

// Builds a record as the server would hold it: x is derived from the password, the salt and the
// user ID, and the verifier from x. The verifier therefore fits only this salt and this ID, so a
// test that wants a working sign-in with another salt must build a new record instead of changing
// SrpSalt.
UserCtx MakeUser(const std::string& name, const std::string& salt_hex = "5a17c0ffee") {
  UserCtx u;
  u.UserID = "uid-" + name;
  u.Username = name;
  u.HashType = "srp-sha256";
  u.HashMeta = "";
  u.SrpSalt = salt_hex;
  auto salt = signin::HexToBytes(salt_hex);
  auto x = signin::DeriveX(u.HashType, u.HashMeta, salt.ok() ? *salt : "", u.UserID, kPassword);
  auto v = signin::VerifierHex(*x);
  u.SrpVerifier = *v;
  // The spelling matters: Step1Failures shows "active" being refused as an unknown status.
  u.UserStatus = "Active";
  return u;
}

// Answers {"success":true,"data":{"key":"K"}} and counts its calls.
class KeyHandler final : public IHandler {
 public:
  Response Handle(std::string_view) override {
    ++calls;
    Response r;
    r.SetData(true, json::Value{{"key", "a2V5"}});
    return r;
  }
  void AfterHandle(const Response&) override {}
  // Atomic because the server's threads increment it while the test's thread reads it.
  std::atomic<int> calls{0};
};

class HandshakeTest : public ::testing::Test {
 protected:
  // Prepares the shared state first and starts the accept loop last, so a client finds the
  // dependencies in place. The flag starts out false, which means a login timeout does not reach
  // the local stores unless a test sets it.
  void SetUp() override {
    // Drops cached settings, so a login_timeout written by one test cannot carry over into the
    // next.
    utils::ResetConfigCacheForTest();
    utils::AgentFlags().set(false, {utils::VerifierDbReady});
    // Lines can arrive from the server's threads while a test reads them through Log, hence the
    // mutex on both sides.
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_ += std::string(line) + "\n";
    });
    manager_.record = MakeUser("alice");
    deps_.loginManager = &manager_;
    // Counts the call before it can fail, so a failed lookup shows up in the count. The record
    // takes on the requested name but keeps the user ID its verifier was derived from.
    deps_.localLookup = [this](const std::string& name) -> Result<UserCtx> {
      ++local_lookups_;
      if (local_error_) return local_error_;
      UserCtx u = local_record_;
      u.Username = name;
      return u;
    };
    Router router;
    router["get_random_key"] = Config{true, keys_};
    auto listener = platform::ListenLocalPipe("test");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    // The handshake reads deps_ through this at each call, so a test can still change a timeout,
    // the record or an error after the server has started.
    auto server = NewServerOn(
        std::move(*listener), std::move(router),
        [this](std::string_view data, IChannel& channel) { return srpHandshakeWith(deps_, data, channel); });
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    loop_ = std::thread([this] {
      while (!server_->Handle()) {
      }
    });
  }

  // Close comes before join because the loop runs until Handle reports an end; joining first would
  // wait forever. The observer captures this, so it is removed before the fixture goes away. The
  // two checks cover a SetUp that stopped early.
  void TearDown() override {
    if (server_) (void)server_->Close();
    if (loop_.joinable()) loop_.join();
    logger::SetObserver({});
    utils::ResetConfigCacheForTest();
    utils::AgentFlags().set(false, {utils::VerifierDbReady});
  }

  // A failed dial is recorded as a test failure and gives null.
  std::unique_ptr<signin::Client> Connect() {
    auto c = signin::Client::Dial(pipe_.path(), signin::Client::kDefaultTimeout, signin::TrustedServer::kSystemOrSelf);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::string Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Declared first, so the pipe and the data folder exist before the server starts and are
  // destroyed after it.
  q9::testing::TestPipe pipe_;
  q9::testing::TempDataFolder data_;
  FakeLoginManager manager_;
  HandshakeDeps deps_;
  UserCtx local_record_ = MakeUser("alice");
  Error local_error_;
  std::atomic<int> local_lookups_{0};
  std::shared_ptr<KeyHandler> keys_ = std::make_shared<KeyHandler>();
  std::unique_ptr<Server> server_;
  std::thread loop_;
  std::mutex log_mutex_;
  std::string log_;
};

// The four answers are one per step: the salt and hash settings, B, the server's proof, and the
// final confirmation. Only after the last one does the protected action work.
TEST_F(HandshakeTest, SuccessfulSignInThenEncryptedAction) {
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_TRUE(outcome->ok) << outcome->reason;
  ASSERT_EQ(outcome->responses.size(), 4U);
  // The salt starts with byte 5a, binary 01011010; its first six bits are 22, which is "W" in
  // Base64. The 60 characters compared end exactly there.
  EXPECT_EQ(outcome->responses[0].substr(0, 60), R"({"success":true,"error":{"code":0,"reason":""},"s_base64":"W)");
  EXPECT_NE(outcome->responses[0].find(R"("user_id":"uid-alice","hash_type":"srp-sha256","hash_meta":""})"),
            std::string::npos);
  EXPECT_EQ(outcome->responses[3], R"({"success":true,"error":{"code":0,"reason":""}})");
  EXPECT_EQ(outcome->key.size(), 32U);
  auto answer = client->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, R"({"success":true,"data":{"key":"a2V5"}})");
  EXPECT_EQ(manager_.names, std::vector<std::string>{"alice"});
  ASSERT_EQ(manager_.timeouts.size(), 1U);
  EXPECT_EQ(manager_.timeouts[0], 5s) << "login_timeout defaults to 5 seconds";

  std::string log = Log();
  EXPECT_NE(log.find("srp: double check"), std::string::npos);
  // No secret of the exchange reaches the log.
  EXPECT_EQ(log.find(signin::BytesToHex(outcome->key.view())), std::string::npos);
  // The key is looked for in Base64 as well as in hex, since a log line could carry either form.
  EXPECT_EQ(log.find(json::Base64Encode(outcome->key.view())), std::string::npos);
  EXPECT_EQ(log.find(manager_.record.SrpVerifier.view().substr(0, 40)), std::string::npos);
}

TEST_F(HandshakeTest, LoginTimeoutIsReadFromConfiguration) {
  // The bare number counts as seconds: "2" becomes 2s, in place of the default of 5s.
  data_.Write("login_timeout", "2");
  auto client = Connect();
  ASSERT_TRUE(client->Auth("alice", kPassword).ok());
  ASSERT_EQ(manager_.timeouts.size(), 1U);
  EXPECT_EQ(manager_.timeouts[0], 2s);
}

TEST_F(HandshakeTest, SaltWithLeadingZerosTravelsInItsShortestForm) {
  // The salt is the two bytes 00 ff, but only ff is sent, which is "/w==" in Base64. The sign-in
  // must still succeed, so the x the client derives from the shortened salt has to match the one
  // behind the stored verifier.
  manager_.record = MakeUser("alice", "00ff");
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->ok) << outcome->reason;
  EXPECT_NE(outcome->responses[0].find(R"("s_base64":"/w==")"), std::string::npos) << outcome->responses[0];
}

// One way for the first step to fail. The fields up to local_fails set up the case, and the rest
// are expected: the answer's code and reason, then how often the local stores and the login
// manager were asked.
struct Step1Case {
  const char* name;
  std::string username;
  Error manager_error;
  std::string status;
  bool verifier_db_ready;
  bool local_fails;
  int code;
  std::string reason;
  int lookups;
  size_t requests;
};

TEST_F(HandshakeTest, Step1Failures) {
  // Reserved names are refused before the login manager is asked, hence 0 requests. Only a timeout
  // leads to the local stores, and only when they are ready: "forbidden" and "internal" have the
  // flag set and still expect 0 lookups. If the local lookup fails as well, the client sees the
  // timeout's code 6 and not the lookup's own error.
  Step1Case cases[] = {
      {"reserved", "GUEST", {}, "Active", false, false, 5, "request server failed", 0, 0},
      {"reserved_account", "VelSQ9IAaccount", {}, "Active", true, false, 5, "request server failed", 0, 0},
      {"forbidden", "alice", login_manager::ErrUserForbidden, "Active", true, false, 5, "request server failed", 0, 1},
      {"timeout_db_closed", "alice", login_manager::ErrLoginRequestTimeout, "Active", false, false, 6,
       "request server failed", 0, 1},
      {"timeout_local_fails", "alice", login_manager::ErrLoginRequestTimeout, "Active", true, true, 6,
       "request server failed", 1, 1},
      {"internal", "alice", login_manager::ErrInternal, "Active", true, false, 1, "request server failed", 0, 1},
      {"unknown_status", "alice", {}, "active", false, false, 7, "unknown user status (active)", 0, 1},
      {"empty_status", "alice", {}, "", false, false, 7, "unknown user status ()", 0, 1},
      {"disabled", "alice", {}, "Disabled", false, false, 8, "user disabled", 0, 1},
      {"staged", "alice", {}, "Staged", false, false, 9, "user staged", 0, 1},
      {"pending", "alice", {}, "PasswordPending", false, false, 10, "user password pending", 0, 1},
      {"expired", "alice", {}, "PasswordExpired", false, false, 11, "user password expired", 0, 1},
  };
  // The cases share one server and one login manager, so the counters, the errors and the flag are
  // set anew for each, and each uses a new connection.
  for (const Step1Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager_.names.clear();
    manager_.error = c.manager_error;
    manager_.record.UserStatus = c.status;
    utils::AgentFlags().set(c.verifier_db_ready, {utils::VerifierDbReady});
    // A default-constructed Error means no error, which lets the lookup return its record.
    local_error_ = c.local_fails ? Error::New("user not found") : Error();
    local_lookups_ = 0;
    auto client = Connect();
    auto outcome = client->Auth(c.username, kPassword);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->step, 1);
    EXPECT_EQ(outcome->code, c.code);
    EXPECT_EQ(outcome->reason, c.reason);
    EXPECT_EQ(local_lookups_.load(), c.lookups);
    EXPECT_EQ(manager_.names.size(), c.requests);
    // A failed first step still sends its full set of fields, with a null salt and empty strings,
    // so nothing about the user is given away.
    EXPECT_EQ(outcome->responses[0], R"({"success":false,"error":{"code":)" + std::to_string(c.code) +
                                         R"(,"reason":")" + c.reason +
                                         R"("},"s_base64":null,"user_id":"","hash_type":"","hash_meta":""})");
    // The connection stays usable and unauthenticated.
    auto refused = client->Call("get_random_key", "{}");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(*refused, R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
  }
  EXPECT_EQ(keys_->calls.load(), 0);
}

// The local record has the same ID, salt and password as the login manager's, so the proof works
// out although the manager gave no record.
TEST_F(HandshakeTest, TimeoutFallsBackToTheLocalStoresWhenOpen) {
  manager_.error = login_manager::ErrLoginRequestTimeout;
  utils::AgentFlags().set(true, {utils::VerifierDbReady});
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->ok) << outcome->reason;
  EXPECT_EQ(local_lookups_.load(), 1);
  EXPECT_NE(Log().find("fallback to get db user data"), std::string::npos);
}

// Goes one step further in each round on the same connection. A failed step ends that handshake,
// so the next round starts again with "auth". The null field at the end of each answer shows which
// step gave it: s_base64, B_base64 or server_M_base64.
TEST_F(HandshakeTest, ParseFailuresOfEachStep) {
  auto client = Connect();
  // Valid JSON, but an array where the step expects an object.
  auto s1 = client->Call("auth", "[1]");
  ASSERT_TRUE(s1.ok());
  EXPECT_EQ(
      *s1,
      R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"s_base64":null,"user_id":"","hash_type":"","hash_meta":""})");

  ASSERT_TRUE(client->Call("auth", R"({"username":"alice"})").ok());
  auto s2 = client->Exchange("not json");
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(*s2, R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"B_base64":null})");

  ASSERT_TRUE(client->Call("auth", R"({"username":"alice"})").ok());
  // Step 3 is reached only after a usable A, so a real client value is sent before the malformed
  // M.
  signin::SrpClient srp;
  ASSERT_FALSE(srp.Start());
  ASSERT_TRUE(client->Exchange(R"({"A_base64":")" + json::Base64Encode(srp.A()) + "\"}").ok());
  auto s3 = client->Exchange(R"({"M_base64":5})");
  ASSERT_TRUE(s3.ok());
  EXPECT_EQ(*s3, R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"server_M_base64":null})");
}

TEST_F(HandshakeTest, StepTwoFrameWrappedLikeARequestHasNoA) {
  auto client = Connect();
  ASSERT_TRUE(client->Call("auth", R"({"username":"alice"})").ok());
  signin::SrpClient srp;
  ASSERT_FALSE(srp.Start());
  // Call wraps the value as an action with data, so A_base64 sits one level too deep. The frame
  // still parses, which is why the answer is code 1 for a missing A and not code 2 for a parse
  // failure.
  auto s2 = client->Call("exchange", R"({"A_base64":")" + json::Base64Encode(srp.A()) + "\"}");
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(*s2, R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})");
}

// A refused proof must leave the connection unencrypted and ready for a new "auth"; otherwise the
// second sign-in could not exchange plain frames.
TEST_F(HandshakeTest, WrongProofThenASecondAuthSucceeds) {
  auto client = Connect();
  signin::AuthOptions wrong;
  wrong.wrong_proof = true;
  auto first = client->Auth("alice", kPassword, wrong);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->step, 3);
  EXPECT_EQ(first->code, 3);
  EXPECT_EQ(first->responses[2],
            R"({"success":false,"error":{"code":3,"reason":"challenge failed"},"server_M_base64":null})");
  auto second = client->Auth("alice", kPassword);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->ok) << second->reason;
  auto answer = client->Call("get_random_key", "{}");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, R"({"success":true,"data":{"key":"a2V5"}})");
}

TEST_F(HandshakeTest, WrongPasswordFailsTheProof) {
  auto client = Connect();
  auto outcome = client->Auth("alice", "wrong password");
  ASSERT_TRUE(outcome.ok());
  // The same code as for a deliberately wrong proof: the server sees only that the proof does not
  // match.
  EXPECT_EQ(outcome->code, 3);
}

// The client refuses after the server's proof has arrived, so three steps have already passed.
// Authentication depends on the fourth, and the action is still refused in plain JSON.
TEST_F(HandshakeTest, RefusedServerProofLeavesTheConnectionUnauthenticated) {
  auto client = Connect();
  signin::AuthOptions refuse;
  refuse.refuse_server = true;
  auto outcome = client->Auth("alice", kPassword, refuse);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->step, 4);
  EXPECT_EQ(outcome->responses[3], R"({"success":false,"error":{"code":1,"reason":"srp validation failed"}})");
  auto answer = client->Call("get_random_key", "{}");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, R"({"success":false,"data":{"code":4,"reason":"action requires"}})");
}

// The second step reports success with an empty B, and the failure surfaces only in the third,
// when the session key is needed. A client therefore cannot take a successful second step as a
// sign that the record is usable.
TEST_F(HandshakeTest, EmptyVerifierFailsAtTheSessionKey) {
  manager_.record.SrpVerifier = "";
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_GE(outcome->responses.size(), 2U);
  EXPECT_EQ(outcome->responses[1], R"({"success":true,"error":{"code":0,"reason":""},"B_base64":""})");
  EXPECT_EQ(outcome->step, 3);
  EXPECT_EQ(outcome->code, 1);
  EXPECT_EQ(outcome->reason, "get session key failed");
}

TEST_F(HandshakeTest, UnreadableSaltFailsTheChallenge) {
  // The "0x" prefix is not hex. The first two steps still pass and the third fails with code 1,
  // which tells a bad record apart from a wrong password, code 3.
  manager_.record.SrpSalt = "0x5a17";
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->step, 3);
  EXPECT_EQ(outcome->code, 1);
  EXPECT_EQ(outcome->reason, "generate challenge failed");
}

TEST_F(HandshakeTest, SilentClientIsAnsweredAndDisconnected) {
  // Set before the client connects and read when the handshake starts, so the wait for the missing
  // second frame is short.
  deps_.frameTimeout = 200ms;
  auto client = Connect();
  auto s1 = client->Call("auth", R"({"username":"alice"})");
  ASSERT_TRUE(s1.ok());
  // Say nothing: the step 2 answer reports the read failure, then the agent hangs up.
  auto s2 = client->ReadFrame();
  ASSERT_TRUE(s2.ok()) << s2.error().message();
  ASSERT_TRUE(s2->has_value());
  EXPECT_EQ(**s2, R"({"success":false,"error":{"code":1,"reason":"read request failed"},"B_base64":null})");
  auto end = client->ReadFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  // A successful read without a value means the stream has ended, unlike a read that fails.
  EXPECT_FALSE(end->has_value());
}

TEST_F(HandshakeTest, FlippedByteAfterAuthenticationEndsTheConnection) {
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok() && outcome->ok);
  // Seals a valid request by hand with the session key, so that the flipped bit below is the only
  // thing wrong with it.
  auto sealed_or = crypto::Encrypt(R"({"action":"get_random_key","data":{}})", outcome->key.view());
  ASSERT_TRUE(sealed_or.ok());
  std::string sealed = *sealed_or;
  sealed[20] = static_cast<char>(sealed[20] ^ 0x40);
  // SendRaw passes the bytes on as they are, so the delimiter has to be added here.
  ASSERT_FALSE(client->SendRaw(sealed + std::string(FrameDelimiter)));
  auto end = client->ReadFrame();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_FALSE(end->has_value()) << "no answer: the connection ends";
  EXPECT_EQ(keys_->calls.load(), 0);
  EXPECT_NE(Log().find("channel closed unexpectedly"), std::string::npos);
}

// Before authentication an empty frame gets an "invalid request" answer, as RouterErrors shows.
// Once the channel is encrypted it cannot be decrypted, which counts as a read error and ends the
// connection without an answer.
TEST_F(HandshakeTest, PlainFramesAfterAuthenticationEndTheConnection) {
  auto client = Connect();
  auto outcome = client->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok() && outcome->ok);
  ASSERT_FALSE(client->SendRaw(std::string(FrameDelimiter)));  // an empty frame
  auto end = client->ReadFrame();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace q9::ipc
