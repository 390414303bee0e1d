// The operator's commands of the agent's program (`velsq9ia-service <command>`): short-lived
// tools beside the running agent that read what it publishes and never disturb it; the only
// thing they change is the log-levels file, which the agent watches.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace q9::cli {

// Exit statuses of the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;        // the command could not do its work
inline constexpr int kExitUsage = 2;         // unknown command, option or value
inline constexpr int kExitNotRunning = 3;    // status: no agent process
inline constexpr int kExitNotConnected = 4;  // status: the agent runs but its link is down
inline constexpr int kExitNotAnswering = 5;  // status: the agent's process exists but shows no sign of life

// Whether `args` (without the program name) ask for a command rather than for the service,
// which takes no argument (or, on Windows, "--console").
bool IsCommand(const std::vector<std::string>& args);

// Runs the command in `args`; its answer goes to `out`, errors in plain words to `err`.
int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace q9::cli
