// Access to the store files: permission bits, access lists, the sharing with the proxy account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "db/activity_db.h"
#include "db/random_db.h"
#include "db/store_test_fixture.h"
#include "db/verifier_db.h"
#include "platform/file_acl.h"
#include "support/scoped_env.h"

namespace q9::db {
namespace {

using ::testing::HasSubstr;

// Whoever the store is shared with can open its write-ahead log files too, also after a restart.
TEST_F(StoreTest, VerifierLogFilesCarryTheStoresAccessList) {
  SetProxyPermissionsForTest([](const std::string& path) -> Error {
    platform::ExplicitAccess grant;
    grant.AccessPermissions = platform::kGenericRead | platform::kGenericWrite;
    grant.Trustee.TrusteeForm = platform::kTrusteeIsSid;
    grant.Trustee.Name = "S-1-22-1-4242";  // an account of its own, not the file's owner
    auto old = platform::GetFileDacl(path);
    if (!old.ok()) return old.error();
    auto merged = platform::SetEntriesInAcl({grant}, *old);
    if (!merged.ok()) return merged.error();
    return platform::SetFileDacl(path, platform::kDaclSecurityInformation, *merged);
  });
  const std::string path = VerifierPath();
  for (int start = 0; start < 2; ++start) {
    verifierDb db;
    ASSERT_FALSE(db.Init());
    ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
    auto store = platform::GetFileDacl(path);
    ASSERT_TRUE(store.ok() && store->has_value());
    EXPECT_THAT(store->value().text, HasSubstr("4242"));
    for (const char* suffix : {"-wal", "-shm"}) {
      auto companion = platform::GetFileDacl(path + suffix);
      ASSERT_TRUE(companion.ok() && companion->has_value()) << suffix;
      EXPECT_EQ(companion->value(), store->value()) << suffix;
    }
    db.Close();  // the last connection removes the log files; the next start makes them again
  }
}

// Stores hold secrets: whatever the umask, no store file and no journal file of one is ever
// open to the owning group or to other accounts; only the account it is shared with is named.
TEST_F(StoreTest, StoresAndTheirJournalFilesAreOwnerOnly) {
  SetProxyPermissionsForTest([](const std::string& path) -> Error {
    platform::ExplicitAccess grant;
    grant.AccessPermissions = platform::kGenericRead | platform::kGenericWrite;
    grant.Trustee.TrusteeForm = platform::kTrusteeIsSid;
    grant.Trustee.Name = "S-1-22-1-4242";
    auto merged = platform::SetEntriesInAcl({grant}, *platform::GetFileDacl(path));
    if (!merged.ok()) return merged.error();
    return platform::SetFileDacl(path, platform::kDaclSecurityInformation, *merged);
  });
  const mode_t saved = ::umask(0);
  verifierDb verifier;
  randomDb random;
  activityDb activity;
  Error verifier_err = verifier.Init();
  Error random_err = random.Init();
  Error activity_err = activity.Init();
  ::umask(saved);
  ASSERT_FALSE(verifier_err);
  ASSERT_FALSE(random_err);
  ASSERT_FALSE(activity_err);
  ASSERT_FALSE(verifier.Insert({MakeUser("1", "alice")}));
  ActivityCtx event;
  event.Actor = "alice";
  event.Event = "signin";
  ASSERT_FALSE(activity.InsertActivityCache({event}));
  RandomDbUserCtx row;
  row.UserID = "1";
  row.Username = "alice";
  ASSERT_FALSE(random.InsertUser({row}));

  for (const std::string& store : {VerifierPath(), RandomPath(), ActivityPath()}) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const std::string file = store + suffix;
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07, 0U) << file << ": others have no access";
      const std::string acl = platform::GetFileDacl(file)->value().text;
      EXPECT_THAT(acl, HasSubstr("group::---")) << file;
      EXPECT_THAT(acl, HasSubstr("other::---")) << file;
      if (store == VerifierPath()) {
        EXPECT_THAT(acl, HasSubstr("user:4242:rw-")) << file;
      } else {
        EXPECT_EQ(acl, "user::rw-,group::---,other::---") << file;
      }
    }
  }
}

TEST_F(StoreTest, ProxyPermissionsStopAtTheCertificate) {
  // No certificate (and on a test machine no such account): nothing is merged into the list.
  std::optional<q9::testing::ScopedEnv> certs(std::in_place, "Q9_CERT_STORE_DIR", folder_.path("certs").string());
  std::string file = folder_.path("data/shared.db").string();
  folder_.Write("data/shared.db", "x");
  Result<std::optional<platform::AccessList>> before = platform::GetFileDacl(file);
  ASSERT_TRUE(before.ok());
  Error err = applyProxyPermissions(file);
  certs.reset();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("Unable to find cert for 'velsq9iaaccount' ("));
  EXPECT_EQ(*platform::GetFileDacl(file), *before);
  EXPECT_FALSE(std::filesystem::exists(file + ".efsusers"));
}

TEST_F(StoreTest, RandomStoreIsOwnerOnly) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  struct stat st {};
  ASSERT_EQ(::stat(RandomPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

}  // namespace
}  // namespace q9::db
