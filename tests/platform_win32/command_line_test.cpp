/*
 * Checks how a single argument is quoted and how a whole command line is joined, against fixed
 * text and against the system's own parser. Each table row is used twice: once compared with its
 * expected spelling, once put between two plain arguments and read back through
 * CommandLineToArgvW. The program word follows other rules than the arguments, so it has tests of
 * its own.
 */
#include "platform/win32/command_line.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it needs.
#include <shellapi.h>

#include "platform/win32/wide.h"

namespace q9::platform::win32 {
namespace {

struct QuoteCase {
  const char* name;
  std::string arg;
  std::string quoted;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name instead of the
// struct's raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class Quoting : public ::testing::TestWithParam<QuoteCase> {};

// The argument vector CommandLineToArgvW reads from `line`.
std::vector<std::string> ParsedArguments(const std::string& line) {
  Result<std::wstring> wide = Widen(line);
  // Failures give an empty vector, which equals none of the expected lists, so the comparison
  // fails.
  if (!wide.ok()) return {};
  int argc = 0;
  // The pointers and the strings share one block, so a single LocalFree releases both once they
  // are copied.
  LPWSTR* argv = ::CommandLineToArgvW(wide->c_str(), &argc);
  if (argv == nullptr) return {};
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

// Backslashes before an inner quote are doubled and one more escapes the quote: one becomes three.
// Before the closing quote they are only doubled: two become four. Without a blank or a quote the
// argument stays bare, unless it is empty.
const QuoteCase kQuoteCases[] = {
    {"plain", "/qn", "/qn"},
    {"path", R"(C:\Data\installer-1.msi)", R"(C:\Data\installer-1.msi)"},
    {"empty", "", R"("")"},
    {"spaces", R"(C:\Program Data\a b.msi)", R"("C:\Program Data\a b.msi")"},
    {"tab", "a\tb", "\"a\tb\""},
    {"quote", R"(say "hi")", R"("say \"hi\"")"},
    {"lone_quote", R"(a"b)", R"("a\"b")"},
    // Backslashes stay single unless a quote follows them.
    {"backslashes_inside", R"(a\\b c)", R"("a\\b c")"},
    {"backslash_before_quote", R"(a\"b)", R"("a\\\"b")"},
    {"trailing_backslash", R"(C:\Program Data\)", R"("C:\Program Data\\")"},
    {"trailing_backslashes", R"(C:\a b\\)", R"("C:\a b\\\\")"},
    {"trailing_backslash_no_blank", R"(C:\dir\)", R"(C:\dir\)"},
    {"utf8", "J\xC3\xBCrgen M\xC3\xBCller", "\"J\xC3\xBCrgen M\xC3\xBCller\""},
};

TEST_P(Quoting, QuotesByTheRulesOfTheParsers) { EXPECT_EQ(QuoteArgument(GetParam().arg), GetParam().quoted); }

TEST_P(Quoting, CommandLineToArgvWReadsTheArgumentBack) {
  // The neighbours expose a quote closed in the wrong place, which would merge the argument with
  // "last" or split it.
  Result<std::string> line = BuildCommandLine(R"(C:\Program Files\Q9\recorder.exe)", {"first", GetParam().arg, "last"});
  ASSERT_TRUE(line.ok()) << line.error().message();
  const std::vector<std::string> expected = {R"(C:\Program Files\Q9\recorder.exe)", "first", GetParam().arg, "last"};
  EXPECT_EQ(ParsedArguments(*line), expected) << *line;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Quoting, ::testing::ValuesIn(kQuoteCases),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return std::string(info.param.name); });

TEST(CommandLine, TheProgramIsAlwaysQuotedAndTakenLiterally) {
  // A path with spaces must not read as "C:\Program" with arguments; a backslash before the
  // closing quote is part of no escape in the program word.
  EXPECT_EQ(*BuildCommandLine("msiexec", {"/i", R"(C:\a b.msi)", "/qn"}), R"("msiexec" /i "C:\a b.msi" /qn)");
  const std::vector<std::string> expected = {R"(C:\Program Files\Q9\app.exe)", "x"};
  EXPECT_EQ(ParsedArguments(*BuildCommandLine(R"(C:\Program Files\Q9\app.exe)", {"x"})), expected);
}

TEST(CommandLine, AProgramThatCannotBeNamedIsAnError) {
  EXPECT_FALSE(BuildCommandLine("", {}).ok());
  // The program word has no escape for a quote, so such a path cannot be written at all.
  EXPECT_FALSE(BuildCommandLine(R"(C:\a"b.exe)", {}).ok());
}

}  // namespace
}  // namespace q9::platform::win32
