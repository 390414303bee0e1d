/*
 * Serialises work with two locks taken in a fixed order: a mutex for the threads of this process,
 * then an exclusive file lock against other processes. SystemLock holds both or neither, and
 * Unlock gives them back in reverse. EnterCritical adds a bounded wait, cut into short attempts so
 * that a service stop is noticed between them.
 */
#include "utils/critical_section.h"

#include <filesystem>
#include <thread>

#include "utils/data_folder.h"
#include "utils/log.h"
#include "utils/service_context.h"

namespace q9::utils {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kAttempt = std::chrono::milliseconds(500);
}  // namespace

// Tries at least once, even with a zero or negative timeout, then polls and yields the processor
// between tries.
bool Mutex::TryLock(std::chrono::nanoseconds timeout) {
  if (m_.try_lock()) return true;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (m_.try_lock()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Call with m_ held, since it fills handle_. A timeout of the file lock becomes
// ErrFileLockIsLocked, the one error that EnterCritical retries.
Error SystemLock::lockWithTimeout(std::chrono::nanoseconds timeout) {
  Result<platform::LockedFile> locked = platform::LockFileExclusive(filename_, timeout);
  if (!locked.ok()) {
    if (Is(locked.error(), platform::ErrLockWaitTimedOut)) return ErrFileLockIsLocked;
    return locked.error();
  }
  handle_ = std::move(locked).value();
  return {};
}

Error SystemLock::Lock() {
  m_.Lock();
  if (Error err = lockWithTimeout(std::chrono::nanoseconds(-1))) {
    m_.Unlock();
    return err;
  }
  return {};
}

Error SystemLock::TryLock(std::chrono::nanoseconds timeout) {
  // One deadline covers both waits: if the mutex takes 200 of 500 ms, the file lock gets the
  // remaining 300.
  const auto deadline = Clock::now() + timeout;
  if (!m_.TryLock(timeout)) return ErrFileLockIsLocked;
  auto left = deadline - Clock::now();
  // A negative remainder must not be passed on, because the file lock would take it as a wait
  // without limit.
  if (left <= Clock::duration::zero()) {
    m_.Unlock();
    return ErrFileLockIsLocked;
  }
  if (Error err = lockWithTimeout(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
    m_.Unlock();
    return err;
  }
  return {};
}

Error SystemLock::Unlock() {
  Error result;
  if (handle_) {
    // The file is deleted while still locked, then closed: a waiter that gets the lock next
    // finds the file gone and locks a fresh one, so two holders can never exist at once.
    if (Error err = handle_->RemovePath()) LOG_ERROR(log, "Remove file lock: {}", err);
    result = handle_->Close();
    handle_.reset();
  }
  // Released last, so the next thread finds handle_ already empty. A failed close is returned, but
  // the mutex is free all the same.
  m_.Unlock();
  return result;
}

Result<bool> isPathExists(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New(ec.message());
  return std::filesystem::exists(status);
}

Result<std::string> getLockPath(const std::string& name) {
  std::string path = TRY(GetDataFolder(name));
  std::string folder = std::filesystem::path(path).parent_path().string();
  bool exists = TRY(isPathExists(folder));
  return exists ? path : name;
}

// SystemLock can be neither copied nor moved, so each return must build it in place.
SystemLock newSystemLock(const std::string& name) {
  Result<std::string> path = getLockPath(name);
  if (!path.ok()) {
    LOG_ERROR(log, "getLockPath: {}", path.error());
    return SystemLock(name);
  }
  return SystemLock(*path);
}

Error EnterCritical(ISystemLock& lock, std::chrono::nanoseconds timeout) {
  if (timeout.count() < 0) return lock.Lock();
  // A timeout of 1200 ms gives 1200 / 500 + 1 = 3 attempts, and zero still gives one.
  const int64_t attempts = timeout / kAttempt + 1;
  for (int64_t i = 0; i < attempts; ++i) {
    if (IsServiceAborted()) return ErrServiceAborted;
    Error err = lock.TryLock(kAttempt);
    if (!err) return {};
    if (!Is(err, ErrFileLockIsLocked)) return err;
  }
  return ErrFileLockIsLocked;
}

SystemLock& SyncCritical() {
  // The path is settled at the first call and kept, even if the data folder appears later.
  static SystemLock lock = newSystemLock("X1OobgnhbpMduxuCxipUvfl");
  return lock;
}

}  // namespace q9::utils
