/*
 * Runs the service host in a real child process and judges it by its exit code and by the lines
 * the probe program leaves in an events file. Probe gives a test its own folder with a copy of
 * that program; ConsoleRun starts the copy in a console, while the service manager test registers
 * and starts it as a service. Both routes poll with the same time limit. The remaining tests call
 * EnsureRestartAfterFailure directly and, where it succeeds, read back the failure actions stored
 * for the service.
 */
#include "platform/service_host.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/file.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;

// A generous limit for what a program under Wine does at once: tests pass as soon as it is met.
constexpr int kPatienceSteps = 600;
// 600 steps of 50 ms make a limit of about 30 seconds for each wait.
constexpr std::chrono::milliseconds kStep{50};

// The folder of the running test program, where service_probe.exe is expected to lie. The call
// returns the length of the path, which bounds the string.
fs::path ProgramFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

// A copy of the service probe in a folder of its own, with the files it reports through.
class Probe {
 public:
  // The probe reports beside its own executable, so a shared copy would mix the events of several
  // tests. The temporary stream closes at the end of its statement, so the name is on disk before
  // anything can start the probe.
  explicit Probe(const std::string& service_name) {
    fs::copy_file(ProgramFolder() / "service_probe.exe", program());
    std::ofstream(dir_.path() / "service-name") << service_name;
  }
  [[nodiscard]] fs::path program() const { return dir_.path() / "service_probe.exe"; }

