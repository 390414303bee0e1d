// bench-deps: q9_ipc q9_crypto q9_srp q9_signin
// A full sign-in (the four handshake frames and one get_random_key) through the agent's socket,
// against the same client and server computations done in one process without the socket.
// Goal: through the socket at most 1.25 times the in-process cost; SignInRatio gives that figure
// (both ways alternately in one loop). Also 16 concurrent clients against 1: goal at least 1.8
// times the throughput on 2 cores.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "signin_parts.h"

namespace {

using namespace q9::bench;  // NOLINT(google-build-using-namespace)

// One sign-in and one get_random_key through the socket; false when a step fails.
bool SignInOnceThroughSocket(const Agent& agent) {
  auto client = q9::signin::Client::Dial(agent.path, q9::signin::Client::kDefaultTimeout,
                                         q9::signin::TrustedServer::kSystemOrSelf);
  if (!client.ok()) return false;
  auto outcome = (*client)->Auth("bench", kPassword);
  if (!outcome.ok() || !outcome->ok) return false;
  auto key = (*client)->Call("get_random_key", R"({"username":"bench"})");
  benchmark::DoNotOptimize(key);
  return key.ok();
}

void SignInThroughSocket(benchmark::State& state) {
  Agent& agent = TheAgent();
  for (auto _ : state) {
    if (!SignInOnceThroughSocket(agent)) {
      state.SkipWithError("sign-in through the socket failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void SignInInProcess(benchmark::State& state) {
  const InProcessParts parts;
  for (auto _ : state) SignInOnceInProcess(parts);
  state.SetItemsProcessed(state.iterations());
}

// The sign-in through the socket against the same work in-process.
void SignInRatio(benchmark::State& state) {
  Agent& agent = TheAgent();
  RatioToInProcess(state, "socket", "sign-in through the socket failed",
                   [&] { return SignInOnceThroughSocket(agent); });
}

// What the socket adds, in parts: a connection with one refused call (connect, handing the client
// to a worker, one round trip), and one more round trip on an open connection.
void ConnectAndOneCall(benchmark::State& state) { ConnectAndCall(state, "get_random_key", "{}"); }

void OneRoundTrip(benchmark::State& state) { CallsOnOpenConnection(state, "get_random_key", "{}"); }

BENCHMARK(SignInInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectAndOneCall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(OneRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(SignInThroughSocket)->Unit(benchmark::kMillisecond);
BENCHMARK(SignInRatio)->Unit(benchmark::kMillisecond)->UseRealTime();
void ConcurrentSignIns(benchmark::State& state) { SignInThroughSocket(state); }
BENCHMARK(ConcurrentSignIns)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
