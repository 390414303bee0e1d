// The pieces the sign-in benchmarks share: a user with a known password, an agent-side server
// on a socket in a temporary folder (the routes the sign-in component calls, with fixed answers),
// and one whole sign-in computed with both ends in one thread, the yardstick the socket and PAM
// figures are set against.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "crypto/cipher.h"
#include "ipc/encrypted_channel.h"
#include "ipc/handshake.h"
#include "ipc/server.h"
#include "login_manager/login_manager.h"
#include "signin/client.h"
#include "signin/srp_client.h"
#include "srp/groups.h"
#include "srp/srp.h"
#include "support/fixed_answer.h"
#include "support/scoped_env.h"

namespace q9::bench {

namespace fs = std::filesystem;
using q9::Result;
using q9::ipc::UserCtx;

inline constexpr std::string_view kPassword = "bench password";

inline UserCtx BenchUser() {
  UserCtx u;
  u.UserID = "uid-bench";
  u.Username = "bench";
  u.HashType = "srp-sha256";
  u.SrpSalt = "5a17c0ffee";
  auto salt = q9::signin::HexToBytes(u.SrpSalt);
  auto x = q9::signin::DeriveX(u.HashType, "", *salt, u.UserID, kPassword);
  u.SrpVerifier = *q9::signin::VerifierHex(*x);
  u.UserStatus = "Active";
  return u;
}

class FixedLoginManager final : public q9::login_manager::ILoginManager {
 public:
  void Done(const UserCtx&, bool) override {}
  Result<UserCtx> Request(const std::string&, std::chrono::nanoseconds) override { return user; }
  UserCtx user = BenchUser();
};

using FixedHandler = q9::testing::FixedAnswer;

// One agent-side server for the whole program, on a socket in a temporary folder.
struct Agent {
  fs::path dir = fs::temp_directory_path() / "q9_signin_bench";
#ifdef _WIN32
  // A named pipe of the bench's own.
  std::string path = R"(\\.\pipe\q9-signin-bench)";
#else
  std::string path = (dir / "agent.sock").string();
#endif
  FixedLoginManager manager;
  q9::ipc::HandshakeDeps deps;
  std::unique_ptr<q9::ipc::Server> server;
  std::thread loop;

  Agent() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    q9::testing::SetEnvVar("Q9_PIPE_PATH", path);
    deps.loginManager = &manager;
    q9::ipc::Router router;
    router["get_random_key"] = q9::ipc::Config{
        true, std::make_shared<FixedHandler>(q9::json::Value{{"key", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}})};
    // What the PAM module asks around its sign-in: the agent is ready, the user has no
    // one-time-password key, the sign-in is recorded.
    router["check_master_key"] =
        q9::ipc::Config{false, std::make_shared<FixedHandler>(q9::json::Value{{"ready", true}})};
    router["get_totp_key"] = q9::ipc::Config{true, std::make_shared<FixedHandler>(q9::json::Value{{"key", ""}})};
    router["add_activity"] = q9::ipc::Config{false, std::make_shared<FixedHandler>(q9::json::Value::object())};
    auto listener = q9::platform::ListenLocalPipe("bench");
    auto created = q9::ipc::NewServerOn(std::move(*listener), std::move(router),
                                        [this](std::string_view data, q9::ipc::IChannel& channel) {
                                          return q9::ipc::srpHandshakeWith(deps, data, channel);
                                        });
    server = std::move(*created);
    loop = std::thread([this] {
      while (!server->Handle()) {
      }
    });
  }
  ~Agent() {
    (void)server->Close();
    loop.join();
    fs::remove_all(dir);
  }
};

inline Agent& TheAgent() {
  static Agent agent;
  return agent;
}

// A new connection to the agent and one call on it, each iteration.
inline void ConnectAndCall(benchmark::State& state, std::string_view action, std::string_view data = {}) {
  Agent& agent = TheAgent();
  for (auto _ : state) {
    auto client = q9::signin::Client::Dial(agent.path, q9::signin::Client::kDefaultTimeout,
                                           q9::signin::TrustedServer::kSystemOrSelf);
    if (!client.ok() || !(*client)->Call(action, data).ok()) {
      state.SkipWithError("call failed");
      return;
    }
  }
}

// One call after another on one open connection.
inline void CallsOnOpenConnection(benchmark::State& state, std::string_view action, std::string_view data = {}) {
  auto client = q9::signin::Client::Dial(TheAgent().path, q9::signin::Client::kDefaultTimeout,
                                         q9::signin::TrustedServer::kSystemOrSelf);
  if (!client.ok()) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    if (!(*client)->Call(action, data).ok()) {
      state.SkipWithError("call failed");
      return;
    }
  }
}

