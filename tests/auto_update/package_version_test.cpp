// The rule that upgrades only move forward, over given version texts: the Debian form and the
// Windows Installer form, as the platforms read them from a package.
#include "auto_update/package_version.h"

#include <gtest/gtest.h>

#include <array>

namespace q9::auto_update {
namespace {

// Accepted texts are checked by formatting the parsed version again: leading zeros vanish but the
// form stays, so 001.02.0184 comes back as 1.2.184 with no fourth number added. A field of nine
// digits passes (999999999), one of ten is refused (1000000000).
TEST(ParseVersion, TakesTheAgentsTheDebianAndTheWindowsInstallerForms) {
  struct Case {
    std::string text;
    std::string formatted;  // "" when the text is refused
  };
  // The refused rows cover a wrong count of fields, an empty field, an epoch, a sign, a trailing
  // space and a suffix. The text must match as a whole: a valid beginning such as 1.0.0-184 does
  // not save what follows it.
  const Case cases[] = {
      {"1.0.0-00183", "1.0.0-183"},
      {"1.0.0-183", "1.0.0-183"},
      {"12.3.4-65536", "12.3.4-65536"},
      {"1.0.184", "1.0.184"},
      {"001.02.0184", "1.2.184"},
      {"999999999.0.0-1", "999999999.0.0-1"},
      {"", ""},
      {"1.0", ""},
      {"1.0.0", "1.0.0"},
      {"1.0.0.184", ""},
      {"1.0-184", ""},
      {"1.0.0-", ""},
      {"1.0.0-18-4", ""},
      {"1:1.0.0-184", ""},
      {"1.0.0-184 ", ""},
      {"1.0.0-+184", ""},
      {"1.0.0--184", ""},
      {"1.0.0-1000000000", ""},
      {"1.0.0-184~rc1", ""},
      {"1..0-184", ""},
  };
  for (const Case& c : cases) {
    Result<Version> v = ParseVersion(c.text);
    if (c.formatted.empty()) {
      EXPECT_FALSE(v.ok()) << c.text;
    } else {
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
      EXPECT_EQ(FormatVersion(*v), c.formatted) << c.text;
    }
  }
}

TEST(CompareVersions, OrdersFieldByFieldNumerically) {
  struct Case {
    std::string a, b;
    int want;  // <0, 0, >0
  };
  // Number order and text order differ for 1000 against 999 and for minor 10 against 9. Where the
  // forms are mixed, the third number of the short form is set against the number after the dash,
  // and the long form's third number is left out: 1.0.183 equals 1.0.5-183.
  const Case cases[] = {
      {"1.0.0-184", "1.0.0-00183", 1}, {"1.0.0-100", "1.0.0-183", -1}, {"1.0.0-183", "1.0.0-00183", 0},
      {"1.0.0-1000", "1.0.0-999", 1},  {"2.0.0-1", "1.9.9-999", 1},    {"1.10.0-1", "1.9.0-1", 1},
      {"1.0.1-100", "1.0.0-183", 1},   {"1.0.184", "1.0.0-183", 1},    {"1.0.183", "1.0.5-183", 0},
      {"1.0.100", "1.0.0-00183", -1},  {"0.9.999", "1.0.0-1", -1},
  };
  for (const Case& c : cases) {
    auto a = ParseVersion(c.a);
    auto b = ParseVersion(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    // Only the sign of the order counts, so it is reduced to -1, 0 or 1 before it is compared with
    // the wanted value.
    const auto order = CompareVersions(*a, *b);
    const int got = order < 0 ? -1 : (order > 0 ? 1 : 0);
    EXPECT_EQ(got, c.want) << c.a << " vs " << c.b;
  }
}

// The decision over what a package holds, for an agent of 1.0.0-00183 offered 1.0.0-184: the
// Debian form carries the hotfix, the Windows Installer form ("<major>.<minor>.<build>") does
// not, and there the offer's hotfix is not compared.
TEST(JudgePackageVersion, OnlyTheOfferedVersionAndOnlyANewerOneIsTaken) {
  struct Case {
    std::string inside;
    std::string offered;
    std::string refusal;  // "" when the package is taken
  };
  // A package that is both older and not the one offered (1.0.0-100 for 1.0.0-184) is refused for
  // the mismatch, so that reason comes before the age. For a package in the short form the message
  // shows the offer in that form too: 1.0.0-184 is named as 1.0.184.
  const Case cases[] = {
      {"1.0.0-184", "1.0.0-184", ""},
      {"1.0.184", "1.0.0-184", ""},
      {"1.0.184", "1.0.7-184", ""},
      {"1.1.0-1", "1.1.0-1", ""},
      {"1.0.0-100", "1.0.0-100", "its version 1.0.0-100 is not newer than this agent's 1.0.0-183"},
      {"1.0.100", "1.0.0-100", "its version 1.0.100 is not newer than this agent's 1.0.0-183"},
      {"1.0.0-183", "1.0.0-183", "its version 1.0.0-183 is not newer than this agent's 1.0.0-183"},
      {"1.0.183", "1.0.0-183", "its version 1.0.183 is not newer than this agent's 1.0.0-183"},
      {"1.0.0-100", "1.0.0-184", "it holds version 1.0.0-100, not the offered 1.0.0-184"},
      {"1.0.100", "1.0.0-184", "it holds version 1.0.100, not the offered 1.0.184"},
      {"1.0.0-185", "1.0.0-184", "it holds version 1.0.0-185, not the offered 1.0.0-184"},
      {"1.0.1-184", "1.0.0-184", "it holds version 1.0.1-184, not the offered 1.0.0-184"},
      {"2.0.0-184", "1.0.0-184", "it holds version 2.0.0-184, not the offered 1.0.0-184"},
      {"1.0.0-184\n", "1.0.0-184", "its own version cannot be read"},
      {"1.0.184.0", "1.0.0-184", "its own version cannot be read"},
      {"", "1.0.0-184", "its own version cannot be read"},
  };
  // The leading zeros are gone after parsing, which is why the refusals name the agent's version
  // as 1.0.0-183.
  const Version running = ParseVersion("1.0.0-00183").value();
  for (const Case& c : cases) {
    const Version offered = ParseVersion(c.offered).value();
    Error err = JudgePackageVersion("/p/installer-1.pkg", c.inside, offered, running);
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << c.inside << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.inside << " offered " << c.offered;
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check: the message may go on after the expected reason.
      EXPECT_EQ(err.message().rfind("package '/p/installer-1.pkg' refused: " + c.refusal, 0), 0U) << err.message();
    }
  }
}

TEST(OfferedVersion, TakesTheFourNumbersOfTheOffer) {
  auto v = OfferedVersion("1", "0", "2", "00184");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(FormatVersion(*v), "1.0.2-184");
  // Only the first row names its type; the element type of the list is deduced from it, and the
  // bare braces after it are converted to that type.
  for (const auto& bad : {std::array<const char*, 4>{"", "0", "0", "184"},
                          {"1", "0", "0", ""},
                          {"1", "0", "0", "-1"},
                          {"1", " 0", "0", "184"},
                          {"1", "0", "0", "184.5"}}) {
    EXPECT_FALSE(OfferedVersion(bad[0], bad[1], bad[2], bad[3]).ok())
        << bad[0] << "." << bad[1] << "." << bad[2] << "-" << bad[3];
  }
}

}  // namespace
}  // namespace q9::auto_update
