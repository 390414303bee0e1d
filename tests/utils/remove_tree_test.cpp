// The agent's removal of a folder tree: everything goes, and a tree too deep or too large for the
// limits is left (and reported) instead of holding up the caller.
#include "utils/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace q9::utils {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(RemoveTree, RemovesFoldersAndFilesAtEveryLevel) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  Touch(root / "a.msi");
  Touch(root / "k1" / "b.msi");
  Touch(root / "k1" / "k2" / "c.msi");
  fs::create_directories(root / "empty");

  EXPECT_TRUE(RemoveTree(root).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

TEST(RemoveTree, AMissingRootIsNothingToRemove) {
  testing::TempDir dir;
  EXPECT_TRUE(RemoveTree(dir.path() / "installers").empty());
}

TEST(RemoveTree, DoesNotEnterFoldersBelowTheDepthLimit) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  Touch(root / "d1" / "d2" / "d3" / "deep.msi");
  Touch(root / "d1" / "shallow.msi");

  const std::vector<fs::path> left = RemoveTree(root, {.max_depth = 2, .max_entries = 100});

  // root and d1 are entered; d2 is not, so it stays with everything above it.
  EXPECT_EQ(left, (std::vector<fs::path>{root / "d1" / "d2", root / "d1", root}));
  EXPECT_TRUE(fs::exists(root / "d1" / "d2" / "d3" / "deep.msi"));
  EXPECT_FALSE(fs::exists(root / "d1" / "shallow.msi"));
}

TEST(RemoveTree, StopsAfterTheEntryLimitAndReportsWhatStays) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  for (int i = 0; i < 10; ++i) Touch(root / ("p" + std::to_string(i) + ".msi"));

  // The root and three of its files are looked at; the rest are not.
  const std::vector<fs::path> left = RemoveTree(root, {.max_depth = 8, .max_entries = 4});

  EXPECT_EQ(left, std::vector<fs::path>{root});
  std::size_t remaining = 0;
  for ([[maybe_unused]] const fs::directory_entry& e : fs::directory_iterator(root)) ++remaining;
  EXPECT_EQ(remaining, 7U);
}

TEST(RemoveTree, ALimitOfNoEntriesTouchesNothing) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  Touch(root / "a.msi");
  EXPECT_EQ(RemoveTree(root, {.max_depth = 8, .max_entries = 0}), std::vector<fs::path>{root});
  EXPECT_TRUE(fs::exists(root / "a.msi"));
}

}  // namespace
}  // namespace q9::utils
