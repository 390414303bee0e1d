/*
 * Runs small system programs through Run and checks the RunOutput that comes back, then checks
 * which command line InstallerCommandFor builds for a package. A program that started gives an ok
 * Result even if it exits non-zero, times out or dies by a signal; an error Result means that it
 * did not start. The tests change this process's environment with setenv and unsetenv, so a value
 * left set is seen by the tests after it.
 */
#include "platform/run_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace q9::platform {
namespace {

using ::testing::HasSubstr;

TEST(RunTest, ExitStatusAndOutput) {
  Result<RunOutput> out = platform::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_status, 3);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->output, "out\nerr\n");
}

// With a shell in between, $(id) and the backquotes would run commands, the semicolon would split
// the line and the star would list files.
TEST(RunTest, ArgumentsAreNotInterpretedByAShell) {
  Result<RunOutput> out = platform::Run({"/bin/echo", "$(id)", "a;b", "`x`", "*"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "$(id) a;b `x` *\n");
}

TEST(RunTest, InputReachesStandardInput) {
  RunOptions options;
  options.input = "alice:secret\n";
  Result<RunOutput> out = platform::Run({"/bin/cat"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output, "alice:secret\n");
  // A program that never reads its input: no hang, no SIGPIPE in this process.
  options.input = std::string(1 << 20, 'x');
  // One MiB exceeds a Linux pipe's default 64 KiB buffer, so the write cannot finish against a
  // program that reads nothing; Run has to take the broken pipe as a normal end.
  out = platform::Run({"/bin/true"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_status, 0);
}

// cat writes while it reads. If Run sent all 300000 bytes before reading any output, both pipes
// would fill and each side would wait for the other.
TEST(RunTest, LargeInputAndOutputDoNotDeadlock) {
  RunOptions options;
  options.input = std::string(300000, 'y');
  Result<RunOutput> out = platform::Run({"/bin/cat"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->output.size(), 300000u);
}

TEST(RunTest, EnvironmentIsFixed) {
  setenv("Q9_SECRET_FOR_TEST", "leak", 1);
  setenv("PATH", "/nonexistent", 1);
  Result<RunOutput> out = platform::Run({"/usr/bin/env"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->output, "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
}

TEST(RunTest, FailuresToStart) {
  Result<RunOutput> missing = platform::Run({"/usr/bin/no-such-program-q9"});
  ASSERT_TRUE(missing.has_error());
  EXPECT_THAT(missing.error().message(), HasSubstr("not found"));
  EXPECT_TRUE(platform::Run({}).has_error());
  EXPECT_TRUE(platform::Run({"/nonexistent/prog"}).has_error());
}

TEST(RunTest, TimeoutKillsTheProgram) {
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  Result<RunOutput> out = platform::Run({"/bin/sleep", "30"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->timed_out);
  // A program ended by a signal reports 128 plus its number: SIGKILL is 9, giving 137.
  EXPECT_EQ(out->exit_status, 128 + 9);
  // Also when the program has closed its output but keeps running.
  out = platform::Run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"}, options);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->timed_out);
}

TEST(RunTest, SignalEndsTheProgram) {
  Result<RunOutput> out = platform::Run({"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->exit_status, 128 + 15);
  EXPECT_FALSE(out->timed_out);
}

}  // namespace
}  // namespace q9::platform

namespace q9::platform {
namespace {

TEST(InstallerCommandTest, AServiceOfSystemdStartsTheInstallerAsAUnitOfItsOwn) {
  unsetenv("Q9_INSTALLER_PROGRAM");
  unsetenv("INVOCATION_ID");
  InstallerCommand plain = InstallerCommandFor("/data/installers/a b.deb");
  EXPECT_EQ(plain.program, "/usr/bin/dpkg");
  EXPECT_EQ(plain.args, (std::vector<std::string>{"-i", "/data/installers/a b.deb"}));
  // dpkg stops the agent it replaces: it is started and left alone, never waited for.
  EXPECT_FALSE(plain.reports_status);

  // systemd sets INVOCATION_ID for the services it starts, so its presence selects the systemd-run
  // form.
  setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  InstallerCommand unit = InstallerCommandFor("/data/installers/a b.deb");
  unsetenv("INVOCATION_ID");
  EXPECT_EQ(unit.program, "/usr/bin/systemd-run");
  EXPECT_EQ(unit.args,
            (std::vector<std::string>{"--collect", "--quiet", "--description=Velistra Q9 Identity Agent upgrade", "--",
                                      "/usr/bin/dpkg", "-i", "/data/installers/a b.deb"}));
}

}  // namespace
}  // namespace q9::platform
