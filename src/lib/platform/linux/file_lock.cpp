/*
 * Takes an exclusive lock on a file by path and hands it back as a LockedFile that owns the
 * descriptor the lock belongs to. Waiting is done by polling, with an optional deadline. Because a
 * holder may delete the file, both acquiring and deleting compare the open descriptor with what
 * the path names now. A holder that wants the file gone calls RemovePath before Close, since after
 * Close there is no descriptor left to compare.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file.h"
#include "platform/file_lock.h"

namespace q9::platform {

namespace {

// One attempt at the open-file-description lock of byte 0; EAGAIN/EACCES when held elsewhere.
int TryOfdLock(int fd) {
  // The zeroing matters: open-file-description locks require l_pid to be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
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
  if (!SameFile(static_cast<int>(handle_), path_)) return {};
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return SystemError(errno);
  return {};
}

Error LockedFile::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before close, so a second call does nothing even if close fails.
  handle_ = -1;
  if (::close(fd) != 0) return SystemError(errno);
  return {};
}

Result<LockedFile> LockFileExclusive(const std::string& path, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  if (path.find('\0') != std::string::npos) return Error::New("invalid argument");
  // A negative timeout waits without limit; zero still makes one attempt before timing out.
  const bool unlimited = timeout.count() < 0;
  const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  constexpr auto kPoll = std::chrono::milliseconds(5);
  for (;;) {
    // A write lock needs a file open for writing.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return SystemError(errno);
    LockedFile file(fd, path);
    for (;;) {
      if (TryOfdLock(fd) == 0) break;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) return SystemError(errno);
      if (!unlimited && Clock::now() >= deadline) return ErrLockWaitTimedOut;
      std::this_thread::sleep_for(kPoll);
    }
    // The holder before us may have deleted the file on release; then this lock guards nothing.
    if (SameFile(fd, path)) return file;
    // The next pass drops this lock and opens or creates the file the path names now.
    if (!unlimited && Clock::now() >= deadline) return ErrLockWaitTimedOut;
  }
}

}  // namespace q9::platform
