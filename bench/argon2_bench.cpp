// bench-deps: q9_signin
// One "argon2id" derivation of x with the default parameters, as a sign-in computes it (one
// thread). Goal: at least 64 MiB of memory and at most 0.5 s of one core. The counters give the
// parameters' memory and the process's peak resident memory after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "base/secret.h"
#include "signin/password_method.h"

namespace {

void BM_Argon2idDefault(benchmark::State& state) {
  const q9::signin::Argon2Params params = q9::signin::kArgon2Default;
  const std::string meta = q9::signin::FormatArgon2Meta(params);
  const std::string salt = "\x9a\x17\xc0\xff\xee\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b";
  for (auto _ : state) {
    q9::Result<std::string> x = q9::signin::DeriveX("argon2id", meta, salt, "u-alice", "correct horse battery staple");
    if (!x.ok()) {
      state.SkipWithError(x.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(x->data());
    q9::WipeString(*x);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["memory_MiB"] = params.memory_kib / 1024.0;
  state.counters["passes"] = params.passes;
  state.counters["lanes"] = params.lanes;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Argon2idDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
