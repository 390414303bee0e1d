// A writer killed at random moments: every event whose insert returned success survives, and the
// file stays consistent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "db/activity_db.h"
#include "db/sqlite_probe.h"
#include "support/temp_data_folder.h"

namespace q9::db {
namespace {

constexpr const char* kChildEnv = "Q9_CRASH_WRITER_DB";
constexpr const char* kStartEnv = "Q9_CRASH_WRITER_START";

// Runs only inside the child started below: inserts events one by one and acknowledges each
// successful insert on standard output.
TEST(ActivityCrash, ChildWriter) {
  const char* path = std::getenv(kChildEnv);
  if (path == nullptr) GTEST_SKIP() << "started by KilledWriterLosesNoAcknowledgedEvent";
  activityDb db;
  ASSERT_FALSE(db.InitWithPath(path));
  const char* start = std::getenv(kStartEnv);
  for (long seq = start != nullptr ? std::atol(start) : 0;; ++seq) {
    ActivityCtx event;
    event.Level = 4;
    event.Actor = std::to_string(seq);
    event.Event = "crash.test";
    event.DisplayArgs = std::vector<std::string>{std::string(200, 'x')};
    if (db.InsertActivityCache({event})) continue;
    std::printf("ACK %ld\n", seq);
    std::fflush(stdout);
  }
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child StartWriter(const std::string& db_path, long first_seq) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv(kChildEnv, db_path.c_str(), 1);
    ::setenv(kStartEnv, std::to_string(first_seq).c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ActivityCrash.ChildWriter",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads acknowledgements; kills the child once `kill_after` were seen (and after a short random
// pause, to land anywhere inside the next insert). Returns every acknowledged number.
std::set<long> RunAndKill(const Child& child, int kill_after, int pause_us) {
  std::set<long> acked;
  FILE* in = ::fdopen(child.out, "r");
  char line[256];
  bool killed = false;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    long seq = 0;
    if (std::sscanf(line, "ACK %ld", &seq) == 1) acked.insert(seq);
    if (!killed && static_cast<int>(acked.size()) >= kill_after) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      ::kill(child.pid, SIGKILL);
      killed = true;
    }
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  return acked;
}

TEST(ActivityCrash, KilledWriterLosesNoAcknowledgedEvent) {
  q9::testing::TempDataFolder folder;
  const std::string path = folder.path("activity.db").string();
  std::mt19937 rng(std::random_device{}());
  long acked_total = 0;
  for (int round = 0; round < 8; ++round) {
    // Each round numbers its events from its own range, so that every number names one event.
    Child child = StartWriter(path, round * 1'000'000L);
    ASSERT_GT(child.pid, 0);
    int kill_after = std::uniform_int_distribution<int>(1, 300)(rng);
    int pause_us = std::uniform_int_distribution<int>(0, 2000)(rng);
    std::set<long> acked = RunAndKill(child, kill_after, pause_us);
    ASSERT_GE(static_cast<int>(acked.size()), kill_after) << "the writer did not run";
    acked_total += static_cast<long>(acked.size());

    EXPECT_EQ(q9::testing::Probe(path, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    std::set<long> stored;
    for (const auto& row : q9::testing::Probe(path, "SELECT actor FROM activity_cache")) {
      ASSERT_EQ(row.size(), 1U);
      stored.insert(std::stol(row[0]));
    }
    for (long seq : acked) ASSERT_TRUE(stored.count(seq)) << "round " << round << " lost event " << seq;
    // Besides the acknowledged ones, at most the insert under way at each kill was kept.
    EXPECT_GE(static_cast<long>(stored.size()), acked_total);
    EXPECT_LE(static_cast<long>(stored.size()), acked_total + round + 1);
  }
}

}  // namespace
}  // namespace q9::db
