/*
 * Converts a ZonedTime to text and back by plain calendar arithmetic. Formatting shifts the UTC
 * instant by the offset and splits it into date and time of day; parsing walks the text once with
 * a shared position, collects the local fields, checks their ranges and subtracts the offset
 * again. The digit and separator helpers advance the position only on success, and text left over
 * at the end fails the parse.
 */
#include "db/log_time.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/go_format.h"

namespace q9::db {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Reads exactly `width` decimal digits at `pos`.
bool ReadDigits(std::string_view text, size_t& pos, size_t width, int64_t& out) {
  if (pos + width > text.size()) return false;
  int64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatLogTime(const ZonedTime& t) {
  // The offset goes in first so that the date rolls over with local time: 20:00 UTC at +08:00
  // prints as 04:00 of the next day.
  auto local = t.time + seconds(t.offset_seconds);
  // Rounds down, not toward zero, so an instant before 1970 still gets its own midnight and a time
  // of day that is not negative.
  auto day = std::chrono::floor<days>(local);
  std::chrono::year_month_day ymd{day};
  nanoseconds in_day = local - day;
  int64_t total_ns = in_day.count();
  int64_t secs = total_ns / 1'000'000'000;
  int64_t frac = total_ns % 1'000'000'000;

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (frac != 0) {
    // Leading zeros keep the place value: 50000000 ns becomes 050000000 and is then trimmed to
    // .05.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  int32_t offset_minutes = t.offset_seconds / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  // The sign is taken off before the split, so -330 minutes gives 05:30 after the minus and not
  // two negative parts.
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  out += fmt::format("{}{:02}:{:02}", sign, offset_minutes / 60, offset_minutes % 60);
  return out;
}

Result<ZonedTime> ParseLogTime(std::string_view text) {
  auto fail = [&] { return Errorf("parsing time {}: cannot parse as a timestamp", Quote(text)); };
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day)) {
    return fail();
  }
  if (pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return fail();
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return fail();
  }
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which cuts the fraction to nanoseconds and
      // keeps it from overflowing.
      if (digits < 9) frac = frac * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return fail();
    // Scales a short fraction up to nanoseconds: .5 is read as 5 and multiplied by ten eight
    // times, giving 500000000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
  }
  if (pos < text.size() && text[pos] == ' ') ++pos;
  int32_t offset = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int64_t oh = 0, om = 0;
      if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om)) return fail();
      if (oh > 23 || om > 59) return fail();
      offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
    } else {
      return fail();
    }
  }
  if (pos != text.size()) return fail();

  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(year)),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 02-30 is refused here although its digits were
  // read.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second) +
               nanoseconds(frac);
  ZonedTime out;
  out.time = local - seconds(offset);
  out.offset_seconds = offset;
  return out;
}

}  // namespace q9::db
