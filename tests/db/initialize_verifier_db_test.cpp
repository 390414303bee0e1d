/*
 * Drives initializeVerifierDb through its stages: find the sealed random key in the random store,
 * open it with the master key, migrate the verifier store by its version file, then open it.
 * Without a usable key it stops before touching the store. When migration or opening fails, it
 * removes the store file and rebuilds an empty one, and returns an error only if that recovery
 * fails too. The stores and the master key are process-wide, so the fixture closes and clears them
 * around each test and watches progress through log lines and a replaced permissions hook.
 */
#include "db/initialize_verifier_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "crypto/cipher.h"
#include "crypto/master_key.h"
#include "db/random_db.h"
#include "db/sqlite_probe.h"
#include "db/verifier_db.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"

namespace q9::db {
namespace {

using q9::testing::Probe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

inline logger::CLogger& test_log = logger::NewWithPath("lib_service", "");

// 32 bytes is a valid AES key length, so sealing under it works and tests can provoke a mismatch
// with another key of equal length.
const std::string kMasterKey(32, 'M');

// The process-wide stores, opened on this test's data folder, and every log line written.
class InitializeVerifierDbTest : public ::testing::Test {
 protected:
  // The order matters: the process-wide stores may still be open on an earlier test's folder, so
  // the cached configuration is reset and both are closed before the random store opens here.
  // StoreSealedRandomKey inserts into its table and needs that Init to have run.
  void SetUp() override {
    std::filesystem::create_directories(folder_.path("data"));
    utils::ResetConfigCacheForTest();
    GetRandomDb().Close();
    GetVerifierDb().Close();
    ASSERT_FALSE(GetRandomDb().Init());
    // Records the path and reports success, so tests can tell from proxy_calls_ when a store file
    // was newly created.
    SetProxyPermissionsForTest([this](const std::string& path) -> Error {
      proxy_calls_.push_back(path);
      return {};
    });
    logger::SetObserver([this](std::string_view line) {
      // Logged reads lines_ under the same mutex, so a line written from another thread cannot
      // disturb a search.
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The observer goes first because it captures this fixture, and the closing calls below could
    // still log.
    logger::SetObserver({});
    SetProxyPermissionsForTest(nullptr);
    GetRandomDb().Close();
    GetVerifierDb().Close();
    crypto::DestroyProtector(*crypto::MasterKey());
  }

  static void SetMasterKey() {
    // Set wipes the buffer it is given, so it receives a copy; kMasterKey is needed again for
    // sealing.
    std::string key = kMasterKey;
    ASSERT_FALSE(crypto::MasterKey()->Set(std::span<char>(key.data(), key.size())));
  }
  // Seals a fixed text under the given key and stores it as the type 1 row that
  // initializeVerifierDb looks up. Passing kMasterKey gives a key that opens; any other key gives
  // a row that is found but cannot be opened.
  void StoreSealedRandomKey(std::string_view under_key) const {
    Result<std::string> sealed = crypto::Encrypt("the device random key", under_key);
    ASSERT_TRUE(sealed.ok());
    std::string hex;
    // Iterating as unsigned char keeps each byte at two digits: 0xab prints as "ab", where a
    // signed char would print "-55" and break the blob literal.
    for (unsigned char c : *sealed) hex += fmt::format("{:02x}", c);
    Probe(folder_.path("random.db").string(),
          "INSERT INTO random (userid, value, type, algo) VALUES ('device', x'" + hex + "', 1, 'aes-gcm')");
  }
  bool Logged(std::string_view text) {
    std::lock_guard guard(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string VerifierPath() const { return folder_.path("data/verifier.db").string(); }

  q9::testing::TempDataFolder folder_;
  std::vector<std::string> proxy_calls_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

UserCtx User(const std::string& id) {
  UserCtx u;
  u.UserID = id;
  u.Username = "user" + id;
  u.SrpVerifier = "v";
  u.SrpSalt = "s";
  u.UserStatus = "Active";
  return u;
}

TEST_F(InitializeVerifierDbTest, WithoutTheMasterSealedKeyNothingIsTouched) {
  SetMasterKey();
  // An old version number would start the migration, so finding it unchanged afterwards shows that
  // the key is looked up first.
  folder_.Write("verifierdb_version", "1");
  Error err = initializeVerifierDb(test_log);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = 1;' (sql: no rows in result set)");
  EXPECT_TRUE(Logged("Unable to get encRKey (failed to find key"));
  EXPECT_FALSE(std::filesystem::exists(VerifierPath()));
  EXPECT_FALSE(GetVerifierDb().IsOpen());
  EXPECT_EQ(folder_.Read("verifierdb_version"), "1");  // not migrated
  EXPECT_FALSE(Logged("Start to update"));
}

TEST_F(InitializeVerifierDbTest, AKeyTheMasterKeyCannotOpenStopsToo) {
  SetMasterKey();
  // The row exists and the key length is valid, so this reaches the opening step, past the lookup
  // that fails in the previous test.
  StoreSealedRandomKey(std::string(32, 'X'));
  Error err = initializeVerifierDb(test_log);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Logged("Unable to create r key protector ("));
  EXPECT_FALSE(std::filesystem::exists(VerifierPath()));
  EXPECT_FALSE(GetVerifierDb().IsOpen());
}

TEST_F(InitializeVerifierDbTest, OpensTheStoreAndRecordsTheVersion) {
  SetMasterKey();
  StoreSealedRandomKey(kMasterKey);
  ASSERT_FALSE(initializeVerifierDb(test_log));
  EXPECT_TRUE(GetVerifierDb().IsOpen());
  // One call, for the file just created. The count is checked again after the second start, where
  // an existing file must not trigger another.
  EXPECT_EQ(proxy_calls_, std::vector<std::string>{VerifierPath()});
  EXPECT_EQ(folder_.Read("verifierdb_version"), "3");
  EXPECT_FALSE(Logged("initializeVerifierDb failed"));

  // A second start keeps the rows of the existing file.
  ASSERT_FALSE(GetVerifierDb().Insert({User("1")}));
  // Runs while the store is still open from the first call, so repeated initialization has to cope
  // with that.
  ASSERT_FALSE(initializeVerifierDb(test_log));
  EXPECT_EQ(GetVerifierDb().ListUsers().first.size(), 1U);
  EXPECT_EQ(proxy_calls_.size(), 1U);
}

TEST_F(InitializeVerifierDbTest, AFailedMigrationRebuildsAnEmptyStore) {
  SetMasterKey();
  StoreSealedRandomKey(kMasterKey);
  {
    // The inner block ends this separate instance before initializeVerifierDb works on the same
    // file.
    verifierDb old;
    ASSERT_FALSE(old.Init());
    ASSERT_FALSE(old.Insert({User("1"), User("2")}));
  }
  // Creating the old store may have gone through the hook too; clearing leaves only the calls made
  // by initializeVerifierDb.
  proxy_calls_.clear();
  folder_.Write("verifierdb_version", "two");  // does not parse: the migration fails

  ASSERT_FALSE(initializeVerifierDb(test_log));
  EXPECT_TRUE(Logged("Update verifier db failed"));
  EXPECT_TRUE(Logged("initializeVerifierDb failed, remove db file directly and wait to rebuild"));
  EXPECT_TRUE(Logged("recover verifier db success"));
  EXPECT_TRUE(GetVerifierDb().IsOpen());
  // The two users are gone: recovery replaces the file and does not try to rescue rows.
  EXPECT_TRUE(GetVerifierDb().ListUsers().first.empty());
  EXPECT_EQ(proxy_calls_, std::vector<std::string>{VerifierPath()});  // a new file again
  EXPECT_EQ(folder_.Read("verifierdb_version"), "3");
}

TEST_F(InitializeVerifierDbTest, AStoreWithAForeignSchemaIsRebuiltEmpty) {
  SetMasterKey();
  StoreSealedRandomKey(kMasterKey);
  {
    verifierDb old;
    ASSERT_FALSE(old.Init());
    ASSERT_FALSE(old.Insert({User("1")}));
  }
  // The account the file is shared with adds a trigger of its own.
  EXPECT_TRUE(Probe(VerifierPath(), "CREATE TRIGGER t AFTER UPDATE ON user_table BEGIN SELECT 1; END").empty());
  proxy_calls_.clear();

  ASSERT_FALSE(initializeVerifierDb(test_log));
  // Here the opening step fails, not the migration, yet it leads into the same recovery.
  EXPECT_TRUE(Logged("Unable to init verifier db"));
  EXPECT_TRUE(Logged("recover verifier db success"));
  EXPECT_TRUE(GetVerifierDb().ListUsers().first.empty());
  // A count of zero shows that the file was replaced; deleting only the rows would have left the
  // trigger in place.
  EXPECT_EQ(Probe(VerifierPath(), "SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(proxy_calls_, std::vector<std::string>{VerifierPath()});
}

// A store of an agent that kept no seals is taken over once, as its rows stand at the upgrade; a
// store already at the current version whose rows carry no seal keeps them out.
TEST_F(InitializeVerifierDbTest, RowsOfAnEarlierAgentAreTakenOverOnce) {
  SetMasterKey();
  StoreSealedRandomKey(kMasterKey);
  // Produces a store with two users and no seal file. The process-wide store is closed before its
  // files are removed, and the old instance is closed before its seal is deleted, so no open
  // handle still uses them.
  auto earlier_agent_store = [&] {
    GetVerifierDb().Close();
    std::filesystem::remove(VerifierPath());
    std::filesystem::remove(SealPathOf(VerifierPath()));
    verifierDb old;
    ASSERT_FALSE(old.Init());
    ASSERT_FALSE(old.Insert({User("1"), User("2")}));
    old.Close();
    std::filesystem::remove(SealPathOf(VerifierPath()));  // an earlier agent kept none
  };
  earlier_agent_store();
  // Version 2 makes the migration run its step to 3, which accepts the unsealed rows as they are
  // and writes seals for them.
  folder_.Write("verifierdb_version", "2");
  ASSERT_FALSE(initializeVerifierDb(test_log));
  EXPECT_TRUE(Logged("Do Updater_2_3"));
  EXPECT_EQ(folder_.Read("verifierdb_version"), "3");
  EXPECT_EQ(GetVerifierDb().ListUsers().first.size(), 2U);
#ifndef _WIN32
  // Masking with perms::all drops the set-id and sticky bits, leaving an exact comparison with
  // owner read and write.
  EXPECT_EQ(std::filesystem::status(SealPathOf(VerifierPath())).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

  earlier_agent_store();
  // Same store contents, only the version differs: at 3 no migration step runs, so unsealed rows
  // count as altered and are left out of the list.
  folder_.Write("verifierdb_version", "3");
  ASSERT_FALSE(initializeVerifierDb(test_log));
  EXPECT_TRUE(GetVerifierDb().ListUsers().first.empty());
  EXPECT_TRUE(Logged("verifier db rows altered outside the agent, ignored:"));
}

TEST_F(InitializeVerifierDbTest, RecoveryGivesUpWithTheFirstError) {
  SetMasterKey();
  StoreSealedRandomKey(kMasterKey);
  // The unreadable version makes the migration fail before any store file exists.
  folder_.Write("verifierdb_version", "two");
  // No store file to remove: the recovery stops there and the migration's error is returned.
  Error err = initializeVerifierDb(test_log);
  ASSERT_TRUE(err);
  // The path is quoted in the log line (Windows separators are escaped there).
  EXPECT_TRUE(Logged("os.Remove failed, remove "));
  // Only the end of the path is matched, because the separators before it can be written
  // differently in the log.
  EXPECT_TRUE(Logged("verifier.db: "));
  EXPECT_FALSE(Logged("recover verifier db success"));
  // After a failed recovery the store must stay closed, so callers cannot mistake it for a usable
  // empty one.
  EXPECT_FALSE(GetVerifierDb().IsOpen());
}

}  // namespace
}  // namespace q9::db
