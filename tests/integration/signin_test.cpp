// The reference sign-in client against the real agent, approved by the development server:
// fresh and local sign-ins, every refusal code a real exchange can produce, and the encrypted
// channel after authentication.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "base/json_codec.h"
#include "crypto/cipher.h"
#include "signin/client.h"
#include "signin/srp_client.h"
#include "user_record.h"

namespace q9::testing {
namespace {

constexpr std::string_view kDelimiter = "^^2552*1814^^";

class SignInTest : public AgentTest {
 protected:
  // An approved agent whose local account alice is synchronised, with users of every status
  // (without local accounts) and one forbidden user on the server.
  void StartApproved() {
    Provision("init", "updated");
    auto record = tools::LoadDeviceRecord(root_ + "/server-state.json");
    ASSERT_TRUE(record.ok());
    record->users = nlohmann::ordered_json::array();
    record->users.push_back(Record("alice", "Active"));
    for (const char* status : {"Disabled", "Staged", "PasswordPending", "PasswordExpired", "Frozen"}) {
      record->users.push_back(Record(std::string("u") + status, status));
    }
    record->forbidden = {"mallory"};
    server_->SetDevice(*record);
    StartAgent();
    // The answer that stores alice completes any sign-in waiting for her: wait until it is applied.
    ASSERT_TRUE(WaitForLog("Handle message 'user' done")) << Log();
    ASSERT_TRUE(WaitForLog("create ipc server")) << Log();
  }

  std::unique_ptr<signin::Client> Dial() {
    for (int i = 0; i < 100; ++i) {
      auto client = signin::Client::Dial(root_ + "/pipe");
      if (client.ok()) {
        (*client)->set_timeout(20s);
        return std::move(*client);
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the agent's pipe does not accept";
    return nullptr;
  }

  // The code of the answer of a plain action call.
  static int CodeOf(const std::string& answer) {
    auto v = nlohmann::json::parse(answer, nullptr, false);
    if (!v.is_object() || !v.contains("data") || !v["data"].is_object()) return -1;
    return v["data"].value("code", -1);
  }
};

TEST_F(SignInTest, FreshSignInThenEncryptedActionsAndASharedRandomKey) {
  StartApproved();
  auto first = Dial();
  ASSERT_TRUE(first);
  size_t queries_before = static_cast<size_t>(CountReceived("user"));
  auto outcome = first->Auth("alice", kPassword);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_TRUE(outcome->ok) << outcome->step << " " << outcome->reason << "\n" << Log();
  EXPECT_GT(static_cast<size_t>(CountReceived("user")), queries_before) << "the sign-in asks the server first";
  EXPECT_NE(outcome->responses[0].find(R"("user_id":"u-alice")"), std::string::npos) << outcome->responses[0];

  // Two authenticated connections ask for the key at the same time: one key for both.
  auto second = Dial();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Auth("ALICE", kPassword)->ok) << "names are matched without regard to case";
  auto call = [](signin::Client* c) { return c->Call("get_random_key", R"({"username":"alice"})"); };
  auto a = std::async(std::launch::async, call, first.get());
  auto b = std::async(std::launch::async, call, second.get());
  auto key_a = a.get();
  auto key_b = b.get();
  ASSERT_TRUE(key_a.ok() && key_b.ok());
  auto ka = nlohmann::json::parse(*key_a);
  auto kb = nlohmann::json::parse(*key_b);
  ASSERT_TRUE(ka["success"].get<bool>()) << *key_a;
  EXPECT_EQ(ka["data"]["key"], kb["data"]["key"]);
  auto key_bytes = json::Base64Decode(ka["data"]["key"].get<std::string>());
  ASSERT_TRUE(key_bytes.ok());
  EXPECT_EQ(key_bytes->size(), 32U);
  EXPECT_EQ(Log().find(ka["data"]["key"].get<std::string>()), std::string::npos) << "the random key is logged";

  // After authentication the agent answers only sealed frames, and answers them sealed.
  std::string session_key(outcome->key.view());
  auto sealed = crypto::Encrypt(R"({"action":"check_master_key"})", session_key);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(first->SendRaw(*sealed + std::string(kDelimiter)));
  auto raw = first->ReadFrame();
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_FALSE(nlohmann::json::accept(**raw)) << "an answer in the clear";
  auto opened = crypto::Decrypt(**raw, session_key);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(nlohmann::json::parse(*opened)["data"]["ready"], true) << *opened;

  // One flipped byte ends that connection; a request in the clear ends the other.
  std::string damaged = *sealed;
  damaged[20] = static_cast<char>(damaged[20] ^ 0x01);
  ASSERT_FALSE(first->SendRaw(damaged + std::string(kDelimiter)));
  auto after_damage = first->ReadFrame();
  EXPECT_TRUE(!after_damage.ok() || !after_damage->has_value()) << "a damaged frame was answered";
  ASSERT_FALSE(second->SendRaw(R"({"action":"check_master_key"})" + std::string(kDelimiter)));
  auto after_plain = second->ReadFrame();
  EXPECT_TRUE(!after_plain.ok() || !after_plain->has_value()) << "a plain frame was answered";
  StopAgent();
}

TEST_F(SignInTest, EveryRefusalCodeFromARealExchange) {
  StartApproved();
  auto client = Dial();
  ASSERT_TRUE(client);

  // 2: an "auth" whose data is not a request of the handshake.
  auto bad = client->Exchange(R"({"action":"auth","data":5})");
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->find(R"("code":2)"), std::string::npos) << *bad;
  // 4: the random key on an unauthenticated connection.
  auto unauthenticated = client->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(unauthenticated.ok());
  EXPECT_EQ(CodeOf(*unauthenticated), 4) << *unauthenticated;

