#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;

// The folder of this test program, where the helper programs are built.
fs::path ProgramFolder() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path();
}

// The arguments the recorder wrote to `record`, once it has written them (it runs detached);
// nothing when it never does.
std::optional<std::vector<std::string>> RecordedArguments(const fs::path& record,
                                                          std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  // A generous limit for a program starting under Wine; the test passes as soon as the file is there.
  for (auto waited = std::chrono::milliseconds(0); waited < patience && !fs::exists(record);
       waited += std::chrono::milliseconds(50)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(record, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (size_t start = 0, end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(data.substr(start, end - start));
  }
  return args;
}

class StartDetachedProcessTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path record_ = dir_.path() / "record";
  testing::ScopedEnv record_env_{"Q9_ARGV_RECORD", dir_.file("record")};
};

TEST_F(StartDetachedProcessTest, TheProgramReceivesEachArgumentWhole) {
  // The program's own path has spaces too: it must not be read as "...\with" and arguments.
  const fs::path folder = dir_.path() / "with spaces";
  fs::create_directory(folder);
  const fs::path program = folder / "argv recorder.exe";
  fs::copy_file(ProgramFolder() / "argv_recorder.exe", program);
  const std::vector<std::string> args = {
      "/i", R"(C:\Program Data\say "hi" here.msi)", "", R"(C:\Program Data\)", R"(trailing\)", R"(a\"b)", "/qn"};
  ASSERT_FALSE(StartDetachedProcess(program.string(), args));
  EXPECT_EQ(RecordedArguments(record_), args);
}

TEST_F(StartDetachedProcessTest, ANameWithoutAFullPathIsRefusedNotSearchedFor) {
  // The recorder sits in the folder of this program, where a search would find it first.
  for (const std::string& program : {std::string("argv_recorder"), std::string("argv_recorder.exe"),
                                     std::string(R"(.\argv_recorder.exe)")}) {
    Error err = StartDetachedProcess(program, {"found"});
    ASSERT_TRUE(err) << program;
    EXPECT_NE(err.message().find("not an absolute path"), std::string::npos) << err.message();
  }
  EXPECT_FALSE(RecordedArguments(record_, std::chrono::seconds(2)));
}

TEST_F(StartDetachedProcessTest, AProgramThatCannotStartIsAnError) {
  for (const std::string& program :
       {std::string("q9-no-such-program"), dir_.file("missing.exe"), dir_.file(R"(bad"name.exe)")}) {
    Error err = StartDetachedProcess(program, {"x"});
    ASSERT_TRUE(err) << program;
    EXPECT_NE(err.message().find(program), std::string::npos) << err.message();
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST(InstallerCommandTest, TheWindowsInstallerInstallsSilentlyWithoutARestartUnlessReplaced) {
  EXPECT_EQ(InstallerExtension(), "msi");
  const std::vector<std::string> silent = {"/i", R"(C:\ProgramData\a b.msi)", "/qn", "/norestart"};
  {
    testing::ScopedEnv unset("Q9_INSTALLER_PROGRAM", std::nullopt);
    InstallerCommand cmd = InstallerCommandFor(R"(C:\ProgramData\a b.msi)");
    // The system folder's own, by its full path: never one found by a search.
    wchar_t system[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0U);
    EXPECT_EQ(fs::path(cmd.program), fs::path(std::wstring(system, n)) / "msiexec.exe");
    EXPECT_EQ(cmd.args, silent);

    InstallerCommand logged = InstallerCommandFor(R"(C:\ProgramData\a b.msi)", R"(C:\data\log\installer.log)");
    std::vector<std::string> with_log = silent;
    with_log.insert(with_log.end(), {"/l*v", R"(C:\data\log\installer.log)"});
    EXPECT_EQ(logged.args, with_log);
  }
  testing::ScopedEnv recorder("Q9_INSTALLER_PROGRAM", R"(C:\tools\recorder.exe)");
  InstallerCommand cmd = InstallerCommandFor(R"(C:\ProgramData\a b.msi)");
  EXPECT_EQ(cmd.program, R"(C:\tools\recorder.exe)");
  EXPECT_EQ(cmd.args, silent);
}

}  // namespace
}  // namespace q9::platform
