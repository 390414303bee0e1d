/*
 * Tests a mutex with a timeout and a lock backed by a file in the data folder: between threads,
 * with a stopped service and between processes. For the last, a test starts this program again as
 * a child that runs one of the DISABLED_ tests below; parent and children share the data folder
 * and signal each other through files in it. An Error is true when the call failed, so
 * ASSERT_FALSE around a call asks for its success.
 */
#include "utils/critical_section.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/child_process.h"
#include "support/temp_data_folder.h"
#include "utils/data_folder.h"
#include "utils/service_context.h"

namespace q9::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CriticalSectionTest : public ::testing::Test {
 protected:
  // The service context outlives a single test, and one test below requests its stop. Without a
  // reset on both sides, EnterCritical would abort in whatever test came next.
  void SetUp() override { ResetServiceContextForTest(); }
  void TearDown() override { ResetServiceContextForTest(); }
  q9::testing::TempDataFolder folder_;
};

// Waits until `path` exists; false when it did not appear within a minute.
bool AwaitFile(const std::filesystem::path& path) {
  // 6000 pauses of 10 ms make the minute. The loop also ends when the count runs out, so the
  // result comes from a fresh look at the file.
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

Error Touch(const std::string& path) {
  return platform::OpenFile(path, platform::kWrite | platform::kCreate, 0600).error();
}

TEST_F(CriticalSectionTest, MutexTryLockTimesOutThenSucceedsAfterUnlock) {
  Mutex m;
  EXPECT_TRUE(m.TryLock(0ms));
  auto start = Clock::now();
  // The same thread already holds the mutex and still has to wait in vain: the mutex is not
  // recursive.
  EXPECT_FALSE(m.TryLock(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  m.Unlock();
  EXPECT_TRUE(m.TryLock(0ms));
  m.Unlock();
}

TEST_F(CriticalSectionTest, LockPathUsesDataFolderOrBareName) {
  EXPECT_EQ(newSystemLock("X1OobgnhbpMduxuCxipUvfl").filename(), folder_.path("X1OobgnhbpMduxuCxipUvfl").string());
  // With the data folder gone there is no path to join, and the lock falls back to the bare name.
  std::filesystem::remove_all(folder_.path());
  EXPECT_EQ(newSystemLock("X1OobgnhbpMduxuCxipUvfl").filename(), "X1OobgnhbpMduxuCxipUvfl");
}

TEST_F(CriticalSectionTest, UnlockDeletesFileAndNextLockRecreatesIt) {
  SystemLock lock = newSystemLock("lockfile");
  ASSERT_TRUE(lock.Lock().ok());
  EXPECT_TRUE(std::filesystem::exists(folder_.path("lockfile")));
  ASSERT_TRUE(lock.Unlock().ok());
  EXPECT_FALSE(std::filesystem::exists(folder_.path("lockfile")));
  ASSERT_TRUE(EnterCritical(lock, 5s).ok());
  EXPECT_TRUE(std::filesystem::exists(folder_.path("lockfile")));
  ASSERT_TRUE(lock.Unlock().ok());
}

TEST_F(CriticalSectionTest, SecondTaskWaitsOnMutexAndGetsInAfterUnlock) {
  SystemLock lock = newSystemLock("lockfile");
  ASSERT_TRUE(EnterCritical(lock, 5s).ok());
  EXPECT_TRUE(Is(lock.TryLock(50ms), ErrFileLockIsLocked));
  // The jthread joins when it goes out of scope, before the lock declared above it is destroyed,
  // so the references it captured stay valid.
  std::jthread other([&] {
    EXPECT_TRUE(EnterCritical(lock, 5s).ok());
    EXPECT_TRUE(lock.Unlock().ok());
  });
  // Gives the other thread time to reach its wait while the lock is still held; its limit of 5 s
  // is far longer than this pause.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(lock.Unlock().ok());
}

TEST_F(CriticalSectionTest, StoppedServiceAbortsBeforeTouchingFile) {
  ServiceContext().request_stop();
  SystemLock lock = newSystemLock("lockfile");
  EXPECT_TRUE(Is(EnterCritical(lock, 5s), ErrServiceAborted));
  EXPECT_FALSE(std::filesystem::exists(folder_.path("lockfile")));
}

// The roles of the processes below, each a run of this program of its own (see ChildProcess).
// The data folder is the parent's: the child inherits its environment.

// Takes the lock, says so with the file "ready", and keeps it until the file "release" appears.
TEST(CriticalSectionChild, DISABLED_Holder) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the check also covers a run that asks
  // for disabled tests, where no parent would ever write "release".
  if (!q9::testing::ChildArgs()) GTEST_SKIP() << "runs only as a child";
  SystemLock lock = newSystemLock("lockfile");
  ASSERT_FALSE(lock.Lock());
  ASSERT_FALSE(Touch(GetDataFolder("ready").value()));
  ASSERT_TRUE(AwaitFile(GetDataFolder("release").value()));
  ASSERT_FALSE(lock.Unlock());
}

// Enters the critical section the given number of times; inside, it owns the file "inside" (made
// exclusively: it fails while another process is inside too) and adds one to "counter".
TEST(CriticalSectionChild, DISABLED_Counter) {
  const std::optional<std::string> rounds = q9::testing::ChildArgs();
  if (!rounds) GTEST_SKIP() << "runs only as a child";
  const std::string marker = GetDataFolder("inside").value();
  const std::string counter = GetDataFolder("counter").value();
  SystemLock lock = newSystemLock("lockfile");
  for (int i = 0; i < std::stoi(*rounds); ++i) {
    ASSERT_FALSE(EnterCritical(lock, 30s));
    Result<platform::File> inside =
        platform::OpenFile(marker, platform::kWrite | platform::kCreate | platform::kExclusive, 0600);
    ASSERT_TRUE(inside.ok()) << "another process is inside: " << inside.error().message();
    // The mark is that the file exists, not that it is open, so the handle can go at once.
    ASSERT_FALSE(inside->Close());
    std::ifstream in(counter, std::ios::binary);
    int value = 0;
    in >> value;
    in.close();
    // Widens the gap between reading and writing the counter, so that two processes inside
    // together would very likely lose an increment.
    std::this_thread::sleep_for(1ms);
    // The temporary stream is flushed and closed at the end of this statement, so the new value is
    // in the file before the lock is released.
    std::ofstream(counter, std::ios::binary | std::ios::trunc) << value + 1;
    // Has to come before Unlock: the next process to enter would otherwise find the marker and
    // fail its exclusive creation.
    std::filesystem::remove(marker);
    ASSERT_FALSE(lock.Unlock());
  }
}

TEST_F(CriticalSectionTest, LockHeldByAnotherProcessGivesUpAfterElevenAttempts) {
  q9::testing::ChildProcess holder("CriticalSectionChild", "Holder", "hold");
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(AwaitFile(folder_.path("ready"))) << "the holder did not take the lock";

  SystemLock lock = newSystemLock("lockfile");
  auto start = Clock::now();
  EXPECT_TRUE(Is(EnterCritical(lock, 5s), ErrFileLockIsLocked));
  auto waited = Clock::now() - start;
  // Eleven attempts of 500 ms make 5.5 s, a little more than the 5 s asked for; the bounds leave
  // 100 ms below that and 1.5 s above.
  EXPECT_GE(waited, 5400ms);
  EXPECT_LT(waited, 7s);
  start = Clock::now();
  EXPECT_TRUE(Is(EnterCritical(lock, 100ms), ErrFileLockIsLocked));  // one attempt of 500 ms
  EXPECT_GE(Clock::now() - start, 450ms);

  // The holder unlocks once it sees this file. An exit code of 0 from Wait means its checks
  // passed, so the lock is free before it is entered here.
  folder_.Write("release", "");
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_TRUE(EnterCritical(lock, 5s).ok());
  ASSERT_TRUE(lock.Unlock().ok());
}

TEST_F(CriticalSectionTest, ThreeProcessesNeverHoldTheLockTogether) {
  constexpr int kProcesses = 3;
  constexpr int kRounds = 40;
  folder_.Write("counter", "0");
  std::vector<std::unique_ptr<q9::testing::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(
        std::make_unique<q9::testing::ChildProcess>("CriticalSectionChild", "Counter", std::to_string(kRounds)));
    EXPECT_TRUE(children.back()->started());
  }
  // The counter is read only after every child has ended. Three processes with 40 rounds each must
  // leave 120; a lost increment would leave less.
  for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(folder_.Read("counter"), std::to_string(kProcesses * kRounds));
}

}  // namespace
}  // namespace q9::utils
