#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/log_capture.h"
#include "platform/file_acl.h"
#include "support/temp_data_folder.h"
#include "utils/data_folder_protection.h"

namespace q9::utils {
namespace {

namespace fs = std::filesystem;

unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A data folder left by an installation or an older agent: secrets readable by every account.
TEST(DataFolderProtectionTest, SecretsOfAnOlderFolderAreMendedOnceAndTheRestIsLeftAlone) {
  q9::testing::TempDataFolder folder;
  for (const char* name : {"k2", "private.key", "device_signature", "quit_manager", "random.db", "random.db-wal",
                           "activity.db", "data/verifier.db", "data/verifier.db-shm", "tenant", "log/service.log"}) {
    folder.Write(name, "x");
    fs::permissions(folder.path(name), fs::perms(0644));
  }
  fs::permissions(folder.path(), fs::perms(0755));
  fs::permissions(folder.path("data"), fs::perms(0755));
  // The account the verifier store is shared with keeps its entry.
  platform::ExplicitAccess grant;
  grant.AccessPermissions = platform::kGenericRead | platform::kGenericWrite;
  grant.Trustee.TrusteeForm = platform::kTrusteeIsSid;
  grant.Trustee.Name = "S-1-22-1-4242";
  const std::string verifier = folder.path("data/verifier.db").string();
  ASSERT_FALSE(platform::SetFileDacl(verifier, platform::kDaclSecurityInformation,
                                     *platform::SetEntriesInAcl({grant}, *platform::GetFileDacl(verifier))));

  fakes::LogCapture logs;
  ProtectDataFolder();
  for (const char* name : {"k2", "private.key", "device_signature", "quit_manager", "random.db", "random.db-wal",
                           "activity.db", "data/verifier.db-shm"}) {
    EXPECT_EQ(Mode(folder.path(name)), 0600U) << name;
  }
  EXPECT_EQ(Mode(folder.path()), 0700U);
  EXPECT_EQ(Mode(folder.path("data")), 0700U);
  EXPECT_EQ(platform::GetFileDacl(verifier)->value().text, "user::rw-,user:4242:rw-,group::---,mask::rw-,other::---");
  // Not secrets: configuration and logs keep their bits (the folder already shuts others out).
  EXPECT_EQ(Mode(folder.path("tenant")), 0644U);
  EXPECT_EQ(Mode(folder.path("log/service.log")), 0644U);

  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("Restricted access to the agent's account: the data folder, data, k2, private.key, "
                          "device_signature, quit_manager, random.db, random.db-wal, activity.db, "
                          "data/verifier.db, data/verifier.db-shm"),
            std::string::npos)
      << lines[0];

  // The next start finds nothing to mend and says nothing.
  logs.Clear();
  ProtectDataFolder();
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace q9::utils
