// The sign-in service's secrets (the random key's text, the SRP session key and proofs, the
// user's verifier and one-time-password key) are never freed in clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "crypto/protector.h"
#include "fakes/fake_pipe.h"
#include "freed_memory.h"
#include "ipc/encrypted_channel.h"
#include "ipc/handle_request.h"
#include "ipc/handler/handlers.h"
#include "ipc/handshake.h"
#include "login_manager/login_manager.h"
#include "signin/srp_client.h"
#include "srp/groups.h"
#include "srp/srp.h"
#include "utils/config.h"

namespace q9 {
namespace {

namespace fs = std::filesystem;
using test::FreedMemoryWatch;

constexpr std::string_view kPassword = "correct horse battery staple";

// Gives each test an empty data folder named after the test, and points the program's data
// variable at it.
class SecretCallSitesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("q9_secrets_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("Q9_PROGRAMDATA", dir_.c_str(), 1);
    // Comes after the variable is set, so that no configuration cached under an earlier folder is
    // used; TearDown keeps the same order for the next test.
    utils::ResetConfigCacheForTest();
  }
  void TearDown() override {
    unsetenv("Q9_PROGRAMDATA");
    utils::ResetConfigCacheForTest();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(SecretCallSitesTest, RandomKeyAnswerIsSentWithoutAClearCopyLeftBehind) {
  const std::string key_bytes = "0123456789abcdef0123456789abcdef";
  // The watch looks for this text form, 44 characters for the 32 key bytes, not for the raw bytes.
  // The string is made before the watch and outlives it, so its own release is not counted.
  const std::string key_text = json::Base64Encode(key_bytes);
  const std::string session_key(32, 's');
  ipc::Router router;
  router["get_random_key"] = ipc::Config{true, std::make_shared<ipc::handler::GetRandomKeyHandler>([&] {
                                           auto p = std::make_shared<crypto::Protector>();
                                           // Set takes a span of writable characters, which the
                                           // const key_bytes cannot give.
                                           std::string secret = key_bytes;
                                           EXPECT_FALSE(p->Set(std::span<char>(secret.data(), secret.size())));
                                           return Result<std::shared_ptr<crypto::Protector>>(p);
                                         })};
  fakes::ScriptedPipe pipe({});
  {
    FreedMemoryWatch watch({key_text});
    ipc::StringIpc framed(pipe, ipc::FrameDelimiter);
    ipc::ChannelPipe channel(framed);
    auto stage = ipc::NewEncryptedChannel(session_key);
    ASSERT_TRUE(stage.ok());
    // From here on, what is written to the channel is sealed under session_key before it is
    // framed.
    channel.AddPipe(std::move(*stage));
    bool authenticated = true;
    ipc::handleRequest(router, {}, authenticated, R"({"action":"get_random_key","data":{"username":"alice"}})",
                       channel);
    EXPECT_EQ(watch.Hits(), 0U);
  }
  // The answer did go out, sealed.
  ASSERT_GT(pipe.written.size(), ipc::FrameDelimiter.size());
  // Zero hits would also be seen if nothing had been sent, so a second channel with the same key
  // opens the answer. The delimiter is cut off first because framing adds it after sealing.
  auto peer = ipc::NewEncryptedChannel(session_key);
  ASSERT_TRUE(peer.ok());
  auto answer =
      (*peer)->Read(std::string_view(pipe.written).substr(0, pipe.written.size() - ipc::FrameDelimiter.size()));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, R"({"success":true,"data":{"key":")" + key_text + R"("}})");
}

// A client with fixed secrets, so that two runs of the exchange compute the same values.
struct FixedExchange {
  // The client is started once and its public value kept, and b is a constant, so each Run works
  // from the same inputs and reaches the same key and proofs.
  FixedExchange() {
    x = *signin::DeriveX("srp-sha256", "", salt, "uid-alice", kPassword);
    verifier = srp::NumberFromString(*signin::VerifierHex(x)).first;
    EXPECT_FALSE(client.Start());
    a_bytes = client.A();
  }
  // One server record through all its steps; its results are dropped before it returns.
  void Run(std::string* key, std::string* m, std::string* proof) {
    // The server's secret b is passed in instead of drawn at random; with a random one the second
    // run would have another key and the needles of the first would match nothing.
    auto [record, err] = srp::newSRPWithSecret(true, &srp::SRPGroups().at(3), verifier,
                                               srp::NumberFromString(srp::SRPMultiplier).first, b);
    ASSERT_FALSE(err);
    ASSERT_FALSE(record.SetOthersPublic(srp::BigInt::FromBytes(a_bytes)));
    std::string b_bytes = record.EphemeralPublic().Bytes();
    // The client finishes only in the first run. In the watched run its arithmetic would release
    // memory on this same thread and be mistaken for the server's.
    if (key != nullptr) {
      ASSERT_FALSE(client.Finish(x, b_bytes, salt, "uid-alice"));
    }
    auto k = record.Key();
    auto server_m = record.M(salt, "uid-alice");
    ASSERT_TRUE(k.ok() && server_m.ok());
    // The first run checks the proof the client has just computed; later runs replay the stored
    // client_proof, which fits because the inputs are the same.
    EXPECT_TRUE(record.GoodClientProof(client_proof.empty() ? client.Proof() : client_proof));
    // With null pointers no plain std::string copies are made, so the watched run holds only what
    // the record itself produces.
    if (key != nullptr) {
      *key = std::string(k->view());
      *m = std::string(server_m->view());
      *proof = std::string(record.ClientProof()->view());
    }
  }
  std::string salt = "\x5a\x17\xc0\xff\xee";
  std::string x;
  srp::BigInt verifier;
  srp::BigInt b{0x1234567};
  signin::SrpClient client;
  std::string a_bytes;
  std::string client_proof;
};

TEST_F(SecretCallSitesTest, SrpRecordWipesTheSessionKeyAndBothProofs) {
  FixedExchange exchange;
  std::string key;
  std::string m;
  std::string proof;
  exchange.Run(&key, &m, &proof);
  ASSERT_EQ(key, exchange.client.Key()) << "the exchange must succeed for the test to mean anything";
  exchange.client_proof = proof;

  // Declared after the three strings and so destroyed before them: the test's own copies are
  // released unwatched. The order of the needles gives the indexes used below.
  FreedMemoryWatch watch({key, m, proof});
  exchange.Run(nullptr, nullptr, nullptr);
  EXPECT_EQ(watch.Hits(0), 0U) << "session key";
  EXPECT_EQ(watch.Hits(1), 0U) << "server proof M";
  EXPECT_EQ(watch.Hits(2), 0U) << "expected client proof";
}

class FakeLoginManager final : public login_manager::ILoginManager {
 public:
  void Done(const user::context::UserCtx& /*record*/, bool /*forbidden*/) override {}
  Result<user::context::UserCtx> Request(const std::string& /*username*/,
                                         std::chrono::nanoseconds /*timeout*/) override {
    // Returned by value, so the handshake gets its own copy and has to wipe that one. The member
    // lives until the watch has ended.
    return record;
  }
  user::context::UserCtx record;
};

// Plays the sign-in component, one frame per handshake step; the client's own arithmetic runs
// on another thread so that its copies are not the agent's.
class ClientChannel final : public ipc::IChannel {
 public:
  ClientChannel(std::string x, std::string salt) : x_(std::move(x)), salt_(std::move(salt)) {
    EXPECT_FALSE(client.Start());
  }
  using IChannel::Read;
  Result<ipc::Frame> Read(Clock::time_point /*deadline*/) override {
    // Each Read moves one step on: the client's public value, then its proof, then the final
    // confirmation, and empty frames after that.
    switch (step_++) {
      case 0:
        return ipc::Frame(R"({"A_base64":")" + json::Base64Encode(client.A()) + R"("})");
      case 1: {
        // Relies on the agent having written its public value before it reads a second time;
        // written must not be empty here.
        auto b = json::FromJson<ipc::exchangePartialKeyResponse>(written.back());
        EXPECT_TRUE(b.ok());
        std::string b_bytes = b.ok() ? b->B_base64.data : "";
        // The watch is per thread, so what Finish releases on the other thread is not counted.
        // get() waits for it, which keeps the captured references valid and makes the key and
        // proof ready for the next lines.
        std::async(std::launch::async, [&] { EXPECT_FALSE(client.Finish(x_, b_bytes, salt_, "uid-alice")); }).get();
        // Becomes needle 2, after the two given to the constructor.
        if (watch != nullptr) watch->Add(client.Key());  // the agent computes its copy only after this
        return ipc::Frame(R"({"M_base64":")" + json::Base64Encode(client.Proof()) + R"("})");
      }
      case 2:
        return ipc::Frame(R"({"check":true})");
      default:
        return ipc::Frame();
    }
  }
  Error Write(std::string_view payload) override {
    // Kept because the second Read takes the agent's public value from the last entry.
    written.emplace_back(payload);
    return {};
  }
  signin::SrpClient client;
  std::vector<std::string> written;
  FreedMemoryWatch* watch = nullptr;

