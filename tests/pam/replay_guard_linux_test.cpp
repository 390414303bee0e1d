/*
 * Checks ReplayGuard, which keeps the last spent one-time-code step of each user in a separate
 * file below a state folder. Open either yields a guard or an error when the folder or record
 * cannot be relied on; LastUsed then reads the step and Commit stores it. Each test works below a
 * fresh temporary root that is removed afterwards.
 */
#include "replay_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace q9::pam {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReplayGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "q9otp-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    // Only named here, not created: Open has to make the folder itself, unless a test prepares one
    // first.
    state_ = root_ / "state";
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  fs::path state_;
};

TEST_F(ReplayGuardTest, RemembersTheLastSpentStepPerUser) {
  {
    auto guard = ReplayGuard::Open(state_.string(), "alice");
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    // No record is an empty optional, which differs from a stored step 0.
    EXPECT_FALSE(guard->LastUsed().has_value());
    ASSERT_FALSE(guard->Commit(123456789));
  }
  auto again = ReplayGuard::Open(state_.string(), "alice");
  ASSERT_TRUE(again.ok());
  // The first guard is gone by now, so the number must come from disk.
  EXPECT_EQ(again->LastUsed(), 123456789U);
  auto other = ReplayGuard::Open(state_.string(), "bob");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->LastUsed().has_value());
  // Folder and files are for this account alone.
  EXPECT_EQ(fs::status(state_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(state_ / ReplayGuard::FileName("alice")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReplayGuardTest, NoUserNameReachesOutsideTheFolder) {
  // Such names are accepted, not refused; the file name made from them is what keeps them inside.
  for (const char* name : {"../escape", "/etc/passwd", "a/b", ".."}) {
    auto guard = ReplayGuard::Open(state_.string(), name);
    ASSERT_TRUE(guard.ok()) << name;
    ASSERT_FALSE(guard->Commit(1));
  }
  for (const auto& entry : fs::directory_iterator(state_)) {
    EXPECT_EQ(entry.path().parent_path(), state_);
    // The permitted characters include neither a slash nor a dot, so no file name can form a path
    // or "..".
    EXPECT_EQ(entry.path().filename().string().find_first_not_of("u-0123456789abcdef"), std::string::npos);
  }
  // Where "../escape" would land if it were simply appended to state_.
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

// Someone who could plant a link or a writable folder must not redirect the record, nor make the
// guard forget a spent code: each is refused and the link's target stays as it was.
TEST_F(ReplayGuardTest, RefusesPlantedLinksAndFoldersOthersMayWrite) {
  fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";

  fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
  // The link's target exists before Open runs, so the refusal cannot come from a dangling link.
  fs::create_directory(root_ / "elsewhere");
  EXPECT_FALSE(ReplayGuard::Open((root_ / "linked").string(), "alice").ok()) << "folder reached through a link";

  fs::create_directory(root_ / "open");
  // Set explicitly because the umask would narrow the mode given at creation.
  fs::permissions(root_ / "open", fs::perms::all);
  EXPECT_FALSE(ReplayGuard::Open((root_ / "open").string(), "alice").ok()) << "folder writable by others";

  fs::create_directory(state_);
  // The folder itself is acceptable, so the refusals below are about the records.
  fs::permissions(state_, fs::perms::owner_all);
  fs::create_symlink(victim, state_ / ReplayGuard::FileName("alice"));
  EXPECT_FALSE(ReplayGuard::Open(state_.string(), "alice").ok()) << "record reached through a link";
  EXPECT_EQ(Read(victim), "keep");

  // A hard link looks like a regular file, so refusing symbolic links alone would not catch it.
  fs::create_hard_link(victim, state_ / ReplayGuard::FileName("bob"));
  EXPECT_FALSE(ReplayGuard::Open(state_.string(), "bob").ok()) << "record with a second name";
  EXPECT_EQ(Read(victim), "keep");

  // Begins with valid digits, so a lenient parser would read 12 and accept the record.
  std::ofstream(state_ / ReplayGuard::FileName("carol")) << "12x";
  EXPECT_FALSE(ReplayGuard::Open(state_.string(), "carol").ok()) << "a damaged record must not read as unused";
}

}  // namespace
}  // namespace q9::pam
