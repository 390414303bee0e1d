#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/file.h"

namespace q9::platform {

namespace {

// The highest descriptor number the process may hold, for closing them one by one where
// close_range is missing (kernels before 5.9).
int DescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1U << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Closes every descriptor from `first` to `last` (inclusive); async-signal-safe.
void CloseRange(unsigned first, unsigned last, int limit) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) (void)::close(static_cast<int>(fd));
}

}  // namespace

Error StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return Errorf("start '{}': the program is not an absolute path", program);
  }
  // Everything the children need is prepared before fork: after it only async-signal-safe calls.
  const int limit = DescriptorLimit();
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Errorf("start '{}': {}", program, SystemErrorText(errno));

  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Errorf("start '{}': {}", program, SystemErrorText(err));
  }
  if (child == 0) {
    // First child: new session, then a grandchild that runs the program, so that nobody has to
    // wait for it and it never becomes a zombie of the agent.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild == 0) {
      // The agent blocks its stop signals in every thread; the installer must not inherit that.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      // Nothing of the agent's (its connection to the server, its stores, the sign-in socket)
      // reaches the program, whether or not it was opened close-on-exec; only the report pipe
      // stays until exec closes it.
      const auto keep = static_cast<unsigned>(report[1]);
      CloseRange(3, keep - 1, limit);
      CloseRange(keep + 1, ~0U, limit);
      ::execv(argv[0], argv.data());
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes without data when exec succeeded (close-on-exec), or carries its errno.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return Errorf("start '{}': {}", program, SystemErrorText(err));
  return {};
}

Result<std::optional<int>> RunUntilExit(const std::string& program, const std::vector<std::string>& args,
                                        const std::stop_token& stop) {
  if (program.empty() || program.front() != '/') {
    return Errorf("start '{}': the program is not an absolute path", program);
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard input, output and error are the null device; nothing else of the agent's is open in
  // the program; a session of its own, with no signal blocked or ignored.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t child = 0;
  const int err = ::posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Errorf("start '{}': {}", program, SystemErrorText(err));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
      return std::optional<int>(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
    }
    if (done < 0 && errno != EINTR) return Errorf("wait for '{}': {}", program, SystemErrorText(errno));
    // Left to run: the agent is stopping and will not reap it.
    if (stop.stop_requested()) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string InstallerExtension() { return "deb"; }

// dpkg keeps its own log (/var/log/dpkg.log); under systemd-run its output goes to the journal.
InstallerCommand InstallerCommandFor(const std::string& path, const std::string& /*log_file*/) {
  InstallerCommand cmd;
  const char* program = std::getenv("Q9_INSTALLER_PROGRAM");  // NOLINT(concurrency-mt-unsafe)
  cmd.program = program != nullptr && *program != '\0' ? program : "/usr/bin/dpkg";
  cmd.args = {"-i", path};
  // Under systemd the agent's own unit is sandboxed (a read-only system), and stopping it for the
  // upgrade ends every process of its control group: the installer runs as a unit of its own.
  const char* invocation = std::getenv("INVOCATION_ID");  // NOLINT(concurrency-mt-unsafe)
  if (invocation != nullptr && *invocation != '\0') {
    std::vector<std::string> args = {"--collect", "--quiet", "--description=Velistra Q9 Identity Agent upgrade", "--",
                                     cmd.program};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    cmd.program = "/usr/bin/systemd-run";
    cmd.args = std::move(args);
  }
  return cmd;
}

Error KeepFromChildren(intptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return Error::New(SystemErrorText(errno));
  return {};
}

int64_t CurrentProcessId() { return ::getpid(); }

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  // EPERM: it exists, and belongs to an account this one may not signal.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void EndProcess(int status) { std::_Exit(status); }

}  // namespace q9::platform