 private:
  std::string x_;
  std::string salt_;
  int step_ = 0;
};

TEST_F(SecretCallSitesTest, HandshakeWipesTheUserRecordAndTheSessionKey) {
  const std::string salt_hex = "5a17c0ffee";
  const std::string salt = *signin::HexToBytes(salt_hex);
  const std::string x = *signin::DeriveX("srp-sha256", "", salt, "uid-alice", kPassword);
  const std::string verifier = *signin::VerifierHex(x);
  // At 38 characters it is too long for a std::string's inline buffer, so copies land in heap
  // blocks, which is where the watch looks.
  const std::string totp = "JBSWY3DPEHPK3PXP-one-time-password-key";
  FakeLoginManager manager;
  manager.record.UserID = "uid-alice";
  manager.record.Username = "alice";
  manager.record.HashType = "srp-sha256";
  manager.record.HashMeta = "";
  manager.record.SrpSalt = salt_hex;
  manager.record.SrpVerifier = verifier;
  manager.record.TOTPKey = totp;
  manager.record.UserStatus = "Active";
  ipc::HandshakeDeps deps;
  deps.loginManager = &manager;

  bool matched = false;
  ClientChannel channel(x, salt);  // outlives the watch: the client's copies are not the agent's
  {
    // A needle over 256 bytes aborts the program, so only the first 64 characters of the verifier
    // are watched; a full copy contains them as well.
    FreedMemoryWatch watch({std::string_view(verifier).substr(0, 64), totp});
    channel.watch = &watch;
    {
      // The inner block destroys the key and the channel stage before the hits are read, so their
      // releases are counted too.
      Result<SecretString> key = ipc::srpHandshakeWith(deps, R"({"username":"alice"})", channel);
      ASSERT_TRUE(key.ok()) << key.error().message();
      // Compared while key still exists; only the outcome is carried out of the block.
      matched = key->view() == channel.client.Key();
      auto stage = ipc::NewEncryptedChannel(key->view());
      EXPECT_TRUE(stage.ok());
    }
    EXPECT_EQ(watch.Hits(0), 0U) << "verifier";
    EXPECT_EQ(watch.Hits(1), 0U) << "one-time-password key";
    EXPECT_EQ(watch.Hits(2), 0U) << "session key";
    // The channel outlives the watch, so its pointer is cleared before the watch is destroyed.
    channel.watch = nullptr;
  }
  EXPECT_TRUE(matched) << "both ends must agree on the key";
}

}  // namespace
}  // namespace q9
