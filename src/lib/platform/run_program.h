// Running a program to completion with an argument vector (never through a shell) and
// collecting its output.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace q9::platform {

struct RunOptions {
  std::string input;                         // written to the program's standard input, then closed
  std::chrono::milliseconds timeout{60000};  // the program is killed when it runs longer
};

struct RunOutput {
  int exit_status = 0;     // the exit code; 128 + the signal number when a signal ended it
  bool timed_out = false;  // killed because it exceeded the time limit
  std::string output;      // standard output and standard error together (the first MiB)
};

// Runs argv[0] with the arguments argv[1..] and waits for it. A program name without a slash is
// looked up in the fixed system folders /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin,
// /sbin and /bin, not in the caller's PATH. The program gets only PATH (those folders) and
// LC_ALL=C in its environment, and none of the caller's open files. An error means the program
// did not run (not found, could not start) or its output could not be read; a non-zero exit is
// a value.
Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace q9::platform
