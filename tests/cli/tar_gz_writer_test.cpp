// The diagnostics archive's writer: what goes in reads back entry by entry, whatever the sizes
// around the block and buffer edges, and a name that could place a file outside the folder it is
// unpacked into, or cannot be stored, is refused without leaving half an entry.
#include "cli/tar_gz_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/tar_gz_reader.h"
#include "platform/file.h"
#include "support/temp_dir.h"
#include "utils/file_routines.h"

namespace q9::cli {
namespace {

std::string Incompressible(size_t size) {
  std::mt19937 rng(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

class TarGzWriterTest : public ::testing::Test {
 protected:
  // Writes with `fill`, then reads the archive back.
  std::vector<q9::testing::TarEntry> WriteAndRead(const std::function<void(TarGzWriter&)>& fill) {
    const std::string path = dir_.file("a.tar.gz");
    {
      Result<platform::File> file =
          platform::OpenFile(path, platform::kWrite | platform::kCreate | platform::kTruncate, 0600);
      EXPECT_TRUE(file.ok());
      TarGzWriter writer(*file, 1700000000);
      fill(writer);
      Error finished = writer.Finish();
      EXPECT_FALSE(finished) << finished.message();
    }
    Result<std::string> gz = utils::ReadFileToBytes(path);
    EXPECT_TRUE(gz.ok());
    std::string why;
    auto entries = q9::testing::ReadTarGz(*gz, why);
    EXPECT_TRUE(entries.has_value()) << why;
    return entries.value_or(std::vector<q9::testing::TarEntry>{});
  }
  q9::testing::TempDir dir_;
};

TEST_F(TarGzWriterTest, WhatIsWrittenReadsBackEntryByEntry) {
  const std::string long_folder = "./" + std::string(120, 'f');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"./empty", ""},
      {"./one", "x"},
      {"./block-less-one", std::string(511, 'a')},
      {"./block", std::string(512, 'b')},
      {"./block-and-one", std::string(513, 'c')},
      // Larger than the compressor's output buffer whether it compresses or not.
      {"./log/noise.bin", Incompressible(300 * 1024)},
      {"./log/service.log", [] {
         std::string text;
         for (int i = 0; i < 40000; ++i) text += "2026-12-18 05:00:00 INFO a line of the log " + std::to_string(i) + "\r\n";
         return text;
       }()},
      {long_folder + "/" + std::string(100, 'n'), "stored with the folders in the prefix"},
  };
  auto entries = WriteAndRead([&](TarGzWriter& w) {
    ASSERT_FALSE(w.AddFolder("."));
    ASSERT_FALSE(w.AddFolder("./log"));
    for (const auto& [name, bytes] : files) ASSERT_FALSE(w.AddFile(name, bytes)) << name;
  });
  ASSERT_EQ(entries.size(), files.size() + 2);
  EXPECT_EQ(entries[0].name, "./");
  EXPECT_EQ(entries[0].type, '5');
  EXPECT_EQ(entries[0].mode, 0700U);
  EXPECT_EQ(entries[1].name, "./log/");
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& e = entries[i + 2];
    EXPECT_EQ(e.name, files[i].first);
    EXPECT_EQ(e.type, '0') << e.name;
    EXPECT_EQ(e.mode, 0600U) << e.name;
    EXPECT_TRUE(e.bytes == files[i].second) << e.name << ": " << e.bytes.size() << " bytes read back of "
                                            << files[i].second.size();
  }
}

TEST_F(TarGzWriterTest, ANameThatCannotBeAnEntryIsRefusedAndLeavesNothing) {
  const std::vector<std::string> refused = {
      "",
      "/etc/passwd",
      "../outside",
      "./log/../../outside",
      "./a//b",
      std::string("./a\0b", 5),
      "./" + std::string(101, 'n'),                          // a last part longer than the name field
      "./" + std::string(160, 'f') + "/" + std::string(10, 'n'),  // folders longer than the prefix field
  };
  auto entries = WriteAndRead([&](TarGzWriter& w) {
    for (const std::string& name : refused) {
      EXPECT_TRUE(w.AddFile(name, "bytes")) << name;
    }
    ASSERT_FALSE(w.AddFile("./kept", "kept"));
  });
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].name, "./kept");
  EXPECT_EQ(entries[0].bytes, "kept");
}

}  // namespace
}  // namespace q9::cli
