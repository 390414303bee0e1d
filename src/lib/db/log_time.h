// The text form of the activity store's `log_time` column: a point in time with its UTC offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::db {

// A point in time together with the UTC offset it was observed in, so that it is written back
// exactly as it was read (the offset is part of the stored text).
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> time{};  // the instant, UTC based
  int32_t offset_seconds = 0;                              // east of UTC, e.g. +08:00 = 28800

  bool operator==(const ZonedTime&) const = default;
};

// "2024-05-01 10:20:30.5+08:00": date, one blank, time of day, a point and the fraction of the
// second with trailing zeros dropped (no point when it is zero), then the offset as ±hh:mm.
// The date and time are the local ones of the offset.
std::string FormatLogTime(const ZonedTime& t);

// Reads what FormatLogTime writes. Also accepted: "T" in place of the blank, a blank before the
// offset, "Z" for UTC, and no offset at all (UTC).
Result<ZonedTime> ParseLogTime(std::string_view text);

}  // namespace q9::db