  struct Case {
    std::string username;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"guest", 5, "request server failed"},
      {"mallory", 5, "request server failed"},
      {"nobody-known", 5, "request server failed"},
      {"uDisabled", 8, "user disabled"},
      {"uStaged", 9, "user staged"},
      {"uPasswordPending", 10, "user password pending"},
      {"uPasswordExpired", 11, "user password expired"},
      {"uFrozen", 7, "unknown user status (Frozen)"},
  };
  for (const Case& c : cases) {
    auto outcome = client->Auth(c.username, kPassword);
    ASSERT_TRUE(outcome.ok()) << c.username << ": " << outcome.error().message();
    EXPECT_FALSE(outcome->ok) << c.username;
    EXPECT_EQ(outcome->step, 1) << c.username;
    EXPECT_EQ(outcome->code, c.code) << c.username;
    EXPECT_EQ(outcome->reason, c.reason) << c.username;
  }

  // 3: a wrong proof; the same connection then signs in.
  signin::AuthOptions wrong;
  wrong.wrong_proof = true;
  auto refused = client->Auth("alice", kPassword, wrong);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->step, 3);
  EXPECT_EQ(refused->code, 3);
  EXPECT_EQ(refused->reason, "challenge failed");
  auto again = client->Auth("alice", kPassword);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->ok) << again->reason;

  // 6: the server stays silent and the user has no local record.
  WriteKey("login_timeout", "1");
  server_->SetAnswerUsers(false);
  auto other = Dial();
  ASSERT_TRUE(other);
  auto silent = other->Auth("nobody-known", kPassword);
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->code, 6);
  EXPECT_EQ(silent->reason, "request server failed");
  StopAgent();
}

TEST_F(SignInTest, LocalRecordsServeWhenTheServerIsSilentOrTheLinkIsDown) {
  StartApproved();
  WriteKey("login_timeout", "2");

  // The server does not answer within "login_timeout": the stored record is used.
  server_->SetAnswerUsers(false);
  auto client = Dial();
  ASSERT_TRUE(client);
  auto started = std::chrono::steady_clock::now();
  auto slow = client->Auth("alice", kPassword);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->ok) << slow->reason << "\n" << Log();
  EXPECT_GE(waited, 1900ms);
  EXPECT_TRUE(WaitForLog("fallback to get db user data"));

  // The link is down: the stored record answers at once.
  server_->SetRefuseStatus(503);
  server_->DropAll();
  ASSERT_TRUE(WaitForLog("create connection failed")) << Log();
  auto offline = Dial();
  ASSERT_TRUE(offline);
  started = std::chrono::steady_clock::now();
  auto quick = offline->Auth("alice", kPassword);
  waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(quick->ok) << quick->reason;
  EXPECT_LT(waited, 1500ms);
  auto key = offline->Call("get_random_key", R"({"username":"alice"})");
  ASSERT_TRUE(key.ok());
  EXPECT_NE(key->find(R"("success":true)"), std::string::npos) << *key;
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
