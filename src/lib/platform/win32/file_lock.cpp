#include "platform/file_lock.h"

#include <chrono>
#include <thread>

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

using win32::AsHandle;
using win32::kShareAll;
using win32::WinError;

constexpr auto kPoll = std::chrono::milliseconds(5);
// A file whose holder deleted it but has not closed it yet cannot be opened (access denied) until
// the holder closes it; a denial that lasts longer than this is real.
constexpr auto kDeletePendingLimit = std::chrono::seconds(2);

// One attempt at the exclusive lock of byte 0.
bool TryLock(HANDLE h, DWORD* code) {
  OVERLAPPED at{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  *code = ::GetLastError();
  return false;
}

bool FileId(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) { return ::GetFileInformationByHandle(h, info) != 0; }

// Whether `path` still names the file open as `h`.
bool SameFile(HANDLE h, const std::wstring& path) {
  win32::Handle by_path(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!by_path.valid()) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  if (!FileId(h, &a) || !FileId(by_path.get(), &b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

LockedFile::~LockedFile() { (void)Close(); }

LockedFile::LockedFile(LockedFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

Error LockedFile::RemovePath() {
  if (handle_ < 0) return {};
  Result<std::wstring> wide = win32::Widen(path_);
  if (!wide.ok()) return wide.error();
  if (!SameFile(AsHandle(handle_), *wide)) return {};
  // Marked through the held handle: the name goes when the handle closes, and never names a
  // file that another process created in the meantime.
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(AsHandle(handle_), FileDispositionInfo, &dispose, sizeof dispose)) {
    return WinError(::GetLastError());
  }
  return {};
}

Error LockedFile::Close() {
  if (handle_ < 0) return {};
  HANDLE h = AsHandle(handle_);
  handle_ = -1;
  // Closing the handle releases its lock.
  if (!::CloseHandle(h)) return WinError(::GetLastError());
  return {};
}

Result<LockedFile> LockFileExclusive(const std::string& path, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Result<std::wstring> wide = win32::Widen(path);
  if (!wide.ok()) return wide.error();
  const bool unlimited = timeout.count() < 0;
  const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  auto denied_since = Clock::time_point::max();
  for (;;) {
    // DELETE access lets the holder remove the file through its handle.
    HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code != ERROR_ACCESS_DENIED) return WinError(code);
      auto now = Clock::now();
      if (denied_since == Clock::time_point::max()) denied_since = now;
      if (now - denied_since > kDeletePendingLimit) return WinError(code);
      if (!unlimited && now >= deadline) return ErrLockWaitTimedOut;
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    denied_since = Clock::time_point::max();
    LockedFile file(reinterpret_cast<intptr_t>(h), path);
    for (;;) {
      DWORD code = 0;
      if (TryLock(h, &code)) break;
      if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) return WinError(code);
      if (!unlimited && Clock::now() >= deadline) return ErrLockWaitTimedOut;
      std::this_thread::sleep_for(kPoll);
    }
    // The holder before us may have deleted the file on release; then this lock guards nothing.
    if (SameFile(h, *wide)) return file;
    if (!unlimited && Clock::now() >= deadline) return ErrLockWaitTimedOut;
  }
}

}  // namespace q9::platform
