// What the diagnostics archive carries: the logs (the installer's too), the plain configuration,
// the status and the versions; never a key or a store.
#include <gtest/gtest.h>

#include <string>

#include "cli/collect.h"
#include "cli/tar_gz_reader.h"
#include "support/temp_data_folder.h"
#include "support/temp_dir.h"
#include "utils/file_routines.h"

namespace q9::cli {
namespace {

// Builds a data folder with logs, settings and secret files, collects it, and reads the archive
// back in memory with ReadTarGz.
TEST(CollectArchiveTest, HoldsTheLogsConfigurationAndStatusButNoSecret) {
  q9::testing::TempDataFolder data;
  const std::string secret = "SECRET-KEY-BYTES-0123456789";
  data.Write("tenant", "acme");
  data.Write("log/service.log", "a line\r\n");
  data.Write("log/installer.log", "=== Verbose logging started ===\r\n");
  // The same marker goes into each secret file, so a single search per entry finds a leak from any
  // of them, under whatever name it was stored.
  for (const char* key : {"private.key", "k2", "random.db", "verifier.db", "hardware_signature"}) {
    data.Write(key, secret);
  }
  q9::testing::TempDir out;
  Result<std::string> made = CollectDiagnostics(data.path().string(), out.file("d.tar.gz"));
  ASSERT_TRUE(made.ok()) << made.error().message();
  Result<std::string> gz = utils::ReadFileToBytes(*made);
  ASSERT_TRUE(gz.ok());
  std::string why;
  auto entries = q9::testing::ReadTarGz(*gz, why);
  ASSERT_TRUE(entries.has_value()) << why;

  std::map<std::string, std::string> files;
  for (const auto& e : *entries) {
    // The search comes before the type filter, so entries that are not plain files are searched
    // too.
    EXPECT_EQ(e.bytes.find(secret), std::string::npos) << e.name << " carries a secret";
    if (e.type == '0') files[e.name] = e.bytes;
  }
  EXPECT_EQ(files["./log/service.log"], "a line\r\n");
  EXPECT_EQ(files["./log/installer.log"], "=== Verbose logging started ===\r\n");
  EXPECT_NE(files["./configuration.txt"].find("tenant=acme\n"), std::string::npos) << files["./configuration.txt"];
  for (const char* part : {"./status.txt", "./status.json", "./versions.txt"}) {
    // operator[] adds an empty string for a name that is not there, so a missing part fails here
    // as empty.
    EXPECT_FALSE(files[part].empty()) << part;
  }
  // The six are two logs, the configuration, two status files and the versions. All six names have
  // been looked up by now, so a seventh means an entry nobody expected.
  EXPECT_EQ(files.size(), 6U);
}

}  // namespace
}  // namespace q9::cli
