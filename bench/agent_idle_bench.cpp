// The agent connected and idle against the development server: threads, resident memory and CPU
// time over 60 seconds. Goals: at most 6 threads, 5 MB private, 0.2 % of one core.
// Run `sync` after building: pages of a program written moments ago and not yet written back
// count as dirty private memory of every process that maps them.
//
// bench-deps: q9_dev_server_lib q9_base
// Runs build/src/velsq9ia-service and build/tools/provision/q9-provision (build both first), or
// the programs named by $Q9_AGENT_BINARY and $Q9_PROVISION_BINARY.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dev_server.h"
#include "integration/agent_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program of this build, found next to the bench folder, unless the environment names it.
std::string Program(const char* env, const char* relative) {
  if (const char* v = std::getenv(env); v != nullptr && *v != '\0') return v;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / relative).string();
}

// Resident set size in kB and CPU time (user + system) in seconds of a process.
std::pair<long, double> Sample(pid_t pid) {
  long rss_kb = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stol(line.substr(6));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return {rss_kb, ticks / static_cast<double>(sysconf(_SC_CLK_TCK))};
}

// Proportional (shared pages divided among their users), private and anonymous resident kB of a
// process: shared libraries such as libcrypto count whole in the resident set but are shared;
// "private" also counts the clean code pages of the program and of libraries no other process
// maps, which the kernel can drop and read again; "private dirty" is what only this process holds;
// "anonymous" is what it allocated (heap, stacks, arenas).
struct Shares {
  long pss_kb = 0;
  long private_kb = 0;
  long private_dirty_kb = 0;
  long anonymous_kb = 0;
};
Shares SampleShares(pid_t pid) {
  Shares shares;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream words(line);
    std::string key;
    long kb = 0;
    words >> key >> kb;
    if (key == "Pss:") shares.pss_kb = kb;
    if (key == "Private_Clean:" || key == "Private_Dirty:") shares.private_kb += kb;
    if (key == "Private_Dirty:") shares.private_dirty_kb = kb;
    if (key == "Anonymous:") shares.anonymous_kb = kb;
  }
  return shares;
}

// The number of threads of a process.
long Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

void BM_AgentConnectedIdle(benchmark::State& state) {
  for (auto _ : state) {
    std::string pattern = (fs::temp_directory_path() / "q9bench-XXXXXX").string();
    std::string root = ::mkdtemp(pattern.data());
    q9::tools::DevServerOptions options;
    options.cert_dir = root + "/certs";
    options.verbose = false;
    auto server = q9::tools::DevServer::Start(options);
    if (!server.ok()) {
      state.SkipWithError(server.error().message().c_str());
      return;
    }
    std::map<std::string, std::string> env = {{"Q9_PROGRAMDATA", root},
                                              {"SSL_CERT_FILE", (*server)->ca_file()},
                                              {"Q9_PIPE_PATH", root + "/pipe"},
                                              {"https_proxy", ""},
                                              {"HTTPS_PROXY", ""}};
    pid_t prov = q9::testing::Spawn(
        {Program("Q9_PROVISION_BINARY", "tools/provision/q9-provision"), "--root", root, "--server-state",
         root + "/state.json", "--domain", "localhost:" + std::to_string((*server)->port()), "--status", "init",
         "--server-status", "staged"},
        env);
    if (q9::testing::WaitChild(prov, 120s) != 0) {
      state.SkipWithError("provisioning failed");
      return;
    }
    (*server)->SetDevice(*q9::tools::LoadDeviceRecord(root + "/state.json"));
    q9::testing::AgentProcess agent(Program("Q9_AGENT_BINARY", "src/velsq9ia-service"), env);
    agent.Start();
    (*server)->WaitUntil([](const q9::tools::DevServer& s) { return s.Received().size() >= 4; }, 60s);
    std::this_thread::sleep_for(2s);  // let the connection settle
    pid_t pid = agent.pid();
    auto [rss_before, cpu_before] = Sample(pid);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(60s);
    auto [rss_after, cpu_after] = Sample(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Shares shares = SampleShares(pid);
    state.counters["rss_kB"] = static_cast<double>(std::max(rss_before, rss_after));
    state.counters["pss_kB"] = static_cast<double>(shares.pss_kb);
    state.counters["private_kB"] = static_cast<double>(shares.private_kb);
    state.counters["private_dirty_kB"] = static_cast<double>(shares.private_dirty_kb);
    state.counters["anonymous_kB"] = static_cast<double>(shares.anonymous_kb);
    state.counters["threads"] = static_cast<double>(Threads(pid));
    state.counters["cpu_percent_of_one_core"] = 100.0 * (cpu_after - cpu_before) / wall;
    state.counters["connections"] = (*server)->Accepted();
    agent.Stop();
    (*server)->Stop();
    fs::remove_all(root);
  }
}
BENCHMARK(BM_AgentConnectedIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
