/*
 * Checks the conversion between the UTF-8 used by the program and the UTF-16 of the Windows API. A
 * table of texts is converted in both directions. Two further tests cover malformed input, where
 * the directions differ: Widen refuses it, while Narrow has no error to return and substitutes a
 * character.
 */
#include "platform/win32/wide.h"

#include <gtest/gtest.h>

namespace q9::platform::win32 {
namespace {

struct WideCase {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

// Makes GoogleTest print a case by its name instead of its raw bytes.
void PrintTo(const WideCase& c, std::ostream* os) { *os << c.name; }

class WideRoundTrip : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideRoundTrip, Utf8AndUtf16AreTheSameText) {
  Result<std::wstring> wide = Widen(GetParam().utf8);
  ASSERT_TRUE(wide.ok()) << wide.error().message();
  EXPECT_EQ(*wide, GetParam().utf16);
  EXPECT_EQ(Narrow(GetParam().utf16), GetParam().utf8);
}

// The astral case is U+1F511: less 0x10000 it leaves 0xF511, whose upper ten bits (0x3D) give
// 0xD83D and lower ten (0x111) give 0xDD11.
INSTANTIATE_TEST_SUITE_P(Wide, WideRoundTrip,
                         ::testing::Values(WideCase{"empty", "", L""}, WideCase{"ascii", "Velistra", L"Velistra"},
                                           WideCase{"latin", "J\xC3\xBCrgen", L"J\u00fcrgen"},
                                           WideCase{"cjk", "\xE5\xB1\xB1\xE7\x94\xB0", L"\u5c71\u7530"},
                                           // Outside the basic plane: a surrogate pair in UTF-16.
                                           WideCase{"astral", "\xF0\x9F\x94\x91",
                                                    std::wstring{wchar_t(0xD83D), wchar_t(0xDD11)}}),
                         [](const ::testing::TestParamInfo<WideCase>& info) { return std::string(info.param.name); });

TEST(Wide, TextThatTheWFunctionsWouldMisreadIsRefused) {
  EXPECT_FALSE(Widen("caf\xE9").ok());               // Latin-1, not UTF-8
  EXPECT_FALSE(Widen(std::string("a\0b", 3)).ok());  // would end the text early
  EXPECT_FALSE(Widen("\xED\xA0\x80").ok());          // an encoded surrogate
}

TEST(Wide, AnUnpairedSurrogateBecomesTheReplacementCharacter) {
  // The expected literal is split because "b" is a hexadecimal digit and would otherwise be read
  // as part of \xBD.
  EXPECT_EQ(Narrow(std::wstring{L'a', wchar_t(0xD800), L'b'}),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace q9::platform::win32
