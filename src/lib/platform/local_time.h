// The machine's local time zone: the calendar reading, the offset from UTC and the zone's short
// name in force at one instant.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace q9::platform {

struct LocalTime {
  std::tm calendar{};          // the local calendar reading (tm_isdst set)
  int32_t offset_seconds = 0;  // local minus UTC, east positive
  std::string zone;            // short name ("CET", "PST"); empty when the system names none
};

// The local reading of `secs` (seconds since the epoch). Thread-safe. A time the system cannot
// convert reads as UTC with offset 0.
LocalTime LocalTimeAt(std::time_t secs);

}  // namespace q9::platform
