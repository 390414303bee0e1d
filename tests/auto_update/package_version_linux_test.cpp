// The version of a Debian package as the agent reads it (dpkg-deb over the checked file), with
// each compression of the control member that dpkg-deb builds.
#include <gtest/gtest.h>

#include "platform/package_version.h"
#include "support/temp_data_folder.h"
#include "support/tiny_deb.h"

namespace q9::platform {
namespace {

TEST(ReadPackageVersion, ReadsTheControlVersionOfADebianPackage) {
  testing::TempDataFolder folder;
  for (const char* compression : {"gzip", "xz", "zstd", "none"}) {
    const std::string name = std::string("p-") + compression + ".deb";
    ASSERT_FALSE(testing::MakeTinyDeb(folder.root(), name, "1.0.0-184", compression).empty()) << compression;
    auto version = ReadPackageVersion(folder.root() + "/" + name);
    ASSERT_TRUE(version.ok()) << compression << ": " << version.error().message();
    EXPECT_EQ(*version, "1.0.0-184") << compression;
  }
}

TEST(ReadPackageVersion, WhatIsNoPackageHasNoVersion) {
  testing::TempDataFolder folder;
  folder.Write("text.deb", "pretend installer package\n");
  folder.Write("archive.deb", "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n");
  for (const std::string& path : {folder.path("text.deb").string(), folder.path("archive.deb").string(),
                                  folder.path("missing.deb").string(), std::string("relative.deb")}) {
    auto version = ReadPackageVersion(path);
    EXPECT_FALSE(version.ok()) << path << ": " << version.value_or("");
  }
}

}  // namespace
}  // namespace q9::platform
