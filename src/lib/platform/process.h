// Starting other programs.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

// Starts `program` with `args` in a new session (its own process group), detached from this
// process: it is not waited for and outlives the agent. Only a failure to start is reported.
// `program` must be an absolute path: a bare or relative name is refused, never looked up. The
// program inherits nothing open of the agent's but its standard input, output and error (which
// are the null device on Linux).
Error StartDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// Starts `program` with `args` as StartDetachedProcess does (absolute path, own process group,
// nothing of the agent's inherited) and waits for it to end: its exit status, or nothing when
// `stop` was requested first, after which the program goes on alone. An error means it did not
// start.
Result<std::optional<int>> RunUntilExit(const std::string& program, const std::vector<std::string>& args,
                                        const std::stop_token& stop);

// How an installer package of this platform is started.
struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
  // Whether the agent waits for the installer and judges its exit status: Windows Installer
  // refuses or fails while the agent still runs, and says so only by its status. dpkg, which
  // stops the agent it replaces, is started and left alone.
  bool reports_status = false;
};

// The package file name extension of this platform, without the dot ("deb" here, "msi" on
// Windows).
std::string InstallerExtension();

// The command that installs the package at `path` silently: "/usr/bin/dpkg -i <path>" here
// ("msiexec.exe" of the system folder on Windows, "/qn /norestart", with a verbose log into
// `log_file` when one is named). The program is a platform setting: $Q9_INSTALLER_PROGRAM
// replaces it when set (tests put a recorder in its place; an absolute path, as for any program
// the agent starts; on Windows only outside the service). A service of systemd ($INVOCATION_ID
// set) starts it through "/usr/bin/systemd-run", so that it outlives the service it replaces and
// its sandbox.
InstallerCommand InstallerCommandFor(const std::string& path, const std::string& log_file = {});

// Keeps an open socket or file of the agent's from every program it starts (close-on-exec on
// Linux, not inheritable on Windows): for handles a library opened without saying so.
Error KeepFromChildren(intptr_t native_handle);

// This process's identifier.
int64_t CurrentProcessId();

// Whether a process with identifier `pid` exists (it may belong to anyone).
bool ProcessExists(int64_t pid);

// Ends this process at once with `status`: no exit handlers, no static destructors, and threads
// still running are not waited for. On Windows the process is terminated rather than exited, so
// that no library's unload code runs after the threads it served were cut off mid-call.
[[noreturn]] void EndProcess(int status);

}  // namespace q9::platform
