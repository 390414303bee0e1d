#include "utils/critical_section.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "support/temp_data_folder.h"
#include "utils/service_context.h"

namespace q9::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CriticalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetServiceContextForTest(); }
  void TearDown() override { ResetServiceContextForTest(); }
  q9::testing::TempDataFolder folder_;
};

// Runs `child` in a forked process and returns its exit status.
template <class Fn>
pid_t Fork(Fn child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(CriticalSectionTest, MutexTryLockTimesOutThenSucceedsAfterUnlock) {
  Mutex m;
  EXPECT_TRUE(m.TryLock(0ms));
  auto start = Clock::now();
  EXPECT_FALSE(m.TryLock(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
  m.Unlock();
  EXPECT_TRUE(m.TryLock(0ms));
  m.Unlock();
}

TEST_F(CriticalSectionTest, LockPathUsesDataFolderOrBareName) {
  EXPECT_EQ(newSystemLock("X1OobgnhbpMduxuCxipUvfl").filename(), folder_.path("X1OobgnhbpMduxuCxipUvfl").string());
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
  std::jthread other([&] {
    EXPECT_TRUE(EnterCritical(lock, 5s).ok());
    EXPECT_TRUE(lock.Unlock().ok());
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(lock.Unlock().ok());
}

TEST_F(CriticalSectionTest, StoppedServiceAbortsBeforeTouchingFile) {
  ServiceContext().request_stop();
  SystemLock lock = newSystemLock("lockfile");
  EXPECT_TRUE(Is(EnterCritical(lock, 5s), ErrServiceAborted));
  EXPECT_FALSE(std::filesystem::exists(folder_.path("lockfile")));
}

TEST_F(CriticalSectionTest, LockHeldByAnotherProcessGivesUpAfterElevenAttempts) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = Fork([&] {
    SystemLock lock = newSystemLock("lockfile");
    if (lock.Lock()) return 1;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) return 2;
    if (read(release[0], &c, 1) != 1) return 3;
    return lock.Unlock() ? 4 : 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  SystemLock lock = newSystemLock("lockfile");
  auto start = Clock::now();
  EXPECT_TRUE(Is(EnterCritical(lock, 5s), ErrFileLockIsLocked));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 5400ms);
  EXPECT_LT(waited, 7s);
  start = Clock::now();
  EXPECT_TRUE(Is(EnterCritical(lock, 100ms), ErrFileLockIsLocked));  // one attempt of 500 ms
  EXPECT_GE(Clock::now() - start, 450ms);

  ASSERT_EQ(write(release[1], "x", 1), 1);
  EXPECT_EQ(ExitStatus(holder), 0);
  ASSERT_TRUE(EnterCritical(lock, 5s).ok());
  ASSERT_TRUE(lock.Unlock().ok());
}

TEST_F(CriticalSectionTest, ThreeProcessesNeverHoldTheLockTogether) {
  constexpr int kProcesses = 3;
  constexpr int kRounds = 40;
  const std::string marker = folder_.path("inside").string();
  const std::string counter = folder_.path("counter").string();
  folder_.Write("counter", "0");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Fork([&] {
      SystemLock lock = newSystemLock("lockfile");
      for (int i = 0; i < kRounds; ++i) {
        if (EnterCritical(lock, 30s)) return 1;
        int fd = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) return 2;  // someone else is inside
        close(fd);
        int value = std::stoi(folder_.Read("counter"));
        std::this_thread::sleep_for(1ms);
        folder_.Write("counter", std::to_string(value + 1));
        unlink(marker.c_str());
        if (lock.Unlock()) return 3;
      }
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(ExitStatus(child), 0);
  EXPECT_EQ(folder_.Read("counter"), std::to_string(kProcesses * kRounds));
}

}  // namespace
}  // namespace q9::utils
