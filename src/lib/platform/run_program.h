// Running a program to completion with an argument vector (never through a shell) and
// collecting its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace q9::platform {

class File;

struct RunOptions {
  std::string input;                         // written to the program's standard input, then closed
  std::chrono::milliseconds timeout{60000};  // the program is killed when it runs longer
  // When set, the program's standard output goes into this open file instead of `output`
  // (standard error is still collected there).
  const File* standard_output = nullptr;
};

struct RunOutput {
  int exit_status = 0;     // the exit code; 128 + the signal number when a signal ended it
  bool timed_out = false;  // killed because it exceeded the time limit
  std::string output;      // standard output and standard error together (the first MiB)
};

// Runs argv[0] with the arguments argv[1..] and waits for it. argv[0] must be an absolute path:
// a bare name is refused rather than looked up, so that no search path or working folder decides
// which program runs as the agent. The program gets only PATH (the fixed system folders
// /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin) and LC_ALL=C in its
// environment, and no open file of the caller beyond its standard input, output and error. An
// error means the program did not run (refused, not found, could not start) or its output could
// not be read; a non-zero exit is a value.
Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace q9::platform
