// bench-deps: q9_system
// The cost of one status gathering, as the status reporter runs it every report period.
#include <benchmark/benchmark.h>

#include "system/manager.h"
#include "system/report.h"

namespace {

// Both calls report success and drop the record, so the measured time covers gathering the status
// and handing it over, with no storage or sending behind it.
class DiscardingQueue : public q9::system::IReportQueue {
 public:
  q9::Error QueueSystemInfo(const q9::protocol::SystemInfo&) override { return {}; }
  q9::Error QueueSystemStatus(const q9::protocol::SystemStatus&) override { return {}; }
};

void BM_ReportSystemStatus(benchmark::State& state) {
  // Built once before the loop, so its construction is not timed and the iterations share one
  // manager.
  q9::system::Manager manager;
  DiscardingQueue queue;
  for (auto _ : state) {
    q9::Error err = q9::system::reportSystemStatus(manager, queue);
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_ReportSystemStatus);

// Times a single query in isolation. The callers pass generic lambdas, so the manager arrives by
// reference, and DoNotOptimize keeps the otherwise unused result from being optimized away.
template <class Fn>
void RunFact(benchmark::State& state, Fn fn) {
  q9::system::Manager manager;
  for (auto _ : state) {
    auto r = fn(manager);
    benchmark::DoNotOptimize(r);
  }
}
void BM_Uptime(benchmark::State& s) {
  RunFact(s, [](auto& m) { return m.Uptime(); });
}
void BM_StorageInfo(benchmark::State& s) {
  RunFact(s, [](auto& m) { return m.StorageInfo(); });
}
void BM_IsDiskEncrypted(benchmark::State& s) {
  RunFact(s, [](auto& m) { return m.IsDiskEncrypted(); });
}
void BM_PrimaryIP(benchmark::State& s) {
  RunFact(s, [](auto& m) { return m.PrimaryIP(); });
}
BENCHMARK(BM_Uptime);
BENCHMARK(BM_StorageInfo);
BENCHMARK(BM_IsDiskEncrypted);
BENCHMARK(BM_PrimaryIP);

}  // namespace
