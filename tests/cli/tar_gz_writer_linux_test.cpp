// The archives the writer makes are what the system's own gzip and tar read: checksums, lengths
// and long names as they expect them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "cli/tar_gz_writer.h"
#include "platform/file.h"
#include "platform/run_program.h"
#include "support/temp_dir.h"
#include "utils/file_routines.h"

namespace q9::cli {
namespace {

TEST(TarGzWriterSystemTools, GzipAndTarReadTheArchiveBackByteForByte) {
  q9::testing::TempDir dir;
  // A fixed seed gives the same noise on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::string noise(200 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  // At 223 characters this does not fit the 100-byte name field. It has to be split at the last
  // slash: 132 characters go to the prefix, which holds 155, and 90 to the name.
  const std::string long_name = "./" + std::string(130, 'f') + "/" + std::string(90, 'n');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"./log/service.log", "a line\r\n"}, {"./log/noise.bin", noise}, {"./empty", ""}, {long_name, "deep"}};
  const std::string archive = dir.file("a.tar.gz");
  {
    // The file and the writer live in this inner block only, so both are gone before gzip and tar
    // open the archive.
    Result<platform::File> file = platform::OpenFile(archive, platform::kWrite | platform::kCreate, 0600);
    ASSERT_TRUE(file.ok());
    TarGzWriter writer(*file, 1700000000);
    ASSERT_FALSE(writer.AddFolder("."));
    ASSERT_FALSE(writer.AddFolder("./log"));
    ASSERT_FALSE(writer.AddFolder("./" + std::string(130, 'f')));
    for (const auto& [name, bytes] : files) ASSERT_FALSE(writer.AddFile(name, bytes)) << name;
    // Finish has to come after the last entry, as it completes the archive that the tools below
    // read.
    ASSERT_FALSE(writer.Finish());
  }
  // gzip -t unpacks without writing anything and compares the checksum and length in the trailer.
  Result<platform::RunOutput> tested = platform::Run({"/bin/gzip", "-t", archive});
  ASSERT_TRUE(tested.ok());
  EXPECT_EQ(tested->exit_status, 0) << tested->output;
  const std::string out = dir.file("out");
  // tar -C changes into the folder and does not create it, so it must exist first.
  std::filesystem::create_directory(out);
  Result<platform::RunOutput> unpacked = platform::Run({"/bin/tar", "-xzf", archive, "-C", out});
  ASSERT_TRUE(unpacked.ok());
  ASSERT_EQ(unpacked->exit_status, 0) << unpacked->output;
  for (const auto& [name, bytes] : files) {
    Result<std::string> read = utils::ReadFileToBytes(out + "/" + name);
    ASSERT_TRUE(read.ok()) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the name and not 200 KiB of noise.
    EXPECT_TRUE(*read == bytes) << name;
  }
}

}  // namespace
}  // namespace q9::cli
