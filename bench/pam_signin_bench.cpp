// bench-deps: q9_ipc q9_crypto q9_srp q9_signin
// A whole PAM authentication ("srp-sha256" method): libpam's pam_start_confdir with a
// configuration folder of the bench's own, pam_authenticate through pam_velsq9ia.so against the
// sign-in bench's agent on its socket, pam_end; set against the in-process sign-in. Goal: at most
// 1.15 times the in-process cost; PamRatio gives that figure (both ways alternately in one loop).
// The parts show where the rest goes: loading the configuration and the module, and the
// module's calls around the handshake (readiness, one-time-password key, activity record).

#include <benchmark/benchmark.h>
#include <security/pam_appl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "signin_parts.h"

namespace {

using namespace q9::bench;  // NOLINT(google-build-using-namespace)

constexpr const char* kService = "q9-bench";
// The module signs in only accounts of the machine; the bench's agent takes any name for its user,
// so the sign-in runs for an account every Debian machine has. The module also speaks only to an
// agent that runs as root: run the bench as root.
constexpr const char* kUser = "nobody";

// The person at the prompt: types the bench user's password.
int TypePassword(int n, const pam_message** msg, pam_response** resp, void* /*data*/) {
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) out[i].resp = ::strndup(kPassword.data(), kPassword.size());
  }
  *resp = out;
  return PAM_SUCCESS;
}

// The bench's PAM configuration folder, beside the agent's socket: one "auth" line, the module.
std::string PamFolder(const Agent& agent) {
  static const std::string folder = [&agent] {
    fs::path dir = agent.dir / "pam.d";
    fs::create_directories(dir);
    std::ofstream(dir / kService) << "auth required " << Q9_PAM_MODULE << " socket=" << agent.path
                                  << " otp_state=" << (agent.dir / "otp").string() << "\n";
    return dir.string();
  }();
  return folder;
}

int Authenticate(const std::string& folder) {
  pam_conv conv{TypePassword, nullptr};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start_confdir(kService, kUser, &conv, folder.c_str(), &pamh);
  if (rc != PAM_SUCCESS) return rc;
  rc = pam_authenticate(pamh, 0);
  pam_end(pamh, rc);
  return rc;
}

void PamSignIn(benchmark::State& state) {
  const std::string folder = PamFolder(TheAgent());
  for (auto _ : state) {
    if (Authenticate(folder) != PAM_SUCCESS) {
      state.SkipWithError("PAM authentication failed");
      return;
    }
  }
}

void SignInInProcess(benchmark::State& state) {
  const InProcessParts parts;
  for (auto _ : state) SignInOnceInProcess(parts);
}

// Both alternately in one loop, so that a change of the machine's speed weighs on both alike.
void PamRatio(benchmark::State& state) {
  const std::string folder = PamFolder(TheAgent());
  RatioToInProcess(state, "pam", "PAM authentication failed", [&] { return Authenticate(folder) == PAM_SUCCESS; });
}

// The parts: libpam reading the configuration and loading the module (pam_start_confdir and
// pam_end, no authentication); a connection with the readiness call; the handshake alone over an
// open connection; one more call on it (each of the one-time-password key and the activity
// record costs one).
void PamStartEnd(benchmark::State& state) {
  const std::string folder = PamFolder(TheAgent());
  pam_conv conv{TypePassword, nullptr};
  for (auto _ : state) {
    pam_handle_t* pamh = nullptr;
    if (pam_start_confdir(kService, kUser, &conv, folder.c_str(), &pamh) != PAM_SUCCESS) {
      state.SkipWithError("pam_start_confdir failed");
      return;
    }
    // The module is loaded when a stack is first run: pam_setcred runs it without a sign-in.
    benchmark::DoNotOptimize(pam_setcred(pamh, PAM_ESTABLISH_CRED));
    pam_end(pamh, PAM_SUCCESS);
  }
}

void ConnectAndReadiness(benchmark::State& state) { ConnectAndCall(state, "check_master_key"); }

void HandshakeOnOpenConnection(benchmark::State& state) {
  Agent& agent = TheAgent();
  for (auto _ : state) {
    state.PauseTiming();
    auto client = q9::signin::Client::Dial(agent.path, q9::signin::Client::kDefaultTimeout,
                                           q9::signin::TrustedServer::kSystemOrSelf);
    state.ResumeTiming();
    if (!client.ok() || !(*client)->Auth("bench", kPassword).ok()) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
}

void OneCall(benchmark::State& state) { CallsOnOpenConnection(state, "add_activity", R"({"event":"bench"})"); }

BENCHMARK(SignInInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(PamSignIn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamRatio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PamStartEnd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ConnectAndReadiness)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(HandshakeOnOpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OneCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
