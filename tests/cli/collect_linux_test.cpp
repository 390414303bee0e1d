// The diagnostics archive is a file the command makes itself: whatever already has its name (a
// file, a link planted in a shared folder to send the bytes elsewhere) stays as it was.
#include "cli/collect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/run_program.h"
#include "support/temp_data_folder.h"
#include "support/temp_dir.h"

namespace q9::cli {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file fails the comparisons
// with "precious" instead of passing unnoticed.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own data folder and its own output folder. out_ must stay declared before
// archive_ and victim_: members are initialised in declaration order and both paths are built from
// it.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.Write("tenant", "acme");
    data_.Write("log/service.log", "a line\r\n");
  }
  q9::testing::TempDataFolder data_;
  q9::testing::TempDir out_;  // where the archive is asked for
  const fs::path archive_ = out_.path() / "diagnostics.tar.gz";
  const fs::path victim_ = out_.path() / "victim";  // what a planted link points at
};

TEST_F(CollectTest, WhatAlreadyHasTheArchivesNameIsLeftUntouched) {
  struct Case {
    const char* name;
    // Puts something at the archive's path before the command runs; the link cases also use the
    // victim path as their target.
    std::function<void(const fs::path& archive, const fs::path& victim)> plant;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& a, const fs::path&) { std::ofstream(a) << "precious"; }},
      {"a link to a file",
       [](const fs::path& a, const fs::path& v) {
         std::ofstream(v) << "precious";
         fs::create_symlink(v, a);
       }},
      {"a link to nothing yet", [](const fs::path& a, const fs::path& v) { fs::create_symlink(v, a); }},
  };
  for (const Case& c : cases) {
    // Removing a link removes the link and not its target, so the victim has to be deleted
    // separately. Without both, create_symlink would fail on the name left by the case before.
    fs::remove(archive_);
    fs::remove(victim_);
    c.plant(archive_, victim_);
    // Taken before the call to compare with afterwards. exists() follows links and is_symlink()
    // does not, so a link to nothing gives false here and true below.
    const bool victim_existed = fs::exists(victim_);
    const bool was_link = fs::is_symlink(archive_);

    Result<std::string> made = CollectDiagnostics(data_.path().string(), archive_.string());
    ASSERT_TRUE(made.has_error()) << c.name << ": the archive was written through it";
    EXPECT_NE(made.error().message().find("cannot create " + archive_.string()), std::string::npos)
        << made.error().message();
    EXPECT_EQ(fs::is_symlink(archive_), was_link) << c.name;
    if (was_link) {
      EXPECT_EQ(fs::read_symlink(archive_), victim_) << c.name;
      // For the link to nothing this is the telling check: creating the archive through the link
      // would bring the victim into being.
      EXPECT_EQ(fs::exists(victim_), victim_existed) << c.name;
      if (victim_existed) {
        EXPECT_EQ(ReadText(victim_), "precious") << c.name;
      }
    } else {
      EXPECT_EQ(ReadText(archive_), "precious") << c.name;
    }
  }
}

TEST_F(CollectTest, ANewArchiveIsItsOwnersAloneAndHoldsTheParts) {
  Result<std::string> made = CollectDiagnostics(data_.path().string(), archive_.string());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(*made, archive_.string());
  struct stat st {};
  // lstat does not follow links, so a link at this path would fail the regular-file check even if
  // its target were a regular file.
  ASSERT_EQ(::lstat(archive_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type bits and keeps the permissions: 0600 is read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Lists the names without unpacking. The loop below looks for each part as a substring, so
  // further entries in the archive do not fail this test.
  Result<platform::RunOutput> listed = platform::Run({"/bin/tar", "-tzf", archive_.string()});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->exit_status, 0) << listed->output;
  for (const char* part : {"./log/service.log", "./configuration.txt", "./status.txt", "./status.json"}) {
    EXPECT_NE(listed->output.find(part), std::string::npos) << part << " in:\n" << listed->output;
  }
}

}  // namespace
}  // namespace q9::cli
