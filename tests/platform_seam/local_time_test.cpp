/*
 * Checks LocalTimeAt in whatever zone the machine has: the calendar fields, read back as if they
 * were UTC, must differ from the instant by exactly the reported offset.
 */
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace q9::platform {
namespace {

// The calendar reading taken as UTC, in seconds since the epoch.
int64_t AsUtcSeconds(const std::tm& tm) {
  using namespace std::chrono;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 6 mean July 2024.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return day.time_since_epoch().count() * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

TEST(LocalTime, TheOffsetIsTheCalendarReadingLessTheInstant) {
  for (std::time_t secs : {std::time_t{0}, std::time_t{1700000000}, std::time_t{1719835200}, std::time(nullptr)}) {
    LocalTime local = LocalTimeAt(secs);
    EXPECT_EQ(local.offset_seconds, AsUtcSeconds(local.calendar) - secs) << secs;
    EXPECT_LE(std::abs(local.offset_seconds), 14 * 3600) << secs;
    EXPECT_FALSE(local.zone.empty()) << secs;
  }
}

}  // namespace
}  // namespace q9::platform
