// When to send the tails of the log files: after an error, at most once a day.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace q9::logger {

using SystemTime = std::chrono::system_clock::time_point;

// Remembers the first error since the last report (called for every error-level line).
void NotifyErrorFired(SystemTime now = std::chrono::system_clock::now());
// True once the first error is 10 s old and no report went out in the last 24 hours.
bool NeedReport(SystemTime now = std::chrono::system_clock::now());
void SetLastErrorSent(SystemTime when);
// Forgets all bookkeeping (tests).
void ResetReportState();

// The last 50 lines of each known log file in `folder`, by file name.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder);

}  // namespace q9::logger
