/*
 * Takes exclusive locks on one path through separate LockFileExclusive calls in the same process
 * and checks who gets the lock, and when. The lock must therefore belong to each opening of the
 * file, since one held per process would let the second call through. Each Close returns an Error
 * that is false on success, and releasing the lock lets the next caller in.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

using std::chrono::milliseconds;

TEST(FileLock, ASecondLockWaitsForTheFirstAndTimesOut) {
  testing::TempDir dir;
  const std::string path = dir.file("lock");
  Result<LockedFile> first = LockFileExclusive(path, milliseconds(-1));
  ASSERT_TRUE(first.ok()) << first.error().message();
  Result<LockedFile> second = LockFileExclusive(path, milliseconds(30));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrLockWaitTimedOut)) << second.error().message();
  ASSERT_FALSE(first->Close());
  // A wait of 0 is enough here because the holder has already closed.
  Result<LockedFile> third = LockFileExclusive(path, milliseconds(0));
  EXPECT_TRUE(third.ok()) << third.error().message();
}

TEST(FileLock, AWaiterGetsTheLockWhenTheHolderReleasesIt) {
  testing::TempDir dir;
  const std::string path = dir.file("lock");
  Result<LockedFile> first = LockFileExclusive(path, milliseconds(-1));
  ASSERT_TRUE(first.ok());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    return LockFileExclusive(path, milliseconds(-1));
  });
  // The promise shows that the thread runs, not that it is blocked yet, so the test must pass
  // whether the request comes before or after the release.
  started.get_future().wait();
  ASSERT_FALSE(first->Close());
  Result<LockedFile> got = waiter.get();
  EXPECT_TRUE(got.ok()) << got.error().message();
}

// A waiter may already have the old file open when its path is removed. A lock on that nameless
// file would exclude nobody who opens the path later.
TEST(FileLock, AHolderThatRemovesThePathLeavesTheWaiterANewFile) {
  testing::TempDir dir;
  const std::string path = dir.file("lock");
  Result<LockedFile> first = LockFileExclusive(path, milliseconds(-1));
  ASSERT_TRUE(first.ok());
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    return LockFileExclusive(path, milliseconds(-1));
  });
  started.get_future().wait();
  ASSERT_FALSE(first->RemovePath());
  ASSERT_FALSE(first->Close());
  Result<LockedFile> got = waiter.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The waiter holds the file the path names now, so its own removal takes the path away.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "lock"));
  ASSERT_FALSE(got->RemovePath());
  ASSERT_FALSE(got->Close());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lock"));
}

}  // namespace
}  // namespace q9::platform
