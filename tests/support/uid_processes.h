// Real processes running as throw-away user ids, for the tests that end an account's processes
// (Linux only; starting them needs root). The user ids belong to no account of this machine, so
// nothing of the machine's own is touched; every process started here ends with its owner object,
// and this test process adopts and reaps whatever they leave behind.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace q9::testing {

// The real user id and state letter of process `pid`, from /proc; false when it has gone.
inline bool ReadUidAndState(pid_t pid, int64_t* real_uid, char* state) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  bool got_uid = false;
  *state = '?';
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "Uid:") got_uid = static_cast<bool>(words >> *real_uid);
    if (key == "State:") words >> *state;
  }
  return got_uid;
}

// Processes whose real user id is `uid` and that still run (zombies left out).
inline std::vector<pid_t> RunningAs(int64_t uid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int64_t real = -1;
    char state = '?';
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (ReadUidAndState(pid, &real, &state) && real == uid && state != 'Z' && state != 'X') out.push_back(pid);
  }
  return out;
}

// Whether process `pid` still runs (not a zombie).
inline bool Runs(pid_t pid) {
  int64_t real = -1;
  char state = '?';
  return ReadUidAndState(pid, &real, &state) && state != 'Z' && state != 'X';
}

// Starts and ends processes as throw-away user ids.
class UidProcesses {
 public:
  UidProcesses() {
    // Processes left by the ones started here come to this process, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~UidProcesses() {
    for (int64_t uid : uids_) {
      for (int round = 0; round < 100 && !RunningAs(uid).empty(); ++round) {
        for (pid_t pid : RunningAs(uid)) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    Reap();
  }
  UidProcesses(const UidProcesses&) = delete;
  UidProcesses& operator=(const UidProcesses&) = delete;

  // A user id that no account of this machine has and that runs no process, above `after`.
  int64_t UnusedUid(int64_t after = 0) {
    int64_t uid = after > 0 ? after + 1 : 3'000'000 + (::getpid() % 10'000) * 10;
    while (::getpwuid(static_cast<uid_t>(uid)) != nullptr || !RunningAs(uid).empty()) ++uid;
    uids_.push_back(uid);
    return uid;
  }

  // Starts `argv` (an absolute program path first) with the real user and group id `real` and the
  // effective and saved ones `effective`, without supplementary groups. It dies with this process.
  // Returns its process id, or -1.
  pid_t Start(int64_t real, int64_t effective, std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const auto r = static_cast<uid_t>(real);
    const auto e = static_cast<uid_t>(effective);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      // Only system calls between fork and exec: the test may run other threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(r, e, e) != 0 || ::setresuid(r, e, e) != 0) ::_exit(125);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
  }
  pid_t StartAs(int64_t uid, std::vector<std::string> argv) { return Start(uid, uid, std::move(argv)); }

  // Waits until `count` processes run as `uid` (forks take a moment); false after 5 seconds.
  static bool WaitForRunning(int64_t uid, size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (RunningAs(uid).size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Reaps every ended child (adopted ones included) without waiting for those still running.
  static void Reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

 private:
  std::vector<int64_t> uids_;
  std::vector<pid_t> started_;
};

}  // namespace q9::testing
