#include "user/linux/account_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/file.h"

namespace q9::user::linux_accounts {

namespace {

// A status file is a few kilobytes; more than this is not one.
constexpr size_t kMaxStatusBytes = 64 * 1024;

// Closes a descriptor on every way out.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

Error ProcessErrno(std::string_view what, int code) { return Errorf("{}: {}", what, platform::SystemErrorText(code)); }

std::optional<int64_t> ParseStatusNumber(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A process identifier as the table names its folder: digits only.
std::optional<int64_t> ProcessId(std::string_view name) {
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return ParseStatusNumber(name);
}

// What the sweep reads of a process's status file.
struct ProcessStatus {
  int64_t real_uid = -1;
  char state = '?';
  int64_t threads = 1;
  // Ended and not reaped yet: nothing of it runs any more.
  [[nodiscard]] bool ended() const { return (state == 'Z' || state == 'X') && threads <= 1; }
};

// The value after "Key:" of the line that begins with `key`, up to the line's end.
std::optional<std::string_view> Field(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string_view FirstWord(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_first_of(" \t", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<ProcessStatus> ParseStatus(std::string_view text) {
  ProcessStatus status;
  std::optional<std::string_view> uid = Field(text, "Uid");
  if (!uid) return std::nullopt;
  std::optional<int64_t> real = ParseStatusNumber(FirstWord(*uid));  // real, effective, saved, file system
  if (!real) return std::nullopt;
  status.real_uid = *real;
  if (std::optional<std::string_view> state = Field(text, "State")) {
    std::string_view word = FirstWord(*state);
    if (!word.empty()) status.state = word.front();
  }
  if (std::optional<std::string_view> threads = Field(text, "Threads")) {
    status.threads = ParseStatusNumber(FirstWord(*threads)).value_or(1);
  }
  return status;
}

// The status of the process whose folder is open as `dir`; empty when the process has gone.
Result<std::optional<ProcessStatus>> ReadStatus(int dir) {
  OwnedFd file(::openat(dir, "status", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) {
    // The process ended since its folder was opened.
    if (errno == ENOENT || errno == ESRCH) return std::optional<ProcessStatus>();
    return ProcessErrno("unable to open a process status", errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ESRCH) return std::optional<ProcessStatus>();
      return ProcessErrno("unable to read a process status", errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxStatusBytes) return Error::New("a process status is too long");
  }
  return ParseStatus(text);
}

// SIGKILL to the process whose table folder is open as `dir`. The folder stands for that one
// process, so a reused identifier is never hit. ESRCH: it has ended meanwhile (success).
Error Kill(int dir, int64_t pid) {
  if (::syscall(SYS_pidfd_send_signal, dir, SIGKILL, nullptr, 0U) == 0) return {};
  int code = errno;
  if (code == ESRCH) return {};
  if (code == ENOSYS) {
    // A kernel without signals through process folders: the identifier, read just before.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0 || errno == ESRCH) return {};
    code = errno;
  }
  return ProcessErrno(fmt::format("unable to end process {}", pid), code);
}

struct Round {
  int64_t found = 0;  // processes of the user id that still ran
  int64_t signalled = 0;
  Error last_failure;
};

// One pass over the table: counts the running processes of `uid` and, with `signal`, sends each
// SIGKILL.
Result<Round> SignalRound(int64_t uid, const std::string& proc_root, bool signal) {
  OwnedFd root(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return ProcessErrno(fmt::format("unable to read the process table '{}'", proc_root), errno);
  int listing_fd = ::dup(root.get());
  if (listing_fd < 0) return ProcessErrno("unable to read the process table", errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    int code = errno;
    ::close(listing_fd);
    return ProcessErrno("unable to read the process table", code);
  }
  Round round;
  Error failed;
  for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
    std::optional<int64_t> pid = ProcessId(entry->d_name);
    if (!pid) continue;
    OwnedFd dir(::openat(root.get(), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (dir.get() < 0) continue;  // ended meanwhile
    Result<std::optional<ProcessStatus>> status = ReadStatus(dir.get());
    if (!status.ok()) {
      failed = status.error();
      break;
    }
    if (!status->has_value() || (*status)->real_uid != uid || (*status)->ended()) continue;
    ++round.found;
    if (!signal) continue;
    if (Error err = Kill(dir.get(), *pid)) {
      round.last_failure = err;
    } else {
      ++round.signalled;
    }
  }
  if (!failed && errno != 0) failed = ProcessErrno("unable to read the process table", errno);
  ::closedir(listing);
  if (failed) return failed;
  return round;
}

}  // namespace

Result<int64_t> EndProcessesOf(int64_t uid, const ProcessSweep& sweep) {
  if (uid <= 0) return Errorf("refusing to end the processes of user id {}", uid);
  int64_t signalled = 0;
  Error last_failure;
  const int rounds = sweep.max_rounds < 1 ? 1 : sweep.max_rounds;
  for (int i = 0; i < rounds; ++i) {
    Result<Round> round = SignalRound(uid, sweep.proc_root, true);
    if (!round.ok()) return round.error();
    signalled += round->signalled;
    if (round->found == 0) return signalled;
    if (round->last_failure) last_failure = round->last_failure;
    std::this_thread::sleep_for(sweep.pause);
  }
  // The last round's signals may have done their work meanwhile: look once more.
  Result<Round> check = SignalRound(uid, sweep.proc_root, false);
  if (!check.ok()) return check.error();
  if (check->found == 0) return signalled;
  if (last_failure) {
    return Errorf("processes of user id {} are left after {} rounds ({})", uid, rounds, last_failure);
  }
  return Errorf("processes of user id {} are left after {} rounds", uid, rounds);
}

}  // namespace q9::user::linux_accounts
