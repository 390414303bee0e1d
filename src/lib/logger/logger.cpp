/*
 * Keeps all loggers in one process-wide registry and writes their lines as key=value text.
 * NewWithPath creates a logger; ResetLogPathAndLogLevel, MuteAll and ReloadLevelsIfChanged push
 * settings to the existing ones, and later ones pick them up at creation. Write formats into the
 * logger's own buffer, then passes the line to the observer and to a file or stdout. Where both
 * locks are held, the registry mutex comes before a logger's mutex_, and Write releases the first
 * before it takes the second.
 */
#include "logger/logger.h"

#include <chrono>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/go_format.h"
#include "logger/error_report.h"
#include "platform/file.h"
#include "platform/local_time.h"

namespace q9::logger {

namespace {

struct Registry {
  std::mutex mutex;
  std::deque<CLogger> loggers;  // creation order; a deque keeps references stable
  // Set by ResetLogPathAndLogLevel or MuteAll; from then on NewWithPath applies the registry's
  // settings to each new logger.
  bool configured = false;
  std::string log_path;
  std::string levels_path;
  std::optional<std::string> levels_text;  // the levels file as last read; none: unreadable
  std::map<std::string, int> levels;
  bool muted = false;
  std::function<void(std::string_view)> observer;
};

// Lets Write skip the registry mutex while no observer is set.
std::atomic<bool> g_has_observer{false};

// Built on first use, so that global loggers can register during static initialization, whatever
// the order of the source files.
Registry& TheRegistry() {
  static auto* registry = new Registry();  // lives for ever: loggers are used until exit
  return *registry;
}

// Local time in RFC 3339 with whole seconds and a numeric offset, cached per second.
std::string_view NowText() {
  // The returned view points into this thread's buffer, which a later call on the same thread may
  // overwrite.
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    platform::LocalTime local = platform::LocalTimeAt(now);
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local.calendar);
    long offset_minutes = local.offset_seconds / 60;
    // The sign is taken before the value is made positive: -12600 s gives -210 minutes, then '-',
    // 210 / 60 = 3 and 210 % 60 = 30, hence "-03:30".
    char sign = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", sign, offset_minutes / 60, offset_minutes % 60);
    cached_second = now;
  }
  return text;
}

// An empty value needs no quotes and is written as nothing after the '='.
bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!bare) return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view value) {
  if (!NeedsQuoting(value)) {
    out.append(value);
    return;
  }
  out += '"';
  AppendQuotedBody(out, value);
  out += '"';
}

void ApplyConfigLocked(Registry& r, CLogger& logger);

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // A negative level becomes a huge size_t, so this one comparison covers both ends of the range.
  auto i = static_cast<size_t>(level);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

void AppendLine(std::string& out, std::string_view time, Level level, std::string_view msg, std::string_view func,
                std::string_view file, int line) {
  out += "time=";
  AppendValue(out, time);
  out += " level=";
  AppendValue(out, LevelName(level));
  if (!msg.empty()) {
    out += " msg=";
    AppendValue(out, msg);
  }
  out += " func=";
  AppendValue(out, func);
  out += " file=";
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, ":%d", line);
  std::string file_line;
  file_line.reserve(file.size() + static_cast<size_t>(n));
  file_line.append(file).append(buf, static_cast<size_t>(n));
  // The ':' before the line number is not a bare character, so this value is always quoted.
  AppendValue(out, file_line);
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg, std::string_view func,
                       std::string_view file, int line) {
  std::string out;
  AppendLine(out, time, level, msg, func, file, line);
  return out;
}

CLogger::CLogger(std::string component, std::string path) : component_(std::move(component)), path_(std::move(path)) {}

std::string CLogger::path() const {
  std::lock_guard guard(mutex_);
  return path_;
}

void CLogger::Write(Level level, std::string_view func, std::string_view file, int line, std::string_view msg) {
  // The error hook sees every level but trace.
  if (level != Level::Trace && static_cast<int>(level) <= static_cast<int>(Level::Error)) NotifyErrorFired();
  // The observer is copied so that the registry mutex is free again before mutex_ is taken. A call
  // that already has its copy may still run the old observer after SetObserver returns.
  std::function<void(std::string_view)> observer;
  if (g_has_observer.load(std::memory_order_acquire)) {
    Registry& r = TheRegistry();
    std::lock_guard guard(r.mutex);
    observer = r.observer;
  }
  std::lock_guard guard(mutex_);
  line_.clear();
  AppendLine(line_, NowText(), level, msg, func, file, line);
  // Runs under mutex_ with a view of line_, without the newline. The observer must not log through
  // this same logger, and must copy the text if it wants to keep it.
  if (observer) observer(line_);
  line_ += '\n';
  // No file is attached, so the line goes to stdout and is flushed at once.
  if (writer_ == nullptr) {
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    std::fflush(stdout);
    return;
  }
  crlf_.Run(line_, [this](std::string_view piece) { (void)writer_->Write(piece); });
}

