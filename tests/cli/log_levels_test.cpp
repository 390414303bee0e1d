/*
 * Checks the log level commands at two depths: the functions that parse, set, show and reset
 * levels, and RunCommand, which takes whole argument lists. Levels live as component=level lines
 * in component.debug inside the data folder, and the tests compare that file's exact text after
 * each change. The command tests then make sure that a mistake gives the usage exit code and a
 * message, and leaves that file uncreated.
 */
#include "cli/log_levels.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "support/temp_data_folder.h"

namespace q9::cli {
namespace {

TEST(LogLevels, LevelsByNameOrNumberOnly) {
  EXPECT_EQ(*ParseLevel("debug"), 5);
  EXPECT_EQ(*ParseLevel("0"), 0);
  EXPECT_EQ(*ParseLevel("trace"), 6);
  // The number must be a single level in range with nothing around it: 7 is one above trace, "5 "
  // has a trailing space, and names are matched in lower case only.
  for (const char* bad : {"7", "-1", "DEBUG", "", "5 ", "info2"}) EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
}

// A change touches its component's line only; what the agent would have read otherwise stays.
TEST(LogLevels, SetKeepsOtherLinesAndLeavesOneLinePerComponent) {
  q9::testing::TempDataFolder folder;
  const std::string data = folder.path().string();
  // lib_ipc stands here twice, and one line is no setting at all. Setting it to 6 rewrites the
  // first lib_ipc line in place and drops the second; the odd line stays where it was.
  folder.Write("component.debug", "lib_db=5\nlib_ipc=2\nsomething else\nlib_ipc=3\n");
  // The returned value is true when something went wrong, so ASSERT_FALSE means the call
  // succeeded.
  ASSERT_FALSE(SetLevel(data, "lib_ipc", 6));
  EXPECT_EQ(folder.Read("component.debug"), "lib_db=5\nlib_ipc=6\nsomething else\n");
  // A component without a line yet gets one at the end of the file.
  ASSERT_FALSE(SetLevel(data, "lib_crypto", 1));
  EXPECT_EQ(folder.Read("component.debug"), "lib_db=5\nlib_ipc=6\nsomething else\nlib_crypto=1\n");

  Result<std::string> shown = ShowLevels(data);
  ASSERT_TRUE(shown.ok());
  EXPECT_NE(shown->find("lib_ipc               trace\n"), std::string::npos) << *shown;
  // lib_utils has no line in the file, so it is shown with the default level and marked as such.
  EXPECT_NE(shown->find("lib_utils             info (default)\n"), std::string::npos) << *shown;

  ASSERT_FALSE(ResetLevels(data));
  EXPECT_FALSE(std::filesystem::exists(folder.path("component.debug")));
  EXPECT_FALSE(ResetLevels(data)) << "resetting twice is no error";
}

// Mistakes are named and change nothing.
TEST(Commands, MistakesAreUsageErrorsInPlainWords) {
  // RunCommand gets no folder argument; this temporary folder is where the check after the loop
  // looks for a level file written by mistake.
  q9::testing::TempDataFolder folder;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"status", "--verbose"}, "unexpected argument '--verbose'"},
      {{"users", "--json", "x"}, "unexpected argument 'x'"},
      {{"log-level", "lib_nothing", "debug"}, "unknown component 'lib_nothing'"},
      {{"log-level", "lib_ipc", "loud"}, "unknown level 'loud'"},
      {{"log-level", "lib_ipc"}, "log-level takes COMPONENT LEVEL, --reset or nothing"},
      {{"collect", "--zip"}, "collect: unknown option --zip"},
      {{"collect", "a", "b"}, "collect takes at most one FILE"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunCommand(c.args, out, err), kExitUsage) << c.says;
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    // Messages about mistakes go to the error stream alone, so a script reading the normal output
    // gets nothing it could take for a result.
    EXPECT_TRUE(out.str().empty()) << out.str();
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path("component.debug")));
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunCommand({"--help"}, out, err), kExitOk);
  // rfind with position 0 can match only at the very start, which makes this a "begins with"
  // check.
  EXPECT_EQ(out.str().rfind("Usage: velsq9ia-service", 0), 0U);
  EXPECT_FALSE(IsCommand({}));
  // A leading option does not count as a command to IsCommand, nor does an empty argument list.
  EXPECT_FALSE(IsCommand({"--console"}));
  EXPECT_TRUE(IsCommand({"status"}));
}

}  // namespace
}  // namespace q9::cli
