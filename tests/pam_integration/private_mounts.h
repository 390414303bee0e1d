// Runs programs in a private mount namespace in which folders and files of the test's own are
// mounted over the machine's (/etc/pam.d, /etc/passwd, ...). The mounts exist only in that
// namespace and end with its last process: this machine's own files are never changed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "agent_process.h"

namespace q9::testing {

struct PrivateMounts {
  std::vector<std::pair<std::string, std::string>> binds;  // {the test's file or folder, where it is seen}
  bool fresh_run = false;                                   // an empty /run of its own (0755)
  std::vector<std::string> run_folders;                     // made in that /run, mode 0755
  uid_t uid = 0;                                            // the program runs as this user (0: as root)
  std::vector<std::pair<std::string, std::string>> env;     // set for the program
};

// Exit statuses of a child that could not get its namespace or start its program.
inline constexpr int kNoNamespace = 90;
inline constexpr int kNoProgram = 93;
inline bool NamespaceFailed(int status) { return status >= kNoNamespace && status <= kNoProgram; }

namespace detail {
// What the forked child needs, made before the fork: a process with threads may only make system
// calls between fork and exec, no allocation.
struct Prepared {
  explicit Prepared(const PrivateMounts& m, std::vector<std::string> argv) : mounts(m), args(std::move(argv)) {
    for (const std::string& f : m.run_folders) run_paths.push_back("/run/" + f);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      bool replaced = false;
      for (const auto& [k, v] : m.env) replaced = replaced || kv.rfind(k + "=", 0) == 0;
      if (!replaced) env_text.push_back(kv);
    }
    for (const auto& [k, v] : m.env) env_text.push_back(k + "=" + v);
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  const PrivateMounts& mounts;
  std::vector<std::string> args;
  std::vector<std::string> run_paths;
  std::vector<std::string> env_text;
  std::vector<char*> argp;
  std::vector<char*> envp;
};

// In the forked child: the namespace, the mounts and the user, then the program; returns only on
// failure, with the exit status to use.
inline int EnterAndExec(const Prepared& p) {
  const PrivateMounts& m = p.mounts;
  if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace + 1;
  for (const auto& [from, to] : m.binds) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace + 2;
  }
  if (m.fresh_run) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kNoNamespace + 2;
    for (const std::string& path : p.run_paths) {
      if (::mkdir(path.c_str(), 0755) != 0) return kNoNamespace + 2;
    }
  }
  if (m.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(m.uid, m.uid, m.uid) != 0 ||
                     ::setresuid(m.uid, m.uid, m.uid) != 0)) {
    return kNoNamespace + 2;
  }
  ::execvpe(p.argp[0], p.argp.data(), p.envp.data());
  return kNoProgram;
}
}  // namespace detail

// Runs `argv` with `typed` (and a newline) as its standard input; its exit status (a failed
// namespace or start: NamespaceFailed) and its standard output.
inline std::pair<int, std::string> RunWithMounts(const PrivateMounts& m, std::vector<std::string> argv,
                                                 const std::string& typed) {
  const detail::Prepared prepared(m, std::move(argv));
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    ::_exit(detail::EnterAndExec(prepared));
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string line = typed + "\n";
  (void)!::write(in[1], line.data(), line.size());
  ::close(in[1]);
  std::string printed;
  char chunk[256];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, static_cast<size_t>(n));
  ::close(out[0]);
  return {WaitChild(pid, std::chrono::seconds(60)), printed};
}

// Starts `argv` in the background, its standard output and error going to `log`; its process id.
// ScopedChild ends it.
inline pid_t StartWithMounts(const PrivateMounts& m, std::vector<std::string> argv, const std::string& log) {
  const detail::Prepared prepared(m, std::move(argv));
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0) ::_exit(kNoProgram);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::_exit(detail::EnterAndExec(prepared));
  }
  return pid;
}

// Ends a background child (SIGTERM) and waits for it when it goes out of scope.
class ScopedChild {
 public:
  explicit ScopedChild(pid_t pid) : pid_(pid) {}
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;
  ~ScopedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      WaitChild(pid_, std::chrono::seconds(30));
    }
  }

 private:
  pid_t pid_;
};

}  // namespace q9::testing
