#include "platform/service_host.h"

#include <windows.h>
// After windows.h, whose types it needs.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/wide.h"

namespace q9::platform {
namespace {

// The switch that runs the agent in the console instead of under the service manager.
constexpr std::wstring_view kConsoleSwitch = L"--console";
// How long the service manager is told to wait for each step of a stop: the agent's stop takes
// at most about 5 s.
constexpr DWORD kStopWaitHintMs = 10000;
constexpr DWORD kStartWaitHintMs = 3000;
// How often a stop still in progress tells the service manager so (well inside the wait hint).
constexpr DWORD kStopCheckpointMs = 1000;

// A manual-reset event: set once, seen by every later wait.
Result<win32::Handle> NewEvent() {
  HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return win32::WinError(::GetLastError());
  return win32::Handle(h);
}

// The arguments after the program name, as CommandLineToArgvW reads the process's command line.
Result<std::vector<std::wstring>> CommandLineArguments() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return win32::WinError(::GetLastError());
  std::vector<std::wstring> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ::LocalFree(argv);
  return args;
}

// What one run of the host shares with the callbacks the system calls: the service main
// function and the console handler take no context, so it is reached through `current`. It is
// never freed: a console event arriving after the host returned still finds its events.
struct HostRun {
  const ServiceIdentity* identity = nullptr;
  const std::function<void()>* start = nullptr;
  const std::function<void()>* stop = nullptr;
  win32::Handle stop_requested;  // set by the control or console handler
  win32::Handle stopped;         // set once `stop` has returned
  Error failure;                 // why the service main function could not run the service
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  DWORD checkpoint = 0;
};
HostRun* current = nullptr;
// Set before the dispatcher connects to the service manager; never cleared.
std::atomic<bool> under_service_manager{false};

// Called on the service main thread only.
void Report(HostRun& run, DWORD state, DWORD wait_hint_ms) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++run.checkpoint : 0;
  status.dwWaitHint = pending ? wait_hint_ms : 0;
  ::SetServiceStatus(run.status_handle, &status);
}

// Runs on the dispatcher's thread, which must stay responsive: it only passes the request on.
DWORD WINAPI ControlHandler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  auto* run = static_cast<HostRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(run->stop_requested.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD /*argc*/, LPWSTR* /*argv*/) {
  HostRun& run = *current;
  Result<std::wstring> name = win32::Widen(run.identity->name);
  if (!name.ok()) {
    run.failure = name.error();
    return;
  }
  run.status_handle = ::RegisterServiceCtrlHandlerExW(name->c_str(), ControlHandler, &run);
  if (run.status_handle == nullptr) {
    run.failure = win32::WinError(::GetLastError());
    return;
  }
  Report(run, SERVICE_START_PENDING, kStartWaitHintMs);
  (*run.start)();
  Report(run, SERVICE_RUNNING, 0);
  ::WaitForSingleObject(run.stop_requested.get(), INFINITE);

  Report(run, SERVICE_STOP_PENDING, kStopWaitHintMs);
  std::thread stopping([&run] {
    (*run.stop)();
    ::SetEvent(run.stopped.get());
  });
  while (::WaitForSingleObject(run.stopped.get(), kStopCheckpointMs) == WAIT_TIMEOUT) {
    Report(run, SERVICE_STOP_PENDING, kStopWaitHintMs);
  }
  stopping.join();
  Report(run, SERVICE_STOPPED, 0);
}

Error RunUnderServiceManager(HostRun& run) {
  Result<std::wstring> name = win32::Widen(run.identity->name);
  if (!name.ok()) return name.error();
  SERVICE_TABLE_ENTRYW table[] = {{name->data(), ServiceMain}, {nullptr, nullptr}};
  under_service_manager = true;
  // Returns once the service has reported itself stopped.
  if (!::StartServiceCtrlDispatcherW(table)) return win32::WinError(::GetLastError());
  return std::move(run.failure);
}

// Runs on a thread of its own that the system starts for each console event.
BOOL WINAPI ConsoleHandler(DWORD event) {
  HostRun& run = *current;
  ::SetEvent(run.stop_requested.get());
  // The system ends the process as soon as the handler of these events returns: hold it until
  // the agent has stopped.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(run.stopped.get(), INFINITE);
  }
  return TRUE;
}

Error RunInConsole(HostRun& run) {
  if (!::SetConsoleCtrlHandler(ConsoleHandler, TRUE)) return win32::WinError(::GetLastError());
  (*run.start)();
  ::WaitForSingleObject(run.stop_requested.get(), INFINITE);
  (*run.stop)();
  ::SetEvent(run.stopped.get());
  return {};
}

}  // namespace

// Without arguments the process is a service of the service manager; "--console" runs it in the
// console until Ctrl-C, Ctrl-Break or the console is closed. Any other argument is refused, so
// that a mistyped switch does not start the service dispatcher.
Error RunServiceHost(const ServiceIdentity& identity, const std::function<void()>& start,
                     const std::function<void()>& stop) {
  Result<std::vector<std::wstring>> args = CommandLineArguments();
  if (!args.ok()) return Errorf("read the command line: {}", args.error());
  bool console = false;
  for (const std::wstring& arg : *args) {
    if (arg != kConsoleSwitch) {
      return Errorf("unknown argument '{}' (the only one is {})", win32::Narrow(arg), win32::Narrow(kConsoleSwitch));
    }
    console = true;
  }

  Result<win32::Handle> stop_requested = NewEvent();
  if (!stop_requested.ok()) return stop_requested.error();
  Result<win32::Handle> stopped = NewEvent();
  if (!stopped.ok()) return stopped.error();
  auto* run = new HostRun;  // lives as long as the process (see HostRun)
  run->identity = &identity;
  run->start = &start;
  run->stop = &stop;
  run->stop_requested = std::move(*stop_requested);
  run->stopped = std::move(*stopped);
  current = run;
  return console ? RunInConsole(*run) : RunUnderServiceManager(*run);
}

bool RunByServiceManager() { return under_service_manager; }

Error EnsureRestartAfterFailure(const std::string& service_name) {
  Result<std::wstring> name = win32::Widen(service_name);
  if (!name.ok()) return name.error();
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Errorf("OpenSCManager: {}", win32::WinError(::GetLastError()));
  SC_HANDLE service = ::OpenServiceW(manager, name->c_str(), SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START);
  // (SERVICE_START: the system asks for it where failure actions restart the service.)
  const DWORD open_error = ::GetLastError();
  ::CloseServiceHandle(manager);
  if (service == nullptr) return Errorf("OpenService {}: {}", service_name, win32::WinError(open_error));

  Error result;
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(SERVICE_FAILURE_ACTIONSW)));
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                              static_cast<DWORD>(buffer.size()), &needed)) {
    result = Errorf("QueryServiceConfig2 {}: {}", service_name, win32::WinError(::GetLastError()));
  } else if (reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data())->cActions == 0) {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 60 * 1000}, {SC_ACTION_RESTART, 60 * 1000},
                           {SC_ACTION_RESTART, 5 * 60 * 1000}};
    SERVICE_FAILURE_ACTIONSW wanted{};
    wanted.dwResetPeriod = 24 * 60 * 60;
    wanted.cActions = static_cast<DWORD>(std::size(actions));
    wanted.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &wanted)) {
      result = Errorf("ChangeServiceConfig2 {}: {}", service_name, win32::WinError(::GetLastError()));
    }
  }
  ::CloseServiceHandle(service);
  return result;
}

}  // namespace q9::platform
