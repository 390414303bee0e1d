/*
 * Maps files written into a temporary folder and compares the view with the bytes that went in,
 * then tries an empty file, a missing one and a folder.
 */
#include "platform/mapped_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "support/temp_dir.h"

namespace q9::platform {
namespace {

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(std::filesystem::u8path(path), std::ios::binary) << bytes;
}

// Every byte as it is in the file, over several pages; the view outlives a move of its owner.
TEST(MappedFile, ShowsTheWholeFileInPlace) {
  testing::TempDir dir;
  // 196625 bytes: the 17 extra leave the last page partly filled, so the view has to end at the
  // file's size and not at a page boundary.
  std::string bytes(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 256);
  Write(dir.file("package"), bytes);
  Result<MappedFile> mapped = MappedFile::Open(dir.file("package"));
  ASSERT_TRUE(mapped.ok()) << mapped.error().message();
  EXPECT_EQ(mapped->bytes(), bytes);
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), bytes);
}

TEST(MappedFile, AnEmptyFileHasNoBytesAndNothingElseMaps) {
  testing::TempDir dir;
  Write(dir.file("empty"), "");
  Result<MappedFile> empty = MappedFile::Open(dir.file("empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  // An empty file opens successfully with an empty view, unlike the missing file and the folder
  // below, which are errors.
  EXPECT_TRUE(empty->bytes().empty());
  EXPECT_FALSE(MappedFile::Open(dir.file("missing")).ok());
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_FALSE(MappedFile::Open(dir.file("folder")).ok());
}

}  // namespace
}  // namespace q9::platform
