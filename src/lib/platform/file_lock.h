// An exclusive lock on a file shared between processes, with a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

// The wait for another process's lock ran out.
inline const Sentinel ErrLockWaitTimedOut{"lock wait timed out"};

// A held lock: the open lock file. The lock ends when the file is closed.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  [[nodiscard]] bool held() const { return handle_ >= 0; }
  // Deletes the path while the lock is still held, when it still names the locked file, so that
  // a waiter that then gets the lock sees the file gone and starts again.
  Error RemovePath();
  // Closes the file, which releases the lock.
  Error Close();

 private:
  friend Result<LockedFile> LockFileExclusive(const std::string&, std::chrono::nanoseconds);
  LockedFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  std::string path_;
};

// Opens (creating when missing) and locks `path` exclusively. A negative timeout waits without
// limit; otherwise ErrLockWaitTimedOut once the timeout has passed. The lock is taken only on the
// file that the path names at that moment: a file deleted or replaced while waiting is let go and
// the path is opened again.
Result<LockedFile> LockFileExclusive(const std::string& path, std::chrono::nanoseconds timeout);

}  // namespace q9::platform
