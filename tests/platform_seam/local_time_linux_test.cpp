#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "platform/local_time.h"
#include "support/scoped_env.h"

namespace q9::platform {
namespace {

// A zone given by rule (no zone database needed): UTC+1 in winter, UTC+2 in summer.
TEST(LocalTimeLinux, TheZoneRuleInForceAtTheInstantGivesOffsetAndName) {
  auto tz = std::make_unique<testing::ScopedEnv>("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  tzset();
  struct Case {
    std::time_t secs;
    int32_t offset;
    const char* zone;
    int hour;
  } cases[] = {
      {1704067200, 3600, "CET", 1},   // 2024-01-01 00:00 UTC
      {1719835200, 7200, "CEST", 14},  // 2024-07-01 12:00 UTC
  };
  for (const auto& c : cases) {
    LocalTime local = LocalTimeAt(c.secs);
    EXPECT_EQ(local.offset_seconds, c.offset) << c.secs;
    EXPECT_EQ(local.zone, c.zone) << c.secs;
    EXPECT_EQ(local.calendar.tm_hour, c.hour) << c.secs;
  }
  tz.reset();
  tzset();
}

}  // namespace
}  // namespace q9::platform
