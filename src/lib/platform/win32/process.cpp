#include "platform/process.h"

#include "platform/registry.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"

namespace q9::platform {

Error StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  Result<std::string> line = win32::BuildCommandLine(program, args);
  if (!line.ok()) return Errorf("start '{}': {}", program, line.error());
  Result<std::wstring> wide = win32::Widen(*line);
  if (!wide.ok()) return Errorf("start '{}': {}", program, wide.error());
  // No application name: CreateProcessW takes the program from the command line, where it is
  // quoted, and looks a bare name up in the search path (with ".exe" added).
  // A process group of its own and a console of its own without a window: neither a Ctrl-C nor
  // the closing of the agent's console (when it runs in one) reaches the program, and a console
  // program still has working standard handles. No handle of the agent is inherited.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, wide->data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
    return Errorf("start '{}': {}", program, win32::WinError(::GetLastError()));
  }
  // Not waited for: the program outlives the agent.
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

std::string InstallerExtension() { return "msi"; }

InstallerCommand InstallerCommandFor(const std::string& path) {
  // $Q9_INSTALLER_PROGRAM replaces the Windows Installer (tests put a recorder in its place).
  std::optional<std::string> program = GetEnv("Q9_INSTALLER_PROGRAM");
  return InstallerCommand{program && !program->empty() ? *program : "msiexec", {"/i", path, "/qn"}};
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
