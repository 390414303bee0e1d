/*
 * Sends text to standard error until InitStdErrFile has opened a file, and to that file
 * afterwards. InitStdErrFile stores the file, writes a dated start line through WriteStderrFile,
 * and then redirects the process's standard error to it. One mutex guards the file and each write.
 */
#include "logger/stderr_file.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/local_time.h"

namespace q9::logger {

namespace {
std::mutex g_stderr_mutex;
std::optional<platform::File> g_file;

// Local time in Go's default long form, less the monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST".
std::string LongLocalTime() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  platform::LocalTime local = platform::LocalTimeAt(secs);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.calendar);
  // Padding to nine digits keeps leading zeros: 50000000 ns gives "050000000", then "05". A whole
  // second leaves nothing, and the point is dropped too.
  std::string frac = fmt::format("{:09d}", nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  int32_t offset_minutes = local.offset_seconds / 60;
  // The sign is written separately and the parts use absolute values: -12600 seconds is -210
  // minutes, giving "-0330".
  std::string zone = fmt::format("{}{:02d}{:02d}", offset_minutes < 0 ? '-' : '+', std::abs(offset_minutes) / 60,
                                 std::abs(offset_minutes) % 60);
  if (!local.zone.empty()) zone += " " + local.zone;
  return std::string(date) + (frac.empty() ? "" : "." + frac) + " " + zone;
}
}  // namespace

void WriteStderrFile(std::string_view text) {
  std::lock_guard guard(g_stderr_mutex);
  std::string out = std::string(text) + "\r\n";
  if (g_file) {
    (void)g_file->WriteAll(out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
}

Error InitStdErrFile(const std::string& path) {
  // A link in its place is refused: crash output must not be appended to a file it names.
  Result<platform::File> f = platform::OpenFile(
      path, platform::kWrite | platform::kCreate | platform::kAppend | platform::kNoFollow, 0644);
  if (!f.ok()) return f.error();
  {
    // The lock must end with this block, because WriteStderrFile takes the same non-recursive
    // mutex and would deadlock.
    std::lock_guard guard(g_stderr_mutex);
    g_file = std::move(f).value();
  }
  WriteStderrFile("\n\nInit at " + LongLocalTime() + "\n");
  std::lock_guard guard(g_stderr_mutex);
  return g_file->BecomeStandardError();
}

}  // namespace q9::logger
