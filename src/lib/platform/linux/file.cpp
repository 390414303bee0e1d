/*
 * Wraps POSIX file descriptors in a movable owner and turns errno values into errors. OpenFile
 * translates the portable flags and hands out a File, whose methods work on that descriptor until
 * Close or the destructor releases it. A handle of -1 means nothing is owned. The remaining
 * functions work on paths, and RenameOver ends with SyncDirectory so that the new name reaches the
 * disk too.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace q9::platform {

namespace {
// O_NOFOLLOW answers a link with ELOOP, whose text ("Too many levels of symbolic links") would
// mislead whoever reads it.
Error OpenErrno(int code, unsigned flags) {
  if (code == ELOOP && (flags & kNoFollow)) return Error::New("it is a symbolic link, which is not followed");
  return SystemError(code);
}
}  // namespace

std::string SystemErrorText(int code) {
  char buf[256];
  // The GNU strerror_r may return a static text and leave `buf` untouched, so its return value is
  // what counts.
  return std::string(strerror_r(code, buf, sizeof buf));
}

File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed first, or its descriptor would leak.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Result<File> OpenFile(const std::string& path, unsigned flags, unsigned mode) {
  // c_str() would end at the null byte, and a different, shorter path would be opened.
  if (path.find('\0') != std::string::npos) return Error::New("invalid argument");
  int oflags = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite)) {
    oflags |= O_RDWR;
  } else if (flags & kWrite) {
    oflags |= O_WRONLY;
  } else {
    oflags |= O_RDONLY;
  }
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kAppend) oflags |= O_APPEND;
  if (flags & kExclusive) oflags |= O_EXCL;
  if (flags & kNoFollow) oflags |= O_NOFOLLOW;
  if ((flags & kCreate) == 0) {
    int fd = ::open(path.c_str(), oflags, 0);
    if (fd < 0) return OpenErrno(errno, flags);
    return File(fd);
  }
  // A file this call creates gets exactly `mode`, whatever the process's umask: the first open
  // is exclusive so that only a new file is changed; an existing one keeps its bits.
  for (;;) {
    int fd = ::open(path.c_str(), oflags | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
      // Owns the descriptor from here on, so a failed fchmod closes it.
      File created(fd);
      // open masks the mode with the umask: 0666 under umask 022 creates 0644, and this restores
      // 0666.
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return SystemError(errno);
      return created;
    }
    if (errno != EEXIST || (flags & kExclusive)) return OpenErrno(errno, flags);
    // Without O_CREAT this open cannot create a file whose mode the umask has cut down.
    fd = ::open(path.c_str(), oflags & ~O_CREAT, 0);
    if (fd >= 0) return File(fd);
    // Removed between the two opens: try to create it again.
    if (errno != ENOENT) return OpenErrno(errno, flags);
  }
}

// Repeats until short writes add up to the whole; after an error, part of the bytes may already be
// written.
Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads from the current position, not from the start of the file.
Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return SystemError(errno);
  return static_cast<int64_t>(st.st_size);
}

Error File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return SystemError(errno);
  return {};
}

Error File::Close() {
  if (handle_ < 0) return {};
  int fd = static_cast<int>(handle_);
  // Cleared before closing, so neither a second Close nor the destructor closes a number that may
  // since belong to another file.
  handle_ = -1;
  if (::close(fd) != 0) return SystemError(errno);
  return {};
}

Error File::BecomeStandardError() const {
  // Standard error becomes a second descriptor of the same open file and stays usable after this
  // File is closed.
  if (::dup2(static_cast<int>(handle_), STDERR_FILENO) < 0) return SystemError(errno);
  return {};
}

Result<EntryKind> KindOfEntry(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::New("invalid argument");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::kMissing;
    return SystemError(errno);
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::kLink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kFolder;
  // Devices, sockets and pipes count as files too.
  return EntryKind::kFile;
}

Error Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return SystemError(errno);
  return {};
}

Error RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError(errno);
  // A bare file name has an empty parent, which stands for the current folder.
  std::string dir = std::filesystem::path(to).parent_path().string();
  // The new file is in place; a failed flush of the folder only weakens durability.
  (void)SyncDirectory(dir.empty() ? "." : dir);
  return {};
}

Error SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  int rc = ::fsync(fd);
  // Kept because close may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return SystemError(saved);
  return {};
}

}  // namespace q9::platform