// Swaps path and writer together under mutex_, so Write never sees one without the other. The
// logger keeps only a pointer to the writer; an empty path means stdout.
void Attach(CLogger& logger, const std::string& path) {
  std::lock_guard guard(logger.mutex_);
  logger.path_ = path;
  logger.writer_ = path.empty() ? nullptr : &WriterFor(path);
}

namespace {
// The caller holds r.mutex. Muting comes first and leaves the output alone; otherwise a component
// without an entry gets kDefaultLevel, and a path the logger already holds wins over r.log_path.
void ApplyConfigLocked(Registry& r, CLogger& logger) {
  if (r.muted) {
    logger.set_level(kMutedLevel);
    return;
  }
  auto it = r.levels.find(logger.component());
  logger.set_level(it == r.levels.end() ? kDefaultLevel : it->second);
  std::string path = logger.path();
  if (path.empty()) path = r.log_path;
  Attach(logger, path);
}

std::optional<std::string> ReadLevelsText(const std::string& levels_path) {
  Result<platform::File> f = platform::OpenFile(levels_path, platform::kRead, 0);
  if (!f.ok()) return std::nullopt;
  Result<std::string> content = f->ReadAll();
  if (!content.ok()) return std::nullopt;
  return std::move(*content);
}

// Reads one name=number pair per line: "lib_ipc=5" sets lib_ipc to 5, while "a=b=5" is skipped for
// its second '='. Names are not trimmed, and the last of several entries for a name wins.
std::map<std::string, int> ParseLevels(const std::optional<std::string>& text) {
  std::map<std::string, int> levels;
  if (!text) return levels;
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.find('=', eq + 1) == std::string_view::npos) {
      std::string_view number = line.substr(eq + 1);
      std::string digits(number);
      size_t used = 0;
      bool parsed = false;
      long long value = 0;
      try {
        value = std::stoll(digits, &used, 10);
        // std::stoll skips leading blanks and stops at the first non-digit, so both are checked
        // here: " 5" and "5x" are rejected. Empty or too large numbers throw and skip the line as
        // well.
        parsed = used == digits.size() && !digits.empty() && digits[0] != ' ' && digits[0] != '\t';
      } catch (...) {
        parsed = false;
      }
      if (parsed) levels[std::string(line.substr(0, eq))] = static_cast<int>(value);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return levels;
}
}  // namespace

CLogger& NewWithPath(std::string component, std::string path) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.mutex);
  CLogger& logger = r.loggers.emplace_back(std::move(component), std::move(path));
  if (r.configured) {
    ApplyConfigLocked(r, logger);
  } else if (!logger.path().empty()) {
    Attach(logger, logger.path());
  }
  return logger;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_path) {
  std::optional<std::string> text = ReadLevelsText(levels_path);
  Registry& r = TheRegistry();
  std::lock_guard guard(r.mutex);
  r.configured = true;
  r.log_path = log_path;
  r.levels_path = levels_path;
  r.levels = ParseLevels(text);
  r.levels_text = std::move(text);
  for (CLogger& logger : r.loggers) ApplyConfigLocked(r, logger);
}

// Nothing here clears muted again, so a later ResetLogPathAndLogLevel leaves the loggers muted.
// Setting configured makes loggers created afterwards start muted too.
void MuteAll() {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.mutex);
  r.muted = true;
  r.configured = true;
  for (CLogger& logger : r.loggers) logger.set_level(kMutedLevel);
}

bool ReloadLevelsIfChanged() {
  Registry& r = TheRegistry();
  std::string path;
  {
    std::lock_guard guard(r.mutex);
    if (!r.configured || r.muted || r.levels_path.empty()) return false;
    path = r.levels_path;
  }
  // Read without the registry mutex, so that a slow disk does not hold up threads that need it.
  std::optional<std::string> text = ReadLevelsText(path);
  std::lock_guard guard(r.mutex);
  // Compares the whole text, so any edit counts as a change. A file that becomes unreadable does
  // too: the map is then empty and every logger returns to kDefaultLevel.
  if (text == r.levels_text) return false;
  r.levels = ParseLevels(text);
  r.levels_text = std::move(text);
  for (CLogger& logger : r.loggers) {
    auto it = r.levels.find(logger.component());
    logger.set_level(it == r.levels.end() ? kDefaultLevel : it->second);
  }
  return true;
}

void SetObserver(std::function<void(std::string_view line)> observer) {
  Registry& r = TheRegistry();
  std::lock_guard guard(r.mutex);
  r.observer = std::move(observer);
  // Stored after the observer itself; an empty function turns the flag off again.
  g_has_observer.store(static_cast<bool>(r.observer), std::memory_order_release);
}

}  // namespace q9::logger
