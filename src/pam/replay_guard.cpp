/*
 * Keeps, per user, the last one-time-code step spent and hands it out under an exclusive file
 * lock. Open checks the folder, then the user's file, takes the lock and only then reads the step
 * into the guard. The guard owns the descriptor, so the lock spans everything from LastUsed to
 * Commit, and a second sign-in of the same user waits in Open until the first guard is destroyed.
 */
#include "replay_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace q9::pam {

namespace {

Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// Accepts `st` only when this account owns it and no other account may write it.
Error CheckOwned(const struct stat& st, std::string_view what) {
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to another account", what);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Errorf("{} is writable by other accounts", what);
  return {};
}

// Owner and mode are checked on the open descriptor, not on the path, so the folder that passes is
// the one openat later uses. The caller must close the returned descriptor.
Result<int> OpenFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Errno("create " + folder);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno("open " + folder);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = Errno("stat " + folder);
    ::close(fd);
    return err;
  }
  if (Error err = CheckOwned(st, folder)) {
    ::close(fd);
    return err;
  }
  return fd;
}

Result<std::optional<uint64_t>> ReadStep(int fd) {
  // Room for the longest record Commit writes: 20 digits of the largest uint64_t and a newline.
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n < 0) return Errno("read");
  if (n == 0) return std::optional<uint64_t>();
  uint64_t step = 0;
  const char* end = text + n;
  while (end > text && (end[-1] == '\n' || end[-1] == ' ')) --end;
  auto [at, ec] = std::from_chars(text, end, step);
  // A damaged record cannot tell which codes were spent: refuse rather than guess.
  if (ec != std::errc() || at != end) return Error::New("damaged one-time-code record");
  return std::optional<uint64_t>(step);
}

}  // namespace

std::string ReplayGuard::FileName(std::string_view username) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "u-";
  for (unsigned char c : username) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 15]);
  }
  return name;
}

Result<ReplayGuard> ReplayGuard::Open(std::string_view folder, std::string_view username) {
  // FileName turns "al" into "u-616c", two characters a byte, so 100 bytes give 202 characters,
  // within Linux's 255 for one name.
  if (username.empty() || username.size() > 100) return Error::New("no usable user name");
  int dir = TRY(OpenFolder(std::string(folder)));
  std::string name = FileName(username);
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  // The error is built before close(dir), which may overwrite errno.
  Error opened = fd < 0 ? Errno("open one-time-code record") : Error();
  ::close(dir);
  if (opened) return opened;
  auto fail = [fd](Error err) -> Error {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Errno("stat one-time-code record"));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(Error::New("one-time-code record is not a plain file"));
  if (Error err = CheckOwned(st, "one-time-code record")) return fail(err);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) return fail(Errno("chmod one-time-code record"));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(Errno("lock one-time-code record"));
  }
  // Read only once the lock is held; an earlier read could miss the step that the previous holder
  // was about to commit.
  Result<std::optional<uint64_t>> last = ReadStep(fd);
  if (!last.ok()) return fail(last.error());
  return ReplayGuard(fd, *last);
}

ReplayGuard::ReplayGuard(ReplayGuard&& other) noexcept : fd_(other.fd_), last_(other.last_) { other.fd_ = -1; }

ReplayGuard::~ReplayGuard() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

Error ReplayGuard::Commit(uint64_t step) {
  if (fd_ < 0) return Error::New("one-time-code record is closed");
  std::string text = std::to_string(step) + "\n";
  // Written over the old step before the rest is cut: no moment leaves the record empty.
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Errno("write one-time-code record");
  }
  // Going from 1000 to 999 leaves "999" and two newlines until this cut; ReadStep trims both, so
  // that state still reads as 999.
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) return Errno("truncate one-time-code record");
  last_ = step;
  return {};
}

}  // namespace q9::pam
