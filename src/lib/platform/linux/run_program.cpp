/*
 * Runs a program with a fixed environment, feeds it input, collects its output and ends it at a
 * deadline. The program path is checked first, then a socket pair for input and a pipe for output
 * are set up and handed to posix_spawn. One poll loop serves both directions at once, so neither
 * side can block the other while its buffer is full. The loop and the final wait share one
 * deadline, and after a successful start the child is waited for on both the normal and the I/O
 * error path.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "platform/file.h"

namespace q9::platform {
namespace {

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// 1,048,576 bytes of output are kept; what comes after that is still read but dropped.
constexpr size_t kMaxOutput = 1 << 20;

// Owns one descriptor and closes it on scope exit, which covers the early returns in Run. Close
// may be called repeatedly, since -1 marks an empty holder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Only an absolute path names the program: a bare name would leave the choice to a search
// path, and a relative one to the working folder.
Result<std::string> CheckProgram(const std::string& name) {
  if (name.empty()) return Error::New("no program to run");
  if (name.front() != '/') return Errorf("program '{}' is not an absolute path", name);
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file passes, while a folder
  // fails even though it may have the execute bit.
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0) {
    return Errorf("program '{}' not found", name);
  }
  return name;
}

// Uses the shell's convention for a child ended by a signal: SIGKILL is 9, so a killed child gives
// 137.
int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child until `deadline`, then kills it; sets `timed_out` when it had to.
int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  int status = 0;
  bool killed = false;
  for (;;) {
    // Before the kill this polls without blocking so that the deadline can be checked; after it,
    // the call blocks until the child is reaped, so no zombie stays behind.
    pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) return ExitStatus(status);
    if (done < 0 && errno != EINTR) return -1;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        killed = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(5000);
      }
    }
  }
}

}  // namespace

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return Error::New("no program to run");
  if (options.standard_output != nullptr && !options.standard_output->is_open()) {
    return Error::New("the file for the program's output is not open");
  }
  Result<std::string> path = CheckProgram(argv[0]);
  if (!path.ok()) return path.error();

  // Standard input is a socket so that writing to a program that has exited fails with EPIPE
  // instead of raising SIGPIPE in this process.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Errorf("unable to create pipe: {}", SystemErrorText(errno));
  }
  Fd in_parent(in_pair[0]);
  Fd in_child(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Errorf("unable to create pipe: {}", SystemErrorText(errno));
  Fd out_parent(out_pipe[0]);
  Fd out_child(out_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  // With a file given, the program's standard output goes there and the pipe carries standard
  // error alone; otherwise both share the pipe and arrive mixed.
  const int output_fd =
      options.standard_output != nullptr ? static_cast<int>(options.standard_output->native_handle()) : out_child.get();
  posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 2);
  // Nothing of the agent's beyond the three standard descriptors reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals survive exec. A host that blocks SIGTERM and SIGINT would
  // otherwise pass that on, and the program could not be stopped by them.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null. The pointers refer to the strings in
  // `argv`, which must outlive the call.
  args.push_back(nullptr);
  std::string env_path = std::string("PATH=") + kSystemPath;
  std::string env_locale = "LC_ALL=C";
  char* envp[] = {env_path.data(), env_locale.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so `rc` is used here and not errno.
  if (rc != 0) return Errorf("unable to start '{}': {}", *path, SystemErrorText(rc));
  // The parent must drop its copies of the child's ends. While it held `out_child`, the read below
  // would never see the end of the output.
  in_child.Close();
  out_child.Close();

  RunOutput result;
  size_t written = 0;
  // Closing at once gives the program end-of-file on its standard input instead of leaving it
  // waiting for data.
  if (options.input.empty()) {
    in_parent.Close();
  } else {
    ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  Error io_error;
  char buffer[4096];
  while (out_parent.get() >= 0) {
    // The cast drops fractions, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;  // WaitChild below kills it
    pollfd fds[2] = {{out_parent.get(), POLLIN, 0}, {in_parent.get(), POLLOUT, 0}};
    nfds_t count = in_parent.get() >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      io_error = Errorf("unable to wait for '{}': {}", *path, SystemErrorText(errno));
      break;
    }
    if (count == 2 && fds[1].revents != 0) {
      ssize_t n = ::send(in_parent.get(), options.input.data() + written, options.input.size() - written,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<size_t>(n);
      // Marking all input as written closes the socket below and keeps the loop collecting output;
      // a program may exit or stop reading early without this being an error.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();  // the reader is gone
      if (written == options.input.size()) in_parent.Close();
    }
    // A hangup also lands here: once the last writer has closed the pipe, read returns the
    // remaining data and then 0, which ends the loop.
    if (fds[0].revents != 0) {
      ssize_t n = ::read(out_parent.get(), buffer, sizeof buffer);
      if (n > 0) {
        // With 1,048,000 bytes already held, room is 576, so a 4096-byte read adds 576. Reading
        // goes on afterwards, as a full pipe would stall the program.
        size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
        result.output.append(buffer, std::min(static_cast<size_t>(n), room));
      } else if (n == 0) {
        out_parent.Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        io_error = Errorf("unable to read the output of '{}': {}", *path, SystemErrorText(errno));
        break;
      }
    }
  }
  in_parent.Close();
  out_parent.Close();
  // A deadline of now makes WaitChild kill a child that is still running instead of waiting out
  // the timeout.
  if (io_error) deadline = std::chrono::steady_clock::now();
  result.exit_status = WaitChild(pid, deadline, result.timed_out);
  if (io_error) return io_error;
  return result;
}

}  // namespace q9::platform