  [[nodiscard]] std::string Events() const {
    // Until the probe has written something there is no file, and the result is an empty string.
    std::ifstream in(dir_.path() / "events", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // True once the events hold `text`; false when they do not within the limit.
  [[nodiscard]] bool WaitForEvents(const std::string& text) const {
    // The sleep is in the loop's step, so the first look happens at once and a match returns
    // without a further wait.
    for (int i = 0; i < kPatienceSteps; ++i, std::this_thread::sleep_for(kStep)) {
      if (Events().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  testing::TempDir dir_;
};

// Starts the probe with `flags` for CreateProcessW.
class ConsoleRun {
 public:
  // A constructor has no result to return, so each failure leaves process_ null; callers must
  // check started() before they use the object.
  ConsoleRun(const Probe& probe, const std::vector<std::string>& args, DWORD flags) {
    Result<std::string> line = win32::BuildCommandLine(probe.program().string(), args);
    if (!line.ok()) return;
    Result<std::wstring> wide = win32::Widen(*line);
    if (!wide.ok()) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the wide string's own writable
    // buffer. With no application name given, the program is taken from the start of that line.
    if (!::CreateProcessW(nullptr, wide->data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup, &info)) {
      return;
    }
    ::CloseHandle(info.hThread);
    // The open process handle also keeps the id from being reused, so id() stays valid for
    // SendCtrlC after the probe has ended.
    process_ = info.hProcess;
    id_ = info.dwProcessId;
  }
  ~ConsoleRun() {
    if (process_ == nullptr) return;
    // A wait of zero only asks whether the probe is still running. One left over by a failed
    // assertion is ended here; the tests declare the run after the probe, so this happens before
    // the folder is removed.
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 99);
    ::CloseHandle(process_);
  }
  ConsoleRun(const ConsoleRun&) = delete;
  ConsoleRun& operator=(const ConsoleRun&) = delete;

  [[nodiscard]] bool started() const { return process_ != nullptr; }
  [[nodiscard]] DWORD id() const { return id_; }
  // The exit code, or -1 when the probe does not end within the limit.
  int Wait() {
    // One blocking wait of 600 * 50 = 30000 ms, the same limit as the polling loops have.
    if (::WaitForSingleObject(process_, kPatienceSteps * kStep.count()) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
};

// Ctrl-C in the console of `process`: this process joins that console for the moment (a handler
// keeps it from ending on its own Ctrl-C) and sends the event to every process of it. Wine 8
// delivers only this form: a Ctrl-Break, or an event for one process group, it refuses or drops,
// and a console that Wine made without conhost (a run with its output in files) takes none.
bool SendCtrlC(DWORD process) {
  static const auto ignore = [](DWORD) -> BOOL { return TRUE; };
  ::SetConsoleCtrlHandler(ignore, TRUE);
  ::FreeConsole();
  // A process can be attached to one console at a time, hence the FreeConsole before this. The
  // event goes to the whole console the caller is attached to, so it is sent only if attaching
  // worked.
  const bool sent = ::AttachConsole(process) && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  ::FreeConsole();
  ::AttachConsole(ATTACH_PARENT_PROCESS);
  return sent;
}

TEST(ServiceHostConsole, CtrlCStopsTheService) {
  Probe probe("q9-console-probe");
  // A console of its own keeps the later Ctrl-C away from the console the tests run in.
  ConsoleRun run(probe, {"--console"}, CREATE_NEW_CONSOLE);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(probe.WaitForEvents("start\n")) << probe.Events();
  EXPECT_EQ(probe.Events(), "start\n");  // running until asked to stop
  ASSERT_TRUE(SendCtrlC(run.id())) << ::GetLastError();
  EXPECT_EQ(run.Wait(), 0);
  // Read after the process has ended, so the text is complete and also shows that stop ran once,
  // before the host returned.
  EXPECT_EQ(probe.Events(), "start\nstop\nreturned\n");
}

TEST(ServiceHostConsole, AnUnknownArgumentIsRefusedBeforeAnythingStarts) {
  Probe probe("q9-console-probe");
  ConsoleRun run(probe, {"--consol"}, CREATE_NEW_CONSOLE);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.Wait(), 1);
  // There is no "start" line: the argument is rejected before the start callback runs.
  EXPECT_EQ(probe.Events(), "returned: unknown argument '--consol' (the only one is --console)\n");
}

TEST(ServiceHostConsole, WithoutTheServiceManagerTheDispatcherFailsWithTheSystemsText) {
  Probe probe("q9-console-probe");
  ConsoleRun run(probe, {}, CREATE_NEW_CONSOLE);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.Wait(), 1);
  // Without arguments the host turns to the service manager, which did not start this process. The
  // expected text is asked from the system, so the test does not depend on its language.
  EXPECT_EQ(probe.Events(), "returned: " + SystemErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + "\n");
}

// Closes a service-manager handle when it goes out of scope.
struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

DWORD ServiceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  // 0 is none of the service states, so a failed query never looks like the awaited state and
  // WaitForState just tries again.
  if (!::QueryServiceStatus(service, &status)) return 0;
  return status.dwCurrentState;
}

bool WaitForState(SC_HANDLE service, DWORD state) {
  for (int i = 0; i < kPatienceSteps; ++i, std::this_thread::sleep_for(kStep)) {
    if (ServiceState(service) == state) return true;
  }
  return false;
}

TEST(ServiceHostService, TheServiceManagerStartsAndStopsTheService) {
  std::random_device seed;
  // The random suffix keeps the name from meeting a service left by an interrupted run or made by
  // another run at the same time.
  const std::string name = "q9-probe-" + std::to_string(seed());
  Probe probe(name);
  ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(manager.h, nullptr) << ::GetLastError();
  const std::wstring wide_name = *win32::Widen(name);
  // Quoted because the path may contain spaces, at which the service manager could otherwise cut
  // the program name.
  const std::wstring command = L"\"" + probe.program().wstring() + L"\"";
  ScHandle service{::CreateServiceW(manager.h, wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_NE(service.h, nullptr) << ::GetLastError();
  // Declared after the service handle and so destroyed before it, because DeleteService needs the
  // handle open. As a destructor it also runs when an assertion leaves the test early.
  struct Deleter {
    SC_HANDLE service;
    ~Deleter() { ::DeleteService(service); }
  } deleter{service.h};

  ASSERT_TRUE(::StartServiceW(service.h, 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(probe.WaitForEvents("start\n")) << probe.Events();
  // The start callback and the state seen by the service manager are separate signals, and either
  // may come first, so both are awaited.
  ASSERT_TRUE(WaitForState(service.h, SERVICE_RUNNING)) << ServiceState(service.h);
  EXPECT_EQ(probe.Events(), "start\n");

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service.h, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
  EXPECT_TRUE(WaitForState(service.h, SERVICE_STOPPED)) << ServiceState(service.h);
  // The service can be reported as stopped before the host has returned and the probe has written
  // its last line, so that line needs a wait of its own.
  ASSERT_TRUE(probe.WaitForEvents("returned")) << probe.Events();
  EXPECT_EQ(probe.Events(), "start\nstop\nreturned\n");
}

// The failure actions of the service: restarts after a crash where none were set, an
// administrator's own kept.
std::vector<SC_ACTION> FailureActions(SC_HANDLE service, DWORD* reset_period) {
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  // The first call only asks for the size. The buffer is never smaller than the structure, so the
  // cast below stays inside it even if needed is still 0.
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(SERVICE_FAILURE_ACTIONSW)));
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), static_cast<DWORD>(buffer.size()),
                              &needed)) {
    return {};
  }
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  *reset_period = actions->dwResetPeriod;
  // The action array lies inside buffer, so it is copied out before the buffer goes. On a failed
  // query the result is empty and reset_period is left unchanged.
  return {actions->lpsaActions, actions->lpsaActions + actions->cActions};
}

TEST(ServiceHostService, ACrashedServiceIsRestartedUnlessAnAdministratorChoseOtherwise) {
  std::random_device seed;
  const std::string name = "q9-failure-" + std::to_string(seed());
  ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(manager.h, nullptr) << ::GetLastError();
  const std::wstring wide_name = *win32::Widen(name);
  // This service is never started, so the program path only has to fill the field; just the stored
  // settings matter.
  ScHandle service{::CreateServiceW(manager.h, wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    L"C:\\windows\\system32\\cmd.exe", nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_NE(service.h, nullptr) << ::GetLastError();
  struct Deleter {
    SC_HANDLE service;
    ~Deleter() { ::DeleteService(service); }
  } deleter{service.h};

  DWORD needed = 0;
  // Asking with no buffer fails on a real Windows too, for lack of space, so the error code has to
  // tell that apart from an unsupported setting.
  if (!::QueryServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed) &&
      ::GetLastError() == ERROR_INVALID_LEVEL) {
    GTEST_SKIP() << "this service manager keeps no failure actions (Wine's): only a real Windows shows them";
  }
  Error ensured = EnsureRestartAfterFailure(name);
  ASSERT_FALSE(ensured) << ensured.message();
  DWORD reset = 0;
  std::vector<SC_ACTION> actions = FailureActions(service.h, &reset);
  ASSERT_EQ(actions.size(), 3U);
  // 86400 seconds, one day. Delays are in milliseconds instead: 60000 is one minute for the first
  // restart, 300000 five minutes for the third.
  EXPECT_EQ(reset, 24U * 60 * 60);
  for (const SC_ACTION& a : actions) EXPECT_EQ(a.Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions[0].Delay, 60U * 1000);
  EXPECT_EQ(actions[2].Delay, 5U * 60 * 1000);

  // One action that does nothing is still a choice: its count is 1, unlike a service with no
  // actions set.
  SC_ACTION own[] = {{SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW chosen{};
  chosen.dwResetPeriod = 3600;
  chosen.cActions = 1;
  chosen.lpsaActions = own;
  ASSERT_TRUE(::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &chosen)) << ::GetLastError();
  // Must succeed without writing: the single action and the 3600 seconds are read back unchanged
  // below.
  ASSERT_FALSE(EnsureRestartAfterFailure(name));
  actions = FailureActions(service.h, &reset);
  ASSERT_EQ(actions.size(), 1U);
  EXPECT_EQ(actions[0].Type, SC_ACTION_NONE);
  EXPECT_EQ(reset, 3600U);
}

TEST(ServiceHostService, NoSuchServiceIsAnErrorThatNamesIt) {
  // No service of this name is created, so the call has to fail, and its message must tell which
  // service was meant.
  Error err = EnsureRestartAfterFailure("q9-no-such-service");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("q9-no-such-service"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace q9::platform
