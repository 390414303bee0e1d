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
// In the forked child: the namespace, the mounts, the user and the environment; returns only on
// failure, with the exit status to use.
inline int EnterPrivateMounts(const PrivateMounts& m) {
  if (::unshare(CLONE_NEWNS) != 0) return kNoNamespace;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace + 1;
  for (const auto& [from, to] : m.binds) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return kNoNamespace + 2;
  }
  if (m.fresh_run) {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return kNoNamespace + 2;
    for (const std::string& f : m.run_folders) {
      if (::mkdir(("/run/" + f).c_str(), 0755) != 0) return kNoNamespace + 2;
    }
  }
  for (const auto& [k, v] : m.env) ::setenv(k.c_str(), v.c_str(), 1);
  if (m.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(m.uid, m.uid, m.uid) != 0 ||
                     ::setresuid(m.uid, m.uid, m.uid) != 0)) {
    return kNoNamespace + 2;
  }
  return 0;
}

inline std::vector<char*> Argv(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}
}  // namespace detail

// Runs `argv` with `typed` (and a newline) as its standard input; its exit status (a failed
// namespace or start: NamespaceFailed) and its standard output.
inline std::pair<int, std::string> RunWithMounts(const PrivateMounts& m, std::vector<std::string> argv,
                                                 const std::string& typed) {
  std::vector<char*> args = detail::Argv(argv);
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
    if (int failed = detail::EnterPrivateMounts(m)) ::_exit(failed);
    ::execvp(args[0], args.data());
    ::_exit(kNoProgram);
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
inline pid_t StartWithMounts(const PrivateMounts& m, std::vector<std::string> argv, const std::string& log) {
  std::vector<char*> args = detail::Argv(argv);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null < 0) ::_exit(kNoProgram);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (int failed = detail::EnterPrivateMounts(m)) ::_exit(failed);
    ::execvp(args[0], args.data());
    ::_exit(kNoProgram);
  }
  return pid;
}

}  // namespace q9::testing
