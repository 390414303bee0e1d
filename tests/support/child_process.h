// A second real process of the same test program: it runs one disabled test, its "role", with the
// role's arguments in an environment variable, so that a test can check what two processes do to
// each other (a lock, a shared file). Portable: CreateProcessW on Windows, posix_spawn elsewhere.
//
//   TEST(LockChild, DISABLED_Holder) {
//     auto args = q9::testing::ChildArgs();
//     if (!args) GTEST_SKIP() << "runs only as a child";
//     ...
//   }
//   q9::testing::ChildProcess child("LockChild", "Holder", "some arguments");
//   EXPECT_EQ(child.Wait(), 0);  // the role's test passed
//
// The child inherits the environment (the data folder of the test, for one), standard output and
// standard error. Its exit status is that of the test program: 0 when the role passed; -1 when it
// was killed or did not start. Wine keeps only the low 8 bits of an exit code.
#pragma once

#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#endif

#include "support/scoped_env.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace q9::testing {

inline constexpr const char* kChildArgsVariable = "Q9_TEST_CHILD_ARGS";

// In a child: the arguments its parent gave. Outside one: nothing.
inline std::optional<std::string> ChildArgs() {
  const char* args = std::getenv(kChildArgsVariable);
  if (args == nullptr) return std::nullopt;
  return std::string(args);
}

class ChildProcess {
 public:
  // Starts the program again with only `suite`.DISABLED_`role` selected. `args` must not be empty
  // (an empty variable does not exist on Windows).
  ChildProcess(const std::string& suite, const std::string& role, const std::string& args) {
    const std::string filter = "--gtest_filter=" + suite + ".DISABLED_" + role;
    const std::string also_disabled = "--gtest_also_run_disabled_tests";
    // Set while the child starts: it copies this process's environment.
    ScopedEnv env(kChildArgsVariable, args);
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    const DWORD size = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (size == 0 || size == MAX_PATH) return;
    std::wstring command = L"\"" + std::wstring(self, size) + L"\" " + Wide(filter) + L" " + Wide(also_disabled);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) return;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
#else
    char self[PATH_MAX];
    const ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (size <= 0) return;
    self[size] = '\0';
    std::string program = self;
    std::string filter_arg = filter;
    std::string disabled_arg = also_disabled;
    char* argv[] = {program.data(), filter_arg.data(), disabled_arg.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) return;
    pid_ = pid;
#endif
  }
  ~ChildProcess() { Wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const {
#ifdef _WIN32
    return process_ != nullptr;
#else
    return pid_ > 0;
#endif
  }

  // Ends the child at once, wherever it is (SIGKILL, TerminateProcess); Wait still collects it.
  void Kill() {
    killed_ = true;
#ifdef _WIN32
    if (process_ != nullptr) TerminateProcess(process_, 137);
#else
    if (pid_ > 0) ::kill(pid_, SIGKILL);
#endif
  }

  // Waits for the end of the child: its exit code, or -1 when it did not start or did not exit
  // normally. Later calls return the same.
  int Wait() {
    if (status_) return *status_;
    int status = -1;
#ifdef _WIN32
    if (process_ != nullptr) {
      WaitForSingleObject(process_, INFINITE);
      DWORD code = 0;
      if (GetExitCodeProcess(process_, &code)) status = static_cast<int>(code & 0xff);
      CloseHandle(process_);
      process_ = nullptr;
    }
#else
    if (pid_ > 0) {
      int raw = 0;
      if (::waitpid(pid_, &raw, 0) == pid_ && WIFEXITED(raw)) status = WEXITSTATUS(raw);
      pid_ = -1;
    }
#endif
    status_ = killed_ ? -1 : status;
    return status;
  }

 private:
#ifdef _WIN32
  static std::wstring Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  bool killed_ = false;
  std::optional<int> status_;
};

}  // namespace q9::testing
