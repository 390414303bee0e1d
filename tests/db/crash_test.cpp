// A writer killed at random moments: every event whose insert returned success survives, and the
// file stays consistent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "db/activity_db.h"
#include "db/sqlite_probe.h"
#include "support/child_process.h"
#include "support/temp_data_folder.h"
#include "utils/data_folder.h"

namespace q9::db {
namespace {

// The writer's store and its acknowledgements, in the data folder it shares with its parent.
constexpr const char* kStore = "activity.db";
constexpr const char* kAcks = "acks";

// Runs only as the child of KilledWriterLosesNoAcknowledgedEvent, its arguments the first event
// number: inserts events one by one and acknowledges each successful insert with a line "ACK <n>"
// in the file "acks", written in one piece right after the insert returned.
TEST(ActivityCrash, DISABLED_Writer) {
  const std::optional<std::string> start = q9::testing::ChildArgs();
  if (!start) GTEST_SKIP() << "runs only as a child";
  activityDb db;
  ASSERT_FALSE(db.InitWithPath(utils::GetDataFolder(kStore).value()));
  FILE* acks = std::fopen(utils::GetDataFolder(kAcks).value().c_str(), "ab");
  ASSERT_NE(acks, nullptr);
  for (long seq = std::atol(start->c_str());; ++seq) {
    ActivityCtx event;
    event.Level = 4;
    event.Actor = std::to_string(seq);
    event.Event = "crash.test";
    event.DisplayArgs = std::vector<std::string>{std::string(200, 'x')};
    if (db.InsertActivityCache({event})) continue;
    std::fprintf(acks, "ACK %ld\n", seq);
    std::fflush(acks);
  }
}

// The numbers of the complete lines of the acknowledgements file (a line cut by the kill is not
// one).
std::set<long> ReadAcks(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  std::set<long> acked;
  size_t begin = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
    long seq = 0;
    if (std::sscanf(text.substr(begin, end - begin).c_str(), "ACK %ld", &seq) == 1) acked.insert(seq);
  }
  return acked;
}

// Starts a writer, kills it once `kill_after` acknowledgements were seen (and after a short random
// pause, to land anywhere inside the next insert). Returns every acknowledged number.
std::set<long> RunAndKill(const std::filesystem::path& acks, long first_seq, int kill_after, int pause_us) {
  std::filesystem::remove(acks);
  q9::testing::ChildProcess child("ActivityCrash", "Writer", std::to_string(first_seq));
  if (!child.started()) return {};
  for (int i = 0; i < 60'000 && static_cast<int>(ReadAcks(acks).size()) < kill_after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  child.Kill();
  child.Wait();
  return ReadAcks(acks);
}

TEST(ActivityCrash, KilledWriterLosesNoAcknowledgedEvent) {
  q9::testing::TempDataFolder folder;
  const std::string path = folder.path(kStore).string();
  std::mt19937 rng(std::random_device{}());
  long acked_total = 0;
  for (int round = 0; round < 8; ++round) {
    // Each round numbers its events from its own range, so that every number names one event.
    int kill_after = std::uniform_int_distribution<int>(1, 300)(rng);
    int pause_us = std::uniform_int_distribution<int>(0, 2000)(rng);
    std::set<long> acked = RunAndKill(folder.path(kAcks), round * 1'000'000L, kill_after, pause_us);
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
