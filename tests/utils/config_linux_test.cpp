// Permission bits of the configuration files, and writes refused by a read-only folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/config.h"
#include "utils/config_test_fixture.h"
#include "utils/device_status.h"

namespace q9::utils {
namespace {

unsigned Mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Files written by hand before (with the umask's bits) end up readable by the owner only.
TEST_F(ConfigTest, WrittenValuesAreReadableByTheOwnerOnly) {
  folder_.Write("tenant", "acme");
  ASSERT_TRUE(SetConfig("tenant", "new").ok());
  EXPECT_EQ(Mode(folder_.path("tenant")), 0600U);
  folder_.Write("device_status", "newly_installed");
  ASSERT_TRUE(ReloadDeviceStatus().ok());
  ASSERT_TRUE(SetDeviceStatus("reboot_needed").ok());
  EXPECT_EQ(Mode(folder_.path("device_status")), 0600U);
}

TEST_F(ConfigTest, FailedWritesKeepOldValues) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_TRUE(SetDeviceStatus("approved").ok());
  ASSERT_TRUE(SetConfig("domain", "a.example").ok());
  chmod(folder_.path().c_str(), 0500);
  Error err = SetDeviceStatus("removed");
  EXPECT_NE(err.message().find("Failed to open file '"), std::string::npos) << err.message();
  EXPECT_EQ(GetDeviceStatus(), "approved");
  EXPECT_TRUE(SetConfig("domain", "b.example").has_error());
  EXPECT_EQ(GetConfig("domain").value(), "a.example");
  chmod(folder_.path().c_str(), 0700);
}

}  // namespace
}  // namespace q9::utils
