// Permission bits of the configuration files, and writes refused by a read-only folder.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Root writes into a read-only folder because it may pass over file permissions: this thread gives
// that right up (its effective capabilities only, so that it can take it back) for its lifetime.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH) | (1U << CAP_FOWNER));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
  [[nodiscard]] bool active() const { return active_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST_F(ConfigTest, FailedWritesKeepOldValues) {
  ASSERT_TRUE(SetDeviceStatus("approved").ok());
  ASSERT_TRUE(SetConfig("domain", "a.example").ok());
  chmod(folder_.path().c_str(), 0500);
  {
    WithoutPermissionOverride plain_rights;
    ASSERT_TRUE(plain_rights.active()) << "the permission override could not be given up";
    Error err = SetDeviceStatus("removed");
    EXPECT_NE(err.message().find("Failed to open file '"), std::string::npos) << err.message();
    EXPECT_EQ(GetDeviceStatus(), "approved");
    EXPECT_TRUE(SetConfig("domain", "b.example").has_error());
    EXPECT_EQ(GetConfig("domain").value(), "a.example");
  }
  chmod(folder_.path().c_str(), 0700);
}

}  // namespace
}  // namespace q9::utils
