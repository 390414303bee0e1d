/*
 * Compares duration, quoting and boolean texts with the exact output expected of Go's formatting.
 */
#include "base/go_format.h"

#include <gtest/gtest.h>

namespace q9 {
namespace {

using namespace std::chrono_literals;

// Below a minute one unit carries a fraction. From a minute up, smaller units are kept even at
// zero (1h0m0s), and hours never turn into days (48h0m5s).
TEST(GoFormat, DurationsPrintAsGoDoes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1500ns, "1.5\xC2\xB5s"}, {250ms, "250ms"},
      {1s, "1s"},           {1500ms, "1.5s"},       {90s, "1m30s"},           {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},    {-3s, "-3s"},           {100ms, "100ms"},         {60s, "1m0s"},
      {1001ms, "1.001s"},   {48h + 5s, "48h0m5s"},  {1ms + 1ns, "1.000001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
}

TEST(GoFormat, QuoteEscapesLikeStrconv) {
  struct Case {
    // A std::string can hold the zero byte of the "nul" row, whose length of 5 is given because a
    // plain literal would be cut there.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\r\t\a\b\f\v", "\"line\\nbreak\\r\\t\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},
      {"\xE2\x82", "\"\\xe2\\x82\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out);
  EXPECT_STREQ(FormatBool(true), "true");
  EXPECT_STREQ(FormatBool(false), "false");
}

}  // namespace
}  // namespace q9
