// What the removal does with entries it must not or cannot remove, on Linux: a link is removed
// itself and never followed; an entry that cannot go (a mount point here, in a mount namespace
// private to the test's thread) is reported and the rest is still removed.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ci_skip.h"
#include "support/temp_dir.h"
#include "utils/remove_tree.h"

namespace q9::utils {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(RemoveTreeLinux, ALinkIsRemovedItselfAndWhatItNamesStays) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  const fs::path elsewhere = dir.path() / "elsewhere";
  Touch(elsewhere / "keep.txt");
  Touch(root / "a.msi");
  fs::create_directory_symlink(elsewhere, root / "to-folder");
  fs::create_symlink(elsewhere / "keep.txt", root / "to-file");

  EXPECT_TRUE(RemoveTree(root).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST(RemoveTreeLinux, AnEntryThatCannotGoIsReportedAndTheRestIsRemoved) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  Touch(root / "a" / "busy" / "held.msi");
  Touch(root / "a" / "other.msi");
  Touch(root / "b" / "c.msi");

  std::string skipped;
  std::vector<fs::path> left;
  // The mount namespace belongs to this thread alone and goes with it, mount included.
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("q9test", (root / "a" / "busy").c_str(), "tmpfs", 0, nullptr) != 0) {
      skipped = std::strerror(errno);
      return;
    }
    Touch(root / "a" / "busy" / "on-the-mount.msi");
    left = RemoveTree(root);
  }).join();
  if (!skipped.empty()) Q9_SKIP_OR_FAIL_IN_CI() << "no private mount namespace: " << skipped;

  EXPECT_EQ(left, (std::vector<fs::path>{root / "a" / "busy", root / "a", root}));
  EXPECT_FALSE(fs::exists(root / "a" / "other.msi"));
  EXPECT_FALSE(fs::exists(root / "b"));
}

}  // namespace
}  // namespace q9::utils
