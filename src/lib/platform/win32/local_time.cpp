#include "platform/local_time.h"

#include <windows.h>

#include "platform/win32/wide.h"

namespace q9::platform {
namespace {

// Windows names zones in full ("W. Europe Standard Time"); the short form is the first letter of
// each word ("WEST"), or the whole name when it has one word ("UTC").
std::string ShortZoneName(const wchar_t* full) {
  std::string name = win32::Narrow(full);
  if (name.find(' ') == std::string::npos) return name;
  std::string initials;
  bool word_start = true;
  for (char c : name) {
    if (c == ' ') {
      word_start = true;
    } else if (word_start) {
      initials += c;
      word_start = false;
    }
  }
  return initials;
}

}  // namespace

LocalTime LocalTimeAt(std::time_t secs) {
  LocalTime out;
  __time64_t t = secs;
  if (_localtime64_s(&out.calendar, &t) != 0) {
    _gmtime64_s(&out.calendar, &t);
    out.zone = "UTC";
    return out;
  }
  // The local reading taken as if it were UTC, less the instant itself, is the offset.
  std::tm copy = out.calendar;
  __time64_t as_utc = _mkgmtime64(&copy);
  if (as_utc != -1) out.offset_seconds = static_cast<int32_t>(as_utc - t);
  TIME_ZONE_INFORMATION zone{};
  DWORD which = ::GetTimeZoneInformation(&zone);
  if (which != TIME_ZONE_ID_INVALID) {
    out.zone = ShortZoneName(out.calendar.tm_isdst > 0 ? zone.DaylightName : zone.StandardName);
  }
  return out;
}

}  // namespace q9::platform
