#include "platform/process.h"

#include <filesystem>

#include "platform/registry.h"
#include "platform/service_host.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

// Starts the program; the caller owns both handles of `info`.
Error StartProcess(const std::string& program, const std::vector<std::string>& args, PROCESS_INFORMATION& info) {
  Result<std::wstring> application = win32::Widen(program);
  if (!application.ok()) return Errorf("start '{}': {}", program, application.error());
  // A bare name would be looked up in the agent's own folder, the working folder and the search
  // path, any of which may hold a program of that name: only a full path is started.
  if (!std::filesystem::path(*application).is_absolute()) {
    return Errorf("start '{}': the program is not an absolute path", program);
  }
  Result<std::string> line = win32::BuildCommandLine(program, args);
  if (!line.ok()) return Errorf("start '{}': {}", program, line.error());
  Result<std::wstring> wide = win32::Widen(*line);
  if (!wide.ok()) return Errorf("start '{}': {}", program, wide.error());
  // The application name is the program itself, so that CreateProcessW searches nothing; the
  // command line repeats it, quoted, as the program's argv[0].
  // A process group of its own and a console of its own without a window: neither a Ctrl-C nor
  // the closing of the agent's console (when it runs in one) reaches the program, and a console
  // program still has working standard handles. No handle of the agent is inherited.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!::CreateProcessW(application->c_str(), wide->data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return Errorf("start '{}': {}", program, win32::WinError(::GetLastError()));
  }
  return {};
}

}  // namespace

Error StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  PROCESS_INFORMATION info{};
  TRY(StartProcess(program, args, info));
  // Not waited for: the program outlives the agent.
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

Result<std::optional<int>> RunUntilExit(const std::string& program, const std::vector<std::string>& args,
                                        const std::stop_token& stop) {
  PROCESS_INFORMATION info{};
  TRY(StartProcess(program, args, info));
  ::CloseHandle(info.hThread);
  win32::Handle process(info.hProcess);
  // Looked at every 100 ms, so that a stop of the service (Windows Installer stops the agent it
  // replaces) ends the wait at once; the program goes on alone.
  for (;;) {
    const DWORD waited = ::WaitForSingleObject(process.get(), 100);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) return Errorf("wait for '{}': {}", program, win32::WinError(::GetLastError()));
    if (stop.stop_requested()) return std::optional<int>();
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return Errorf("exit status of '{}': {}", program, win32::WinError(::GetLastError()));
  }
  return std::optional<int>(static_cast<int>(code));
}

std::string InstallerExtension() { return "msi"; }

InstallerCommand InstallerCommandFor(const std::string& path, const std::string& log_file) {
  // Silent, and never a restart of the PC: without "/norestart" a quiet install that finds a file
  // in use reboots the machine. The verbose log lands where the administrator's collection finds it.
  std::vector<std::string> args = {"/i", path, "/qn", "/norestart"};
  if (!log_file.empty()) {
    args.emplace_back("/l*v");
    args.push_back(log_file);
  }
  // $Q9_INSTALLER_PROGRAM replaces the Windows Installer in tests and development runs (a
  // recorder in its place); the service always starts the system's own.
  if (!RunByServiceManager()) {
    std::optional<std::string> program = GetEnv("Q9_INSTALLER_PROGRAM");
    if (program && !program->empty()) return InstallerCommand{*program, std::move(args), true};
  }
  // The Windows Installer of the system folder (System32 for a 64-bit process).
  std::wstring folder(MAX_PATH, L'\0');
  UINT n = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  if (n > folder.size()) {
    folder.assign(n, L'\0');
    n = ::GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
  }
  // Without the system folder the bare name stays, which StartDetachedProcess refuses plainly.
  std::string msiexec = "msiexec";
  if (n > 0 && n < folder.size()) msiexec = win32::Narrow(std::wstring_view(folder.data(), n)) + "\\msiexec.exe";
  return InstallerCommand{msiexec, std::move(args), true};
}

Error KeepFromChildren(intptr_t native_handle) {
  // A SOCKET is a kernel handle too: SetHandleInformation clears its inheritance as any other's.
  HANDLE handle = reinterpret_cast<HANDLE>(native_handle);  // NOLINT(performance-no-int-to-ptr)
  if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) return win32::WinError(::GetLastError());
  return {};
}

int64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool ProcessExists(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, not ours to open
  DWORD code = 0;
  const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return running;
}

void EndProcess(int status) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  ::ExitProcess(static_cast<UINT>(status));  // not reached: terminating oneself does not return
}

}  // namespace q9::platform
