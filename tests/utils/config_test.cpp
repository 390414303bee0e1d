/*
 * Tests configuration values kept in files of the data folder, the device status held in memory
 * beside its file, and the replacing of whole files. The fixture resets the cached values and the
 * status before each test. Writes through folder_ go to the disk past the cache, so a getter's
 * answer shows whether it came from memory or from the file.
 */
#include "utils/config.h"

#include <gtest/gtest.h>

#include "support/temp_data_folder.h"
#include "utils/config_test_fixture.h"
#include "utils/data_folder.h"
#include "utils/device_status.h"
#include "utils/file_routines.h"

namespace q9::utils {
namespace {

TEST_F(ConfigTest, DataFolderJoinsAndCleansSubPaths) {
  EXPECT_EQ(GetDataFolder().value(), folder_.path().string());
  EXPECT_EQ(GetDataFolder("data/verifier.db").value(), (folder_.path() / "data" / "verifier.db").string());
  EXPECT_EQ(GetDataFolder("a/../b").value(), (folder_.path() / "b").string());
}

TEST_F(ConfigTest, ValuesAreUntrimmedAndNumbersParseWholly) {
  struct Case {
    const char* content;
    // The default passed below is 7, so an expected 7 means the text was refused: "3600\n" for its
    // line end, " 5" for the leading space, "5s" for what follows the digit, and the last one for
    // overflowing int64_t.
    int64_t expected;
  } cases[] = {{"3600\n", 7}, {"4", 4},  {"-12", -12}, {"+5", 5},
               {" 5", 7},     {"5s", 7}, {"", 7},      {"99999999999999999999", 7}};
  for (const auto& c : cases) {
    // Each round uses the same key, so without this reset the first number cached would answer for
    // the later rounds.
    ResetConfigCacheForTest();
    folder_.Write("report_status_period", c.content);
    EXPECT_EQ(GetIntConfig("report_status_period", 7), c.expected) << '"' << c.content << '"';
  }
  ResetConfigCacheForTest();
  folder_.Write("login_timeout", "3600\n");
  EXPECT_EQ(GetConfig("login_timeout").value(), "3600\n");
  EXPECT_EQ(GetIntConfig("missing_key", 5), 5);
}

TEST_F(ConfigTest, CacheIsFilledOnReadAndWriteAndNeverReread) {
  EXPECT_TRUE(GetConfig("tenant").has_error());  // missing file: nothing cached
  folder_.Write("tenant", "acme");
  EXPECT_EQ(GetConfig("tenant").value(), "acme");
  folder_.Write("tenant", "edited by hand");
  EXPECT_EQ(GetConfig("tenant").value(), "acme");
  ASSERT_TRUE(SetConfig("tenant", "new").ok());
  EXPECT_EQ(folder_.Read("tenant"), "new");
  folder_.Write("tenant", "edited again");
  EXPECT_EQ(GetConfig("tenant").value(), "new");
}

TEST_F(ConfigTest, DeviceStatusTransitionsThroughFileAndMemory) {
  EXPECT_EQ(GetDeviceStatus(), "init");
  // There is no status file yet: the reload fails and leaves the status in memory as it was.
  EXPECT_TRUE(ReloadDeviceStatus().has_error());
  EXPECT_EQ(GetDeviceStatus(), "init");
  folder_.Write("device_status", "newly_installed");
  ASSERT_TRUE(ReloadDeviceStatus().ok());
  EXPECT_EQ(GetDeviceStatus(), "newly_installed");
  ASSERT_TRUE(SetDeviceStatus("reboot_needed").ok());
  EXPECT_EQ(folder_.Read("device_status"), "reboot_needed");
}

TEST_F(ConfigTest, WriteFileReplacesWholeContentAtomically) {
  std::string path = folder_.path("private.key").string();
  ASSERT_TRUE(WriteFile(path, "first version").ok());
  ASSERT_TRUE(WriteFile(path, "2nd").ok());
  // The second text is shorter than the first, so a leftover tail, as in "2ndst version", would
  // show here.
  EXPECT_EQ(folder_.Read("private.key"), "2nd");
  // Without truncation the old content is kept in front.
  ASSERT_TRUE(WriteFile(path, "+more", platform::kWrite | platform::kCreate, 0600).ok());
  EXPECT_EQ(folder_.Read("private.key"), "2nd+more");
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder_.path())) ++entries;
  EXPECT_EQ(entries, 2);  // "log" and "private.key"
  Error err = WriteFile(folder_.path("no/such/dir/file").string(), "x");
  EXPECT_EQ(err.message().rfind("Failed to open file '", 0), 0U) << err.message();
  // Without kCreate a missing file is an error, even in a folder that exists.
  EXPECT_TRUE(WriteFile(folder_.path("absent").string(), "x", platform::kWrite, 0600).has_error());
}

}  // namespace
}  // namespace q9::utils
