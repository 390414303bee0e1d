// Starting other programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace q9::platform {

// Starts `program` with `args` in a new session (its own process group), detached from this
// process: it is not waited for and outlives the agent. Only a failure to start is reported.
// A program without a path separator is looked up in the search path.
Error StartDetachedProcess(const std::string& program, const std::vector<std::string>& args);

// How an installer package of this platform is started.
struct InstallerCommand {
  std::string program;
  std::vector<std::string> args;
};

// The package file name extension of this platform, without the dot ("deb" here, "msi" on
// Windows).
std::string InstallerExtension();

// The command that installs the package at `path` silently: "dpkg -i <path>" here. The program
// is a platform setting: $Q9_INSTALLER_PROGRAM replaces "dpkg" when set (tests put a recorder in
// its place). A service of systemd ($INVOCATION_ID set) starts it through "systemd-run", so that
// it outlives the service it replaces and its sandbox.
InstallerCommand InstallerCommandFor(const std::string& path);

// This process's identifier.
int64_t CurrentProcessId();

// Whether a process with identifier `pid` exists (it may belong to anyone).
bool ProcessExists(int64_t pid);

// Ends this process at once with `status`: no exit handlers, no static destructors, and threads
// still running are not waited for. On Windows the process is terminated rather than exited, so
// that no library's unload code runs after the threads it served were cut off mid-call.
[[noreturn]] void EndProcess(int status);

}  // namespace q9::platform
