// Component loggers: one named logger per component, all writing one rotating "service.log".
//
//   inline logger::CLogger& log = logger::NewWithPath("lib_db", "");   // in a package's log.h
//   LOG_INFO(log, "Service start with status '{}'", status);
//
// A line is `time=... level=... msg=... func=... file=...` with logfmt quoting, ended by CR LF.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/rotate_log_writer.h"
#include "logger/to_crlf.h"

namespace q9::logger {

enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };
inline constexpr int kDefaultLevel = 4;
// Below every level: a logger at it writes nothing.
inline constexpr int kMutedLevel = -1;

std::string_view LevelName(Level level);

class CLogger {
 public:
  CLogger(std::string component, std::string path);
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  [[nodiscard]] const std::string& component() const { return component_; }
  [[nodiscard]] std::string path() const;
  [[nodiscard]] int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
  [[nodiscard]] bool Enabled(Level level) const { return static_cast<int>(level) <= this->level(); }

  // Writes one finished message; `func` and `file` name the caller.
  void Write(Level level, std::string_view func, std::string_view file, int line, std::string_view msg);

 private:
  friend void ResetLogPathAndLogLevel(const std::string&, const std::string&);
  friend void Attach(CLogger&, const std::string&);
  const std::string component_;
  std::atomic<int> level_{kDefaultLevel};
  mutable std::mutex mutex_;  // serialises this logger's output and guards the fields below
  std::string path_;
  RotateLogWriter* writer_ = nullptr;  // null: standard output
  ToCRLF crlf_;
  std::string line_;
};

// Creates a logger at level 4 writing to standard output, and appends it to the process-wide
// list. Loggers created after start-up configuration get the configured path and level at once.
CLogger& NewWithPath(std::string component, std::string path);

// Applies the levels file and sends every logger without a path to `log_path`.
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_path);

// Silences every logger, present and future: for the short-lived commands of the agent's
// program, whose output is their answer and which must not write into the agent's log.
void MuteAll();

// Applies the levels file again when its content changed since it was last read (a missing file
// sets every logger back to the default level). Whether anything changed.
bool ReloadLevelsIfChanged();

// Formats one log line (without its line end) as it is written to the file.
std::string FormatLine(std::string_view time, Level level, std::string_view msg, std::string_view func,
                       std::string_view file, int line);
void AppendLine(std::string& out, std::string_view time, Level level, std::string_view msg,
                std::string_view func, std::string_view file, int line);

// Every line, as formatted, also goes to this observer (tests); empty to remove it.
void SetObserver(std::function<void(std::string_view line)> observer);

constexpr std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace q9::logger

#define Q9_LOG_AT(logger_ref, lvl, ...)                                                                  \
  do {                                                                                                   \
    auto& q9_log_ref_ = (logger_ref);                                                                    \
    if (q9_log_ref_.Enabled(lvl)) {                                                                      \
      static constexpr std::string_view q9_log_file_ = ::q9::logger::BaseName(__FILE__);                \
      q9_log_ref_.Write(lvl, __func__, q9_log_file_, __LINE__, ::fmt::format(__VA_ARGS__));              \
    }                                                                                                    \
  } while (0)

#define LOG_PANIC(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Panic, __VA_ARGS__)
#define LOG_FATAL(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Fatal, __VA_ARGS__)
#define LOG_ERROR(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Error, __VA_ARGS__)
#define LOG_WARNING(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Warning, __VA_ARGS__)
#define LOG_INFO(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Info, __VA_ARGS__)
#define LOG_DEBUG(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(log, ...) Q9_LOG_AT(log, ::q9::logger::Level::Trace, __VA_ARGS__)