// The same work with both ends in one thread: client and server SRP, the JSON of the four steps,
// and the sealed get_random_key request and answer.
struct InProcessParts {
  UserCtx user = BenchUser();
  q9::srp::BigInt k = q9::srp::NumberFromString(q9::srp::SRPMultiplier).first;
  const q9::srp::Group* group = &q9::srp::SRPGroups().at(3);
};

inline void SignInOnceInProcess(const InProcessParts& parts) {
  const UserCtx& user = parts.user;
  const q9::srp::BigInt& k = parts.k;
  const q9::srp::Group* group = parts.group;
  // Step 1.
  q9::ipc::authResponse r1;
  r1.success = true;
  r1.s_base64 = q9::json::Bytes(q9::srp::NumberFromString(user.SrpSalt).first.Bytes());
  r1.user_id = user.UserID;
  r1.hash_type = user.HashType;
  auto a1 = q9::json::FromJson<q9::ipc::authResponse>(q9::json::ToJson(r1));
  // Step 2.
  q9::signin::SrpClient client;
  (void)client.Start();
  auto [server, ignored] = q9::srp::newSRP(true, group, q9::srp::NumberFromString(user.SrpVerifier.view()).first, k);
  (void)ignored;
  q9::ipc::exchangePartialKeyRequest q2;
  q2.A_base64 = q9::json::Bytes(client.A());
  auto d2 = q9::json::FromJson<q9::ipc::exchangePartialKeyRequest>(q9::json::ToJson(q2));
  (void)server.SetOthersPublic(q9::srp::BigInt::FromBytes(d2->A_base64.data));
  q9::ipc::exchangePartialKeyResponse r2;
  r2.B_base64 = q9::json::Bytes(server.EphemeralPublic().Bytes());
  auto b2 = q9::json::FromJson<q9::ipc::exchangePartialKeyResponse>(q9::json::ToJson(r2));
  // Step 3.
  auto x = q9::signin::DeriveX(a1->hash_type, "", a1->s_base64.data, a1->user_id, kPassword);
  (void)client.Finish(*x, b2->B_base64.data, a1->s_base64.data, a1->user_id);
  auto key = server.Key();
  auto m = server.M(a1->s_base64.data, user.UserID);
  bool good = server.GoodClientProof(client.Proof());
  q9::ipc::challengeKeyResponse r3;
  r3.server_M_base64 = q9::json::Bytes(std::string(m->view()));
  auto c3 = q9::json::FromJson<q9::ipc::challengeKeyResponse>(q9::json::ToJson(r3));
  // Step 4 and one sealed action each way.
  bool check = good && c3->server_M_base64.data == client.M();
  auto agent_side = q9::ipc::NewEncryptedChannel(key->view());
  auto sealed_request = q9::crypto::Encrypt(R"({"action":"get_random_key","data":{"username":"bench"}})", client.Key());
  auto request = (*agent_side)->Read(*sealed_request);
  auto sealed_answer = (*agent_side)->Write(R"({"success":true,"data":{"key":"MDEy"}})");
  auto answer = q9::crypto::Decrypt(*sealed_answer, client.Key());
  benchmark::DoNotOptimize(check);
  benchmark::DoNotOptimize(request);
  benchmark::DoNotOptimize(answer);
}

// Runs `way` and the in-process sign-in alternately in one loop, so that a change of the machine's
// speed during the run (this VM's varies by a quarter from minute to minute) weighs on both alike,
// and reports the mean of each ("<name>_ms", "in_process_ms") and their ratio. `way` returns false
// when its sign-in failed, which ends the benchmark with `failure`.
template <typename Way>
void RatioToInProcess(benchmark::State& state, const char* name, const char* failure, Way way) {
  const InProcessParts parts;
  std::chrono::nanoseconds measured{0};
  std::chrono::nanoseconds in_process{0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!way()) {
      state.SkipWithError(failure);
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    SignInOnceInProcess(parts);
    auto t2 = std::chrono::steady_clock::now();
    measured += t1 - t0;
    in_process += t2 - t1;
  }
  auto n = static_cast<double>(state.iterations());
  state.counters[std::string(name) + "_ms"] = std::chrono::duration<double, std::milli>(measured).count() / n;
  state.counters["in_process_ms"] = std::chrono::duration<double, std::milli>(in_process).count() / n;
  state.counters["ratio"] = static_cast<double>(measured.count()) / static_cast<double>(in_process.count());
}

}  // namespace q9::bench
