/*
 * Pins down the text formats that log entries are stored in: times with a UTC offset, and display
 * argument lists as JSON. A ZonedTime holds a UTC instant and an offset in seconds, so the time
 * cases compare both the printed text and the instant read back. The parser is held to accept more
 * forms than the formatter prints, and to refuse the malformed ones.
 */
#include "db/log_time.h"

#include <gtest/gtest.h>

#include "db/records.h"

namespace q9::db {
namespace {

using namespace std::chrono;

// Takes the wall clock as printed and subtracts the offset to get the instant: 10:20:30 at +08:00
// becomes 02:20:30 UTC.
ZonedTime At(sys_days day, nanoseconds in_day, int32_t offset) {
  return ZonedTime{day + in_day - seconds(offset), offset};
}

TEST(LogTime, FormatsAndReadsBack) {
  struct Case {
    ZonedTime time;
    std::string text;
  };
  const sys_days day = 2024y / May / 1;
  // Fractions lose their trailing zeros and vanish when zero: 500 ms prints as .5, 120 us as
  // .00012, and 1 ns needs all nine digits.
  const Case cases[] = {
      {At(day, 10h + 20min + 30s, 8 * 3600), "2024-05-01 10:20:30+08:00"},
      {At(day, 10h + 20min + 30s + 500ms, 0), "2024-05-01 10:20:30.5+00:00"},
      {At(day, 10h + 20min + 30s + 123456789ns, -(5 * 3600 + 30 * 60)), "2024-05-01 10:20:30.123456789-05:30"},
      {At(day, 23h + 59min + 59s + 1ns, 13 * 3600 + 45 * 60), "2024-05-01 23:59:59.000000001+13:45"},
      {At(sys_days(1999y / December / 31), 0s + 120us, -8 * 3600), "1999-12-31 00:00:00.00012-08:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogTime(c.time), c.text);
    Result<ZonedTime> back = ParseLogTime(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.time) << c.text;
  }
}

TEST(LogTime, LocalDateFollowsTheOffset) {
  // 23:30 UTC is already the next day at +08:00.
  ZonedTime t{sys_days(2024y / January / 31) + 23h + 30min, 8 * 3600};
  EXPECT_EQ(FormatLogTime(t), "2024-02-01 07:30:00+08:00");
}

TEST(LogTime, ReadsOtherCommonForms) {
  const sys_days day = 2024y / May / 1;
  Result<ZonedTime> t = ParseLogTime("2024-05-01T10:20:30Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->time, day + 10h + 20min + 30s);
  // The blank before the offset is accepted, and 10:20:30.25 at +02:00 is 08:20:30.25 UTC.
  t = ParseLogTime("2024-05-01 10:20:30.25 +02:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->time, day + 8h + 20min + 30s + 250ms);
  EXPECT_EQ(t->offset_seconds, 7200);
  // Text without an offset is read as UTC.
  t = ParseLogTime("2024-05-01 10:20:30");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->offset_seconds, 0);
}

TEST(LogTime, RejectsMalformedText) {
  for (const char* text : {"", "2024-05-01", "2024-13-01 00:00:00+00:00", "2024-02-30 00:00:00+00:00",
                           "2024-05-01 24:00:00+00:00", "2024-05-01 10:20:30.+00:00", "2024-05-01 10:20:30+0800",
                           "2024-05-01 10:20:30+08:00 trailing", "20240501 102030"}) {
    EXPECT_FALSE(ParseLogTime(text).ok()) << text;
  }
}

TEST(DisplayArgs, AbsentEmptyAndFilledListsStayApart) {
  EXPECT_EQ(MarshalDisplayArgs(std::nullopt), "null");
  EXPECT_EQ(MarshalDisplayArgs(std::vector<std::string>{}), "[]");
  EXPECT_EQ(MarshalDisplayArgs(std::vector<std::string>{"alice", "say \"hi\""}), R"(["alice","say \"hi\""])");

  EXPECT_EQ(UnmarshalDisplayArgs("null"), std::nullopt);
  EXPECT_EQ(UnmarshalDisplayArgs("[]"), std::vector<std::string>{});
  EXPECT_EQ(UnmarshalDisplayArgs(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  // Decoding errors are ignored: the list is simply absent.
  EXPECT_EQ(UnmarshalDisplayArgs("not json"), std::nullopt);
  // This is valid JSON, but an object instead of a list, so it also counts as absent.
  EXPECT_EQ(UnmarshalDisplayArgs(R"({"a":1})"), std::nullopt);
}

}  // namespace
}  // namespace q9::db
