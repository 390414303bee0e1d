/*
 * Turns second counts into display text and reads the system clock, keeping no state between
 * calls.
 */
#include "cli/time_text.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "platform/local_time.h"

namespace q9::cli {

std::string LocalTimeText(int64_t secs) {
  if (secs <= 0) return "never";
  platform::LocalTime local = platform::LocalTimeAt(static_cast<std::time_t>(secs));
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local.calendar);
  // The sign is taken off before splitting, as both parts would carry it: -12600 seconds become
  // 210 minutes, printed as -03:30.
  int32_t offset = local.offset_seconds / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{} {}{:02}:{:02}", std::string_view(text, n), sign, offset / 60, offset % 60);
}

std::string AgoText(int64_t then, int64_t now) {
  int64_t d = now > then ? now - then : 0;
  // Each larger unit starts at two of it: 119 stays "119 s ago", 120 becomes "2 min ago".
  if (d < 120) return fmt::format("{} s ago", d);
  if (d < 7200) return fmt::format("{} min ago", d / 60);
  if (d < 172800) return fmt::format("{} h ago", d / 3600);
  return fmt::format("{} d ago", d / 86400);
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace q9::cli
