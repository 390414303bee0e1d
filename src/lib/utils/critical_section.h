// Mutual exclusion of local-account changes, across the tasks of this process and across
// processes that use the same lock file.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "platform/file_lock.h"

namespace q9::utils {

inline const Sentinel ErrFileLockIsLocked{"file lock is locked"};
inline const Sentinel ErrServiceAborted{"service aborted"};

// A mutex with a timed try that does not queue: whoever tries at the right moment wins.
class Mutex {
 public:
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }
  bool TryLock(std::chrono::nanoseconds timeout);

 private:
  std::mutex m_;
};

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual Error Lock() = 0;
  virtual Error TryLock(std::chrono::nanoseconds timeout) = 0;
  virtual Error Unlock() = 0;
};

// The in-process mutex in front of an exclusive lock on a file.
class SystemLock : public ISystemLock {
 public:
  explicit SystemLock(std::string filename) : filename_(std::move(filename)) {}
  Error Lock() override;
  Error TryLock(std::chrono::nanoseconds timeout) override;
  Error Unlock() override;
  [[nodiscard]] const std::string& filename() const { return filename_; }

 private:
  // The file part; a negative timeout waits without limit.
  Error lockWithTimeout(std::chrono::nanoseconds timeout);

  const std::string filename_;
  std::optional<platform::LockedFile> handle_;
  Mutex m_;
};

Result<bool> isPathExists(const std::string& path);
Result<std::string> getLockPath(const std::string& name);
// A lock whose file is `name` in the data folder, or the bare name when that folder is missing.
SystemLock newSystemLock(const std::string& name);

// Acquires `lock` in 500 ms attempts (timeout / 500 ms + 1 of them), giving up with
// ErrFileLockIsLocked, or with ErrServiceAborted once the service is stopping. A negative
// timeout waits without limit. The caller releases with Unlock.
Error EnterCritical(ISystemLock& lock, std::chrono::nanoseconds timeout);

// The agent's lock of local-account changes: "X1OobgnhbpMduxuCxipUvfl" in the data folder.
SystemLock& SyncCritical();

}  // namespace q9::utils
