// What the removal does on Windows with a file that another handle holds without sharing its
// deletion (a package Windows Installer or a virus scanner still reads): the file and the folders
// above it stay and are reported, the rest goes, and the call returns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"
#include "utils/remove_tree.h"

namespace q9::utils {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeWindows, AFileHeldOpenStaysAndTheRestIsRemoved) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "installers";
  fs::create_directories(root / "a");
  fs::create_directories(root / "b");
  std::ofstream(root / "b" / "done.msi") << "x";
  // The C runtime opens without FILE_SHARE_DELETE: deleting the file fails while this is open.
  std::ofstream held(root / "a" / "held.msi");
  held << "x";
  held.flush();

  const std::vector<fs::path> left = RemoveTree(root);

  EXPECT_EQ(left, (std::vector<fs::path>{root / "a" / "held.msi", root / "a", root}));
  EXPECT_TRUE(fs::exists(root / "a" / "held.msi"));
  EXPECT_FALSE(fs::exists(root / "b"));
  held.close();
  EXPECT_TRUE(RemoveTree(root).empty());
}

}  // namespace
}  // namespace q9::utils
