/*
 * Decides when an error report is due and gathers the log tails for it. The first error starts a
 * wait, NeedReport checks that wait and the daily limit, and SetLastErrorSent opens the next
 * round, all on two timestamps under one mutex.
 */
#include "logger/error_report.h"

#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/file.h"

namespace q9::logger {

namespace {
std::mutex g_report_mutex;
std::optional<SystemTime> g_first_error;
std::optional<SystemTime> g_last_report;

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

void NotifyErrorFired(SystemTime now) {
  std::lock_guard guard(g_report_mutex);
  if (!g_first_error) g_first_error = now;
}

// With a first error at 0 s this is false at 9 s and true from 10 s on. After a report at 20 s, an
// error one hour later has to wait until 24 h after that report.
bool NeedReport(SystemTime now) {
  using namespace std::chrono_literals;
  std::lock_guard guard(g_report_mutex);
  if (!g_first_error) return false;
  if (g_last_report && now - *g_last_report < 24h) return false;
  return now - *g_first_error >= 10s;
}

void SetLastErrorSent(SystemTime when) {
  std::lock_guard guard(g_report_mutex);
  g_last_report = when;
  // Without a new error NeedReport now stays false, however much time passes.
  g_first_error.reset();
}

void ResetReportState() {
  std::lock_guard guard(g_report_mutex);
  g_last_report.reset();
  g_first_error.reset();
}

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& folder) {
  static constexpr const char* kNames[] = {"install.log", "servicectrl.log", "stderr.txt", "service.log", "login.log"};
  constexpr size_t kTail = 50;
  std::map<std::string, std::vector<std::string>> result;
  for (const char* name : kNames) {
    Result<platform::File> f = platform::OpenFile((std::filesystem::path(folder) / name).string(), platform::kRead, 0);
    // A file that cannot be opened or read gets no entry; the others are still collected.
    if (!f.ok()) continue;
    Result<std::string> content = f->ReadAll();
    if (!content.ok()) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = *content;
    for (;;) {
      size_t nl = rest.find('\n');
      pieces.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // With 60 pieces first is 10, so pieces 10 to 59 stay. A final '\n' leaves an empty last
    // piece, which counts too.
    size_t first = pieces.size() > kTail ? pieces.size() - kTail : 0;
    std::vector<std::string> kept;
    kept.reserve(pieces.size() - first);
    for (size_t i = first; i < pieces.size(); ++i) {
      // A marked line keeps its place in the tail, but its text is replaced.
      if (pieces[i].find(">>> [deviceLog]") != std::string_view::npos) {
        kept.emplace_back("[deviceLog] (content)");
      } else {
        kept.emplace_back(TrimSpace(pieces[i]));
      }
    }
    result[name] = std::move(kept);
  }
  return result;
}

}  // namespace q9::logger
