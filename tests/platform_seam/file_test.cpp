/*
 * Checks opening, reading, writing, replacing and syncing files against real files in a temporary
 * folder that each test makes for itself. ReadBack and WriteNew open and finish with their own
 * File, so a test can look at a path while it holds another handle on it. Error is true on
 * failure, which is why success is written as ASSERT_FALSE.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace q9::platform {
namespace {

Result<std::string> ReadBack(const std::string& path) {
  Result<File> f = OpenFile(path, kRead, 0);
  if (!f.ok()) return f.error();
  return f->ReadAll();
}

// Whether the file must be new is up to the flags: without kExclusive an existing one is opened
// too. The first step that fails ends the sequence and its error is returned.
Error WriteNew(const std::string& path, unsigned flags, std::string_view bytes) {
  Result<File> f = OpenFile(path, flags, 0600);
  if (!f.ok()) return f.error();
  if (Error err = f->WriteAll(bytes)) return err;
  if (Error err = f->Sync()) return err;
  return f->Close();
}

// One row of the table below. When opens is false the test stops after the open, so content_after
// is not looked at.
struct OpenCase {
  const char* name;
  bool exists_before;
  unsigned flags;
  bool opens;
  const char* content_after;  // after writing "new"
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFlags : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFlags, CreateTruncateAppendAndExclusiveBehaveAsOnPosix) {
  const OpenCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.file("f.txt");
  if (c.exists_before) {
    ASSERT_FALSE(WriteNew(path, kWrite | kCreate, "old-content"));
  }
  Result<File> f = OpenFile(path, c.flags, 0600);
  ASSERT_EQ(f.ok(), c.opens) << (f.ok() ? "" : f.error().message());
  if (!c.opens) return;
  ASSERT_FALSE(f->WriteAll("new"));
  ASSERT_FALSE(f->Close());
  Result<std::string> got = ReadBack(path);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, c.content_after);
}

// Without truncation, writing starts at offset 0 and leaves the tail: "new" over "old-content"
// gives "new-content". With kAppend it lands at the end, giving "old-contentnew". The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    File, OpenFlags,
    ::testing::Values(OpenCase{"missing_plain", false, kWrite, false, ""},
                      OpenCase{"missing_create", false, kWrite | kCreate, true, "new"},
                      OpenCase{"existing_overwrite", true, kWrite, true, "new-content"},
                      OpenCase{"existing_truncate", true, kWrite | kTruncate, true, "new"},
                      OpenCase{"existing_create_truncate", true, kWrite | kCreate | kTruncate, true, "new"},
                      OpenCase{"existing_append", true, kWrite | kAppend, true, "old-contentnew"},
                      OpenCase{"existing_create_append", true, kWrite | kCreate | kAppend, true, "old-contentnew"},
                      OpenCase{"existing_exclusive", true, kWrite | kCreate | kExclusive, false, ""},
                      OpenCase{"missing_exclusive", false, kWrite | kCreate | kExclusive, true, "new"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST(File, NonAsciiNamesAndBinaryContentRoundTrip) {
  testing::TempDir dir;
  const std::string path = dir.file("D\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x94\x91.bin");
  // The explicit length of 7 keeps the bytes after the embedded NUL, where a plain literal would
  // stop after "a". The CR LF pair would show any newline translation.
  std::string bytes("a\0b\r\nc\xFF", 7);
  bytes.append(200000, 'x');  // more than one read
  ASSERT_FALSE(WriteNew(path, kWrite | kCreate | kExclusive, bytes));
  Result<File> f = OpenFile(path, kRead, 0);
  ASSERT_TRUE(f.ok()) << f.error().message();
  Result<int64_t> size = f->Size();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, static_cast<int64_t>(bytes.size()));
  Result<std::string> got = f->ReadAll();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, bytes);
  // The name on disk is the same text, not a code-page rendering of it.
  const std::u8string expected(u8"D\u00e9j\u00e0 \u20ac \U0001F511.bin");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / expected));
}

// The writer stays open throughout, neither synced nor closed, so the read also shows that
// WriteAll does not keep bytes back in the process.
TEST(File, AFileOpenForWritingCanBeReadAndRenamedByOthers) {
  testing::TempDir dir;
  const std::string path = dir.file("shared.log");
  Result<File> writer = OpenFile(path, kWrite | kCreate | kAppend, 0600);
  ASSERT_TRUE(writer.ok());
  ASSERT_FALSE(writer->WriteAll("line\n"));
  Result<std::string> seen = ReadBack(path);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_EQ(*seen, "line\n");
  std::error_code ec;
  std::filesystem::rename(path, dir.file("shared.log.1"), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(File, ReplaceFilePutsTheNewContentInPlaceEvenWhileTheOldIsOpen) {
  testing::TempDir dir;
  const std::string target = dir.file("state \u00e9.json");
  const std::string staged = dir.file(".state.tmp");
  ASSERT_FALSE(WriteNew(target, kWrite | kCreate, "old"));
  ASSERT_FALSE(WriteNew(staged, kWrite | kCreate, "new"));
  // Opened before the move and read after it: the reader must still give "old" while a fresh open
  // of the same path gives "new".
  Result<File> reader = OpenFile(target, kRead, 0);
  ASSERT_TRUE(reader.ok());
  ASSERT_FALSE(MoveFileOver(staged, target));
  // value_or turns a failed read into "?", which matches neither content, so the check fails
  // without touching a missing value.
  EXPECT_EQ(ReadBack(target).value_or("?"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".state.tmp"));
  EXPECT_EQ(reader->ReadAll().value_or("?"), "old") << "an open reader keeps the file it opened";

  Error missing = MoveFileOver(dir.file("missing"), target);
  EXPECT_TRUE(missing);
  EXPECT_EQ(ReadBack(target).value_or("?"), "new") << "a failed replace leaves the target alone";
}

TEST(File, SyncDirectoryOfAnExistingFolderSucceedsAndOfAMissingOneFails) {
  testing::TempDir dir;
  EXPECT_FALSE(SyncDirectory(dir.path().string()));
  EXPECT_TRUE(SyncDirectory((dir.path() / "missing").string()));
}

}  // namespace
}  // namespace q9::platform
