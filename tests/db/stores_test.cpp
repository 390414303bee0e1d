/*
 * Runs the verifier, random-key and activity stores against real SQLite files in a throw-away
 * folder. A test usually writes through a store object, then reads back through it or with Probe,
 * whose separate connection shows what the file really holds and can also change it behind the
 * store's back. An Error is true when something failed, so ASSERT_FALSE around a call demands
 * success. The fixture's proxy_calls_ and proxy_result_ record and steer the step that shares the
 * verifier file. Apart from the tests of unopened stores, a store is initialised before it is
 * used.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/activity_db.h"
#include "db/random_db.h"
#include "db/sqlite_probe.h"
#include "db/store_test_fixture.h"
#include "db/verifier_db.h"

namespace q9::db {
namespace {

using q9::testing::Probe;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// ---- every store before Init ----------------------------------------------------------------

TEST_F(StoreTest, EveryOperationFailsBeforeInit) {
  // The quotes in the expected message are empty because a store has no path before Init. The
  // check comes ahead of looking at the arguments, so even an empty batch or an empty name reports
  // it.
  verifierDb verifier;
  randomDb random;
  activityDb activity;
  const std::string expected = "DB '' hasn't been initialized";
  EXPECT_EQ(verifier.Insert({MakeUser("1", "a")}).message(), expected);
  EXPECT_EQ(verifier.Delete({}).message(), expected);
  EXPECT_EQ(verifier.DeleteAll().message(), expected);
  EXPECT_EQ(verifier.Get("").second.message(), expected);
  EXPECT_EQ(verifier.GetByUserID("1").error().message(), expected);
  EXPECT_EQ(random.InsertUser({}).message(), expected);
  EXPECT_EQ(random.DeleteUser({}).message(), expected);
  EXPECT_EQ(random.GetUser("1", "").second.message(), expected);
  EXPECT_EQ(random.RandomKeyByMaster().error().message(), expected);
  EXPECT_EQ(random.RandomKeyByUser("a").error().message(), expected);
  EXPECT_EQ(activity.InsertActivityCache({}).message(), expected);
  EXPECT_EQ(activity.DeleteActivityCache({}).message(), expected);
  EXPECT_EQ(activity.ListActivityCache(10).second.message(), expected);
}

TEST_F(StoreTest, InstancesAreCreatedOnceAndUnopened) {
  // Addresses are compared: each accessor has to hand out the same object on repeated calls, or
  // callers would work on separate handles.
  EXPECT_EQ(&GetVerifierDb(), &GetVerifierDb());
  EXPECT_EQ(&GetRandomDb(), &GetRandomDb());
  EXPECT_EQ(&GetActivityDb(), &GetActivityDb());
  // Fetching the instance does not open it, and the path below can be asked for without opening it
  // either.
  EXPECT_FALSE(GetVerifierDb().IsOpen());
  Result<std::string> path = GetVerifierDbPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, VerifierPath());
}

// ---- schemas ----------------------------------------------------------------------------------

TEST_F(StoreTest, SchemasAreCreatedWordForWord) {
  verifierDb verifier;
  randomDb random;
  activityDb activity;
  ASSERT_FALSE(verifier.Init());
  ASSERT_FALSE(random.Init());
  ASSERT_FALSE(activity.Init());

  // The declarations of one table, in column order. The order matters because it is checked along
  // with the wording.
  struct Expect {
    std::string path;
    std::string name;
    std::vector<std::string> declarations;
  };
  const Expect tables[] = {
      {VerifierPath(),
       "user_table",
       {"userid TEXT NOT NULL PRIMARY KEY", "username TEXT COLLATE NOCASE NOT NULL UNIQUE",
        "display_name TEXT COLLATE NOCASE NOT NULL", "hash_type TEXT", "hash_meta TEXT", "srp_verifier TEXT NOT NULL",
        "srp_salt TEXT NOT NULL", "user_status TEXT NOT NULL", "uid INTEGER", "gid INTEGER", "totp_key TEXT",
        "privilege TEXT", "version INTEGER"}},
      {RandomPath(),
       "user",
       {"userid TEXT NOT NULL PRIMARY KEY", "username TEXT NOT NULL COLLATE NOCASE UNIQUE",
        "fullname TEXT COLLATE NOCASE", "pw_dirty INTEGER NOT NULL", "hash_type TEXT NOT NULL",
        "hash_meta TEXT NOT NULL", "last_login INTEGER DEFAULT 0 NOT NULL"}},
      {RandomPath(),
       "random",
       {"userid TEXT NOT NULL PRIMARY KEY", "value BLOB NOT NULL", "type INTEGER NOT NULL", "algo TEXT NOT NULL"}},
      {ActivityPath(),
       "activity_cache",
       {"id INTEGER PRIMARY KEY AUTOINCREMENT", "level INTEGER NOT NULL", "log_time TIMESTAMP NOT NULL",
        "actor TEXT NOT NULL", "event TEXT NOT NULL", "display_args JSON NOT NULL"}},
  };
  for (const Expect& t : tables) {
    Rows rows = Probe(t.path, "SELECT sql FROM sqlite_master WHERE type='table' AND name='" + t.name + "'");
    // Probe reports a failure as one row too, so this count alone does not prove success. An
    // "ERROR: ..." row is caught by the search for the first declaration.
    ASSERT_EQ(rows.size(), 1U) << t.name;
    const std::string& sql = rows[0][0];
    size_t pos = 0;
    for (const std::string& decl : t.declarations) {
      // The search resumes behind the previous match, so a declaration that exists but stands too
      // early in the statement is not found. Text between the matches is not compared.
      size_t found = sql.find(decl, pos);
      ASSERT_NE(found, std::string::npos) << t.name << ": " << decl << " in order in " << sql;
      pos = found + decl.size();
    }
  }
  // For the indexes the whole stored statement is compared, including the table they belong to and
  // the order of their columns.
  EXPECT_EQ(Probe(VerifierPath(), "SELECT tbl_name, sql FROM sqlite_master WHERE name='user_table_userid_idx'"),
            (Rows{{"user_table", "CREATE INDEX user_table_userid_idx ON user_table (userid)"}}));
  EXPECT_EQ(Probe(RandomPath(), "SELECT tbl_name, sql FROM sqlite_master WHERE name='user_name_idx'"),
            (Rows{{"user", "CREATE INDEX user_name_idx ON user (username, fullname)"}}));
}

// ---- opening ---------------------------------------------------------------------------------

TEST_F(StoreTest, VerifierProxyPermissionsOnlyForANewFile) {
  {
    // The inner scope ends this object's life before the file is opened again below, so the second
    // half starts like a new run of the program.
    verifierDb db;
    ASSERT_FALSE(db.Init());
    // The recorder saw one call, with the path of the file that was just created.
    EXPECT_EQ(proxy_calls_, std::vector<std::string>{VerifierPath()});
    ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
    // A repeated Init replaces the handle; the file is not new any more.
    ASSERT_FALSE(db.Init());
    EXPECT_EQ(proxy_calls_.size(), 1U);
    // The row written before the second Init is still there, so replacing the handle did not
    // recreate the file.
    EXPECT_EQ(db.ListUsers().first.size(), 1U);
  }
  verifierDb reopened;
  ASSERT_FALSE(reopened.Init());
  EXPECT_EQ(proxy_calls_.size(), 1U);
  auto [users, err] = reopened.ListUsers();
  ASSERT_FALSE(err);
  // Whole users are compared, which shows that each field survived the reopening and not just the
  // identifier.
  EXPECT_THAT(users, ElementsAre(MakeUser("1", "alice")));
}

// The account the verifier store is shared with opens the store file and nothing else: on
// Windows, where a file made beside the store is encrypted for the agent alone, the store keeps
// no write-ahead log (its "-wal" and "-shm" files); elsewhere it does.
TEST_F(StoreTest, TheSharedStoreKeepsNoLogFilesWhereNewFilesAreTheAgentsAlone) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
  const std::string path = VerifierPath();
#if defined(_WIN32)
  // "delete" is SQLite's rollback journal, which is removed when a transaction ends, so no
  // companion file stays beside the store.
  EXPECT_EQ(Probe(path, "PRAGMA journal_mode"), (Rows{{"delete"}}));
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));
#else
  // Write-ahead mode is recorded in the database file itself, which is why Probe's own connection
  // can report it.
  EXPECT_EQ(Probe(path, "PRAGMA journal_mode"), (Rows{{"wal"}}));
#endif
  EXPECT_THAT(db.ListUsers().first, ElementsAre(MakeUser("1", "alice")));
}

TEST_F(StoreTest, VerifierFailedProxyPermissionsLeaveNoUnprotectedFile) {
  // From here on the recorder answers with this error, as if the account could not be given
  // access.
  proxy_result_ = Error::New("Unable to find cert for 'velsq9iaaccount' (cert not found)");
  verifierDb db;
  Error err = db.Init();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Unable to find cert for 'velsq9iaaccount' (cert not found)");
  // A failed Init leaves the store unopened, so later calls give the same error as before any
  // Init.
  EXPECT_FALSE(db.IsOpen());
  EXPECT_THAT(db.Get("").second.message(), HasSubstr("hasn't been initialized"));
  // The file has to be gone. If it stayed, the next Init would take it for an existing store and
  // skip the sharing step, which runs for new files.
  EXPECT_FALSE(std::filesystem::exists(VerifierPath()));

  // The next Init sees a new file again and protects it.
  proxy_result_ = Error();
  ASSERT_FALSE(db.Init());
  // One call from the failed attempt and one from the successful one.
  EXPECT_EQ(proxy_calls_.size(), 2U);
  EXPECT_TRUE(db.IsOpen());
}

TEST_F(StoreTest, SharedMemoryDatabaseIsNeverNew) {
  verifierDb db;
  ASSERT_FALSE(db.InitWithPath(std::string(kSharedMemoryDb)));
  // The shared in-memory database has no file to protect, so opening it does not reach the sharing
  // step, although it starts out empty like a new store.
  EXPECT_TRUE(proxy_calls_.empty());
  ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
  EXPECT_EQ(db.ListUsers().first.size(), 1U);
}

TEST_F(StoreTest, VerifierInitFailsWithoutTheDataFolder) {
  // SetUp created this folder. Removing it leaves the store's file without a parent.
  std::filesystem::remove_all(folder_.path("data"));
  verifierDb db;
  // Init reports the missing folder as an error and does not create it, as the next check
  // confirms.
  EXPECT_TRUE(db.Init());
  EXPECT_FALSE(std::filesystem::exists(folder_.path("data")));
}

TEST_F(StoreTest, RandomStoreOpensOnce) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  // Already open: success at once, even for another path.
  ASSERT_FALSE(db.InitWithPath(folder_.path("other.db").string()));
  // This differs from the verifier store, where a second Init replaces the handle. Here the first
  // path stays in force and the other file is not even created.
  EXPECT_EQ(db.path(), RandomPath());
  EXPECT_FALSE(std::filesystem::exists(folder_.path("other.db")));
}

TEST_F(StoreTest, ExistingFilesKeepTheirRows) {
  {
    randomDb random;
    activityDb activity;
    ASSERT_FALSE(random.Init());
    ASSERT_FALSE(activity.Init());
    // The values follow the column order of the user table: identifier, name, full name, dirty
    // flag, hash type, hash data and last login.
    ASSERT_FALSE(random.InsertUser({{"1", "alice", "Alice", true, "t", "m", 5}}));
    ASSERT_FALSE(activity.InsertActivityCache({ActivityCtx{0, 4, {}, "agent", "user.disabled", {}}}));
  }
  randomDb random;
  activityDb activity;
  ASSERT_FALSE(random.Init());
  ASSERT_FALSE(activity.Init());
  EXPECT_EQ(random.GetUser("1", "").first.Username, "alice");
  EXPECT_EQ(activity.ListActivityCache(10).first.size(), 1U);
}

// ---- the batch routine ----------------------------------------------------------------------------

TEST_F(StoreTest, BatchIsAllOrNothing) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  // A plain INSERT: the third user repeats the first one's identifier and violates the key.
  const std::string sql =
      "INSERT INTO user_table (userid, username, display_name, srp_verifier, srp_salt, user_status) "
      "VALUES (?,?,?,?,?,?)";
  // The three names differ, so the repeated identifier "1" is the one thing that can clash.
  std::vector<UserCtx> users = {MakeUser("1", "a"), MakeUser("2", "b"), MakeUser("1", "c")};
  Error err = db.ExecSql(users, sql, [](Stmt& stmt, const Entry& entry) -> Error {
    // An Entry holds a pointer to the list item. std::get_if returns a pointer to that pointer, or
    // null for another item type, hence the two dereferences. The callback must ask for the type
    // that the list was made of.
    const UserCtx& u = **std::get_if<const UserCtx*>(&entry);
    return stmt.Exec({u.UserID, u.Username, u.DisplayName, u.SrpVerifier.view(), u.SrpSalt, u.UserStatus});
  });
  ASSERT_TRUE(err);
  // The message names the statement, the failing entry and SQLite's reason. The entry is printed
  // without its verifier, salt and one-time key, which would otherwise reach whoever reads the
  // error.
  EXPECT_EQ(err.message(), "fill statement failed, sql: '" + sql +
                               "', entry: {1 c c Display argon2 m=64 Active 1000 2000 general 7} "
                               "(UNIQUE constraint failed: user_table.userid)");
  // Users "1" and "2" had been inserted before the third one failed, so an empty table proves that
  // the whole batch was rolled back.
  EXPECT_TRUE(db.ListUsers().first.empty());
  // The connection is usable afterwards: no transaction was left open.
  ASSERT_FALSE(db.Insert({MakeUser("9", "z")}));
  EXPECT_EQ(Probe(VerifierPath(), "SELECT userid FROM user_table"), (Rows{{"9"}}));
}

TEST_F(StoreTest, FailingFillStopsTheBatchAndKeepsItsCause) {
  // A sentinel lets the test ask with Is whether the cause itself survives the wrapping, which
  // comparing text alone would not show.
  static const Sentinel kBoom{"boom"};
  activityDb db;
  ASSERT_FALSE(db.Init());
  std::vector<uint64_t> entries = {1, 2, 3, 4};
  std::vector<uint64_t> seen;
  Error err = db.ExecSql(entries,
                         "INSERT INTO activity_cache (level, log_time, actor, event, display_args) "
                         "VALUES (?, 'x', 'a', 'e', '[]')",
                         [&](Stmt& stmt, const Entry& entry) -> Error {
                           uint64_t n = **std::get_if<const uint64_t*>(&entry);
                           seen.push_back(n);
                           if (n == 3) return kBoom;
                           // The entry fills the single placeholder, the level. The other columns
                           // are literals in the statement.
                           return stmt.Exec({static_cast<int64_t>(n)});
                         });
  EXPECT_TRUE(Is(err, kBoom));
  EXPECT_THAT(err.message(), HasSubstr("entry: 3 (boom)"));
  // Entry 4 is missing because the batch stops at the first callback that fails.
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3}));
  // Entries 1 and 2 were already executed, and the rollback takes them out again.
  EXPECT_EQ(Probe(ActivityPath(), "SELECT count(*) FROM activity_cache"), (Rows{{"0"}}));
}

TEST_F(StoreTest, SecretsNeverAppearInBatchErrors) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  UserCtx u = MakeUser("1", "alice");
  // Giving just the identifier leaves required columns empty, so SQLite refuses the row and the
  // error has to describe the user.
  Error err = db.ExecSql(std::vector<UserCtx>{u}, "INSERT INTO user_table (userid) VALUES (?)",
                         [](Stmt& stmt, const Entry& entry) -> Error {
                           return stmt.Exec({(*std::get_if<const UserCtx*>(&entry))->UserID});
                         });
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("NOT NULL constraint failed"));
  // The same user goes through three ways to fail: a constraint, a statement that does not
  // prepare, and a callback that returns an error. The second passes an empty callback, as
  // preparing fails before it would be called.
  for (const Error& e : {err, db.ExecSql(std::vector<UserCtx>{u}, "INSERT", {}),
                         db.ExecSql(std::vector<UserCtx>{u}, "SELECT 1",
                                    [](Stmt&, const Entry&) -> Error { return Error::New("failed"); })}) {
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), Not(HasSubstr(std::string(u.SrpVerifier.view()))));
    EXPECT_THAT(e.message(), Not(HasSubstr(u.SrpSalt)));
    EXPECT_THAT(e.message(), Not(HasSubstr(std::string(u.TOTPKey.view()))));
  }
}

TEST_F(StoreTest, BatchRejectsWhatIsNotAList) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  const std::string sql = "DELETE FROM user";
  int calls = 0;
  // One record is passed instead of a vector of records. It is refused before the callback runs,
  // which the counter below confirms.
  Error err = db.ExecSql(RandomDbUserCtx{"1", "alice", "", false, "", "", 0}, sql, [&](Stmt&, const Entry&) -> Error {
    ++calls;
    return {};
  });
  EXPECT_EQ(err.message(), "invalid entry, sql: 'DELETE FROM user'");
  EXPECT_EQ(calls, 0);
  // An empty list runs nothing and commits an empty transaction.
  EXPECT_FALSE(db.ExecSql(std::vector<RandomDbUserCtx>{}, sql, [&](Stmt&, const Entry&) -> Error {
    ++calls;
    return {};
  }));
  // The statement would empty the table, but it is executed from within the callback, once per
  // entry, so an empty list leaves the rows alone.
  EXPECT_EQ(calls, 0);
  // A statement that does not prepare.
  EXPECT_EQ(db.ExecSql(std::vector<uint64_t>{1}, "DELETE FROM nowhere", {}).message(),
            "failed to prepare statement: 'DELETE FROM nowhere' (no such table: nowhere)");
}

// ---- the verifier store ----------------------------------------------------------------------------

TEST_F(StoreTest, VerifierKeepsEveryFieldAndEmptyTextStaysText) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  UserCtx full = MakeUser("id-1", "alice");
  // Texts that are not set here stay empty. The negative number and the largest 64-bit value check
  // that integers are neither cut short nor read as unsigned.
  UserCtx sparse;
  sparse.UserID = "id-2";
  sparse.Username = "bob";
  sparse.UID = -1;
  sparse.Version = INT64_MAX;
  ASSERT_FALSE(db.Insert({full, sparse}));

  Result<UserCtx> got = db.GetByUserID("id-1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, full);
  got = db.GetByUserID("id-2");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, sparse);
  // typeof tells an empty text from a NULL, which Probe's plain output and the comparison above
  // might not. A NULL here would also make the row unreadable:
  // RowsNotWrittenByTheAgentCountAsAbsent sets hash_type to NULL and the row then counts as
  // absent.
  EXPECT_EQ(Probe(VerifierPath(),
                  "SELECT typeof(display_name), typeof(hash_type), typeof(totp_key), typeof(privilege), typeof(uid) "
                  "FROM user_table WHERE userid='id-2'"),
            (Rows{{"text", "text", "text", "text", "integer"}}));
}

TEST_F(StoreTest, VerifierNameCollisionReplacesTheOtherRow) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.Insert({MakeUser("1", "Alice"), MakeUser("2", "bob")}));
  // The name column ignores case and is unique, so "ALICE" clashes with "Alice" although the
  // identifiers differ. The insert removes row 1 and keeps row 3.
  ASSERT_FALSE(db.Insert({MakeUser("3", "ALICE")}));
  EXPECT_EQ(Probe(VerifierPath(), "SELECT userid, username FROM user_table ORDER BY userid"),
            (Rows{{"2", "bob"}, {"3", "ALICE"}}));
  // Same identifier: the row is replaced in place.
  UserCtx changed = MakeUser("2", "bobby");
  changed.UserStatus = "Disabled";
  ASSERT_FALSE(db.Insert({changed}));
  // The identifier decides which row is replaced, so the name may change together with the other
  // fields.
  EXPECT_EQ(*db.GetByUserID("2"), changed);
}

TEST_F(StoreTest, GetByUserIDNeedsExactlyOneRow) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  // With no rows at all, the empty identifier finds nobody.
  EXPECT_TRUE(Is(db.GetByUserID("").error(), ErrUserNotFound));
  ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
  // An empty identifier reads every row: one row is that user.
  Result<UserCtx> only = db.GetByUserID("");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->UserID, "1");
  // A second row makes the empty identifier ambiguous. That gives the same error as no match, so a
  // caller is not handed an arbitrary user.
  ASSERT_FALSE(db.Insert({MakeUser("2", "bob")}));
  EXPECT_TRUE(Is(db.GetByUserID("").error(), ErrUserNotFound));
  EXPECT_TRUE(Is(db.GetByUserID("3").error(), ErrUserNotFound));
  EXPECT_EQ(db.GetByUserID("3").error().message(), "user not found");
  // The identifier is a value, never SQL.
  EXPECT_TRUE(Is(db.GetByUserID("1' OR '1'='1").error(), ErrUserNotFound));
  EXPECT_EQ(db.GetByUserID("2")->Username, "bob");
}

// The store is shared with another account, which may write it: a row it planted or changed, or
// one the agent cannot read, is not the agent's and counts as absent; the others read as written.
TEST_F(StoreTest, RowsNotWrittenByTheAgentCountAsAbsent) {
  // Each statement alters the store as the other account could. The name labels failures, and
  // "planted" also selects an extra step in the loop.
  struct Case {
    std::string name;
    std::string sql;
  } cases[] = {
      {"one-time key blanked", "UPDATE user_table SET totp_key = '' WHERE userid = '2'"},
      {"one-time key replaced", "UPDATE user_table SET totp_key = 'JBSWY3DPEHPK3PXP' WHERE userid = '2'"},
      {"verifier replaced", "UPDATE user_table SET srp_verifier = 'abcdef' WHERE userid = '2'"},
      {"salt replaced", "UPDATE user_table SET srp_salt = '00' WHERE userid = '2'"},
      {"password method replaced", "UPDATE user_table SET hash_type = 'srp-sha256', hash_meta = '' WHERE userid = '2'"},
      {"status changed", "UPDATE user_table SET user_status = 'Disabled' WHERE userid = '2'"},
      {"privilege changed", "UPDATE user_table SET privilege = 'general' WHERE userid = '2'"},
      {"renamed", "UPDATE user_table SET username = 'root' WHERE userid = '2'"},
      {"version changed", "UPDATE user_table SET version = 99 WHERE userid = '2'"},
      {"identifier moved", "UPDATE user_table SET userid = '9' WHERE userid = '2'"},
      {"unreadable", "UPDATE user_table SET hash_type = NULL WHERE userid = '2'"},
      {"planted",
       "INSERT INTO user_table (userid, username, display_name, srp_verifier, srp_salt, user_status, "
       "totp_key, privilege) VALUES ('2-evil', 'root', '', 'ab', 'cd', 'Disabled', '', 'general')"},
  };
  verifierDb db;
  ASSERT_FALSE(db.Init());
  for (const Case& c : cases) {
    // Every case starts from an empty store, since a row altered by the previous case would
    // otherwise still be there.
    ASSERT_FALSE(db.DeleteAll());
    UserCtx bob = MakeUser("2", "bob");
    bob.TOTPKey = "GEZDGNBVGY3TQOJQ";
    // The privilege is raised so that the case which sets it to 'general' is a real change. With
    // the default user it would write the same value, and the row would still match its seal.
    bob.Privilege = "administrator";
    ASSERT_FALSE(db.Insert({MakeUser("1", "alice"), bob, MakeUser("3", "carol")}));
    // The planted row comes in addition to the others, so bob is deleted first. That way the same
    // two users, 1 and 3, are expected in every case.
    if (c.name == "planted") {
      ASSERT_FALSE(db.Delete({bob}));
    }
    // Probe writes past the store object, so the row changes while its seal does not. An empty
    // result means that the statement gave neither rows nor an error row.
    ASSERT_TRUE(Probe(VerifierPath(), c.sql).empty()) << c.name;
    auto [users, err] = db.ListUsers();
    // A row that does not match its seal is left out without an error, so one altered row cannot
    // block the listing of the others.
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    std::vector<std::string> ids;
    for (const UserCtx& u : users) ids.push_back(u.UserID);
    EXPECT_THAT(ids, ElementsAre("1", "3")) << c.name;
    // These are bob's own identifier, the one he is moved to, and the planted one. All are asked
    // for in each case, because a moved row must be found under neither its old nor its new
    // identifier.
    for (std::string id : {"2", "9", "2-evil"}) {
      EXPECT_TRUE(Is(db.GetByUserID(id).error(), ErrUserNotFound)) << c.name;
    }
    EXPECT_EQ(db.GetByUserID("1")->Username, "alice") << c.name;
  }
#ifndef _WIN32
  // The seals are the agent's alone (on Windows through the private list of the folder they are in).
  EXPECT_EQ(fs::status(SealPathOf(VerifierPath())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// The agent's own writes keep their seals: a rewrite, a rename that takes another row's name and
// a deletion leave nothing that a later planted copy of an old row could match.
TEST_F(StoreTest, TheAgentsOwnWritesStaySealed) {
  // Seals are kept in a database of their own, at SealPathOf the store's path, with one row per
  // user identifier. The test reads it directly to see which seals remain.
  verifierDb db;
  ASSERT_FALSE(db.Init());
  UserCtx alice = MakeUser("1", "alice");
  ASSERT_FALSE(db.Insert({alice, MakeUser("2", "bob")}));
  alice.UserStatus = "Disabled";
  ASSERT_FALSE(db.Insert({alice}));
  // Reading the changed status back shows that the rewrite renewed the seal. With the old one the
  // row would count as absent.
  EXPECT_EQ(db.GetByUserID("1")->UserStatus, "Disabled");
  // A new row named like bob replaces bob's row, and bob's seal goes with it.
  ASSERT_FALSE(db.Insert({MakeUser("3", "BOB")}));
  // Seal 2 is gone although the insert named user 3 alone. The store has to find out which row a
  // name clash removes.
  EXPECT_EQ(Probe(SealPathOf(VerifierPath()), "SELECT userid FROM verifier_seal ORDER BY userid"),
            (Rows{{"1"}, {"3"}}));
  ASSERT_FALSE(db.Delete({alice}));
  EXPECT_EQ(Probe(SealPathOf(VerifierPath()), "SELECT userid FROM verifier_seal"), (Rows{{"3"}}));
  ASSERT_FALSE(db.DeleteAll());
  // An empty result also rules out an error row, so the seal table still exists and just holds
  // nothing.
  EXPECT_TRUE(Probe(SealPathOf(VerifierPath()), "SELECT userid FROM verifier_seal").empty());
}

TEST_F(StoreTest, VerifierDeletes) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.Insert({MakeUser("1", "a"), MakeUser("2", "b"), MakeUser("3", "c")}));
  // Rows are matched by identifier: user 2 goes although the name given differs from the stored
  // "b". The unknown identifier 404 matches nothing and is not an error.
  ASSERT_FALSE(db.Delete({MakeUser("2", "ignored"), MakeUser("404", "none")}));
  EXPECT_EQ(Probe(VerifierPath(), "SELECT userid FROM user_table ORDER BY userid"), (Rows{{"1"}, {"3"}}));
  ASSERT_FALSE(db.DeleteAll());
  EXPECT_TRUE(db.ListUsers().first.empty());
}

TEST_F(StoreTest, ConcurrentBatchesAndReadsShareOneHandleSafely) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  // Keeps the reader looping for as long as the writers run. It is atomic because one thread
  // clears it while another tests it.
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and step together make the identifier, for example "2-17", so batches of
        // different threads do not clash and an unexpected error points to the sharing of the
        // handle.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Every second batch fails on purpose: its rollback must not take other threads' rows.
        std::vector<UserCtx> batch = {MakeUser(id, "name-" + id)};
        if (i % 2 == 1) batch.push_back(MakeUser("bad-" + id, ""));
        // Odd steps insert nothing but an identifier, which breaks the NOT NULL columns. Even
        // steps are ordinary inserts that must succeed.
        Error err = i % 2 == 1 ? db.ExecSql(batch, "INSERT INTO user_table (userid) VALUES (?)",
                                            [](Stmt& stmt, const Entry& e) -> Error {
                                              return stmt.Exec({(*std::get_if<const UserCtx*>(&e))->UserID});
                                            })
                               : db.Insert(batch);
        // Counts a wrong outcome either way: an odd step that succeeded or an even one that
        // failed. The count is checked after joining, so no assertion runs inside the threads.
        if (static_cast<bool>(err) != (i % 2 == 1)) ++failures;
      }
    });
  }
  // Reads through the same handle while batches commit and roll back. Any error counts, but the
  // number of rows seen on the way is left open.
  std::thread reader([&] {
    while (writing) {
      if (db.ListUsers().second) ++failures;
    }
  });
  for (auto& t : threads) t.join();
  // The order matters: the writers are joined first so that the reader overlaps them fully, and
  // the flag is cleared before joining the reader, which would otherwise loop forever.
  writing = false;
  reader.join();
  EXPECT_EQ(failures, 0);
  // Half of the 4 x 100 batches succeed with one user each, which leaves 200 rows. Fewer would
  // mean that a rollback took another thread's row.
  EXPECT_EQ(db.ListUsers().first.size(), static_cast<size_t>(kThreads * kPerThread / 2));
}

// ---- the random-key store --------------------------------------------------------------------------

TEST_F(StoreTest, InsertUserKeepsTheStoredLastLogin) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.InsertUser({{"1", "alice", "Alice A", true, "t1", "m1", 1111}}));
  EXPECT_EQ(db.GetUser("1", "").first.LastLogin, 1111);
  // The same identifier with all other fields changed, including a last login of 2222.
  ASSERT_FALSE(db.InsertUser({{"1", "alice2", "Alice B", false, "t2", "m2", 2222}}));
  auto [user, err] = db.GetUser("1", "");
  ASSERT_FALSE(err);
  // Every field is new except the last login, which stays at the stored 1111. Inserting a user
  // again therefore does not move that time.
  EXPECT_EQ(user, (RandomDbUserCtx{"1", "alice2", "Alice B", false, "t2", "m2", 1111}));
  // The flag is stored as the integer 0, not as a text such as "false".
  EXPECT_EQ(Probe(RandomPath(), "SELECT pw_dirty, typeof(pw_dirty) FROM user"), (Rows{{"0", "integer"}}));
}

TEST_F(StoreTest, RandomUserNameCollisionReplacesTheOtherRow) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.InsertUser({{"1", "Alice", "", true, "t", "m", 10}}));
  ASSERT_FALSE(db.InsertUser({{"2", "aLiCe", "", true, "t", "m", 20}}));
  // The names are equal apart from case, so user 2 replaces user 1. The last login is 20 and not
  // 10: the stored value is kept for the same identifier, not for the same name.
  EXPECT_EQ(Probe(RandomPath(), "SELECT userid, username, last_login FROM user"), (Rows{{"2", "aLiCe", "20"}}));
}

TEST_F(StoreTest, GetUserByIdentifierOrName) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  RandomDbUserCtx alice{"1", "Alice", "Alice Liddell", true, "t", "m", 42};
  ASSERT_FALSE(db.InsertUser({alice}));

  struct Case {
    std::string id, name;
    bool found;
  };
  // A given identifier decides alone: "1" with the name "nobody" is found, while "2" with the
  // existing name "Alice" is not. The name, compared without regard to case, counts when the
  // identifier is empty.
  for (const Case& c : {Case{"1", "", true}, Case{"", "alice", true}, Case{"", "ALICE", true},
                        Case{"1", "nobody", true}, Case{"2", "Alice", false}, Case{"", "bob", false}}) {
    auto [user, err] = db.GetUser(c.id, c.name);
    if (c.found) {
      EXPECT_FALSE(err) << c.id << "/" << c.name;
      EXPECT_EQ(user, alice);
    } else {
      EXPECT_TRUE(Is(err, ErrUserNotFound)) << c.id << "/" << c.name;
      // On failure the user returned is a blank one, so no half-filled record reaches the caller.
      EXPECT_EQ(user, RandomDbUserCtx{});
    }
  }
  // Giving neither value is a wrong call and has its own message, apart from a search that found
  // nobody.
  auto [none, err] = db.GetUser("", "");
  EXPECT_EQ(err.message(), "need to specify userID or username");
  EXPECT_EQ(none, RandomDbUserCtx{});
}

TEST_F(StoreTest, RandomKeys) {
  randomDb db;
  ASSERT_FALSE(db.Init());
  Result<std::string> key = db.RandomKeyByMaster();
  ASSERT_TRUE(key.has_error());
  // The message carries the query, while the cause stays recognisable as ErrNoRows below, so
  // callers need not compare text.
  EXPECT_EQ(key.error().message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type = 1;' (sql: no rows in result set)");
  EXPECT_TRUE(Is(key.error(), ErrNoRows));

  ASSERT_FALSE(db.InsertUser({{"u1", "alice", "Alice Liddell", false, "t", "m", 0}}));
  // The keys are put in with Probe. The first one starts with a zero byte on purpose, to see
  // whether binary values come back whole.
  Probe(RandomPath(),
        "INSERT INTO random (userid, value, type, algo) VALUES ('device', x'00ff10', 1, 'aes'), "
        "('u1', x'aabb', 2, 'aes')");
  key = db.RandomKeyByMaster();
  ASSERT_TRUE(key.ok());
  // The length is given explicitly because a plain C string would end at the leading zero byte and
  // compare as empty.
  EXPECT_EQ(*key, std::string("\x00\xff\x10", 3));
  // The user's key can be found by name or by full name, in both cases without regard to case.
  for (const char* name : {"alice", "ALICE", "alice liddell"}) {
    key = db.RandomKeyByUser(name);
    ASSERT_TRUE(key.ok()) << name;
    EXPECT_EQ(*key, "\xaa\xbb") << name;
  }
  EXPECT_TRUE(Is(db.RandomKeyByUser("bob").error(), ErrNoRows));

  // The identifier alone is filled in, which is enough for the deletion.
  ASSERT_FALSE(db.DeleteUser({"u1", "", "", false, "", "", 0}));
  EXPECT_EQ(Probe(RandomPath(), "SELECT count(*) FROM user"), (Rows{{"0"}}));
  // Deleting the user takes the key with the same identifier along. The 'device' row belongs to no
  // deleted user and stays.
  EXPECT_EQ(Probe(RandomPath(), "SELECT userid FROM random"), (Rows{{"device"}}));
}

// ---- the activity store ----------------------------------------------------------------------------

ActivityCtx MakeEvent(int n) {
  using namespace std::chrono;
  // Derives every field from n, so a test can build the same event again and compare it with what
  // the store returns.
  ActivityCtx a;
  a.Level = n % 5;
  // Event n lies n hours into the day plus n times 1001 ns, and its offset cycles through 0, +1
  // and -1 hour for n = 1, 2 and 3. Event 1 is thus at 01:00:00.000001001 UTC, which exercises
  // fractions and both signs.
  a.LogTime = ZonedTime{sys_days(2024y / March / 3) + hours(n) + nanoseconds(n * 1001), (n % 3 - 1) * 3600};
  a.Actor = "actor-" + std::to_string(n);
  a.Event = "event-" + std::to_string(n);
  a.DisplayArgs = std::vector<std::string>{std::to_string(n)};
  return a;
}

TEST_F(StoreTest, ListActivityCacheGivesTheOldestFirstUpToTheLimit) {
  activityDb db;
  ASSERT_FALSE(db.Init());
  std::vector<ActivityCtx> events;
  for (int n = 1; n <= 25; ++n) events.push_back(MakeEvent(n));
  events[3].ID = 999;  // ignored on insert
  ASSERT_FALSE(db.InsertActivityCache(events));

  auto [first, err] = db.ListActivityCache(10);
  ASSERT_FALSE(err);
  ASSERT_EQ(first.size(), 10U);
  for (size_t i = 0; i < first.size(); ++i) {
    ActivityCtx expected = MakeEvent(static_cast<int>(i) + 1);
    // The store numbers the rows from 1 in the order of insertion, so index 0 holds event 1 with
    // ID 1. Index 3 gets 4 and not the 999 set above.
    expected.ID = i + 1;
    EXPECT_EQ(first[i], expected);
  }
  ASSERT_FALSE(db.DeleteActivityCache({1, 2, 3}));
  auto [rest, err2] = db.ListActivityCache(100);
  ASSERT_FALSE(err2);
  // 25 events less the 3 deleted. The remaining rows keep their numbers, so the listing now starts
  // at 4.
  ASSERT_EQ(rest.size(), 22U);
  EXPECT_EQ(rest.front().ID, 4U);
  EXPECT_EQ(rest.back().ID, 25U);
  // A negative limit is no limit; a huge one is no trouble.
  EXPECT_EQ(db.ListActivityCache(-1).first.size(), 22U);
  EXPECT_EQ(db.ListActivityCache(INT64_MAX).first.size(), 22U);
  // Zero is a real limit that gives no rows, unlike a negative one.
  EXPECT_TRUE(db.ListActivityCache(0).first.empty());
}

TEST_F(StoreTest, ActivityValuesAsStored) {
  activityDb db;
  ASSERT_FALSE(db.Init());
  using namespace std::chrono;
  // The instant is 02:20:30.12 UTC, which the offset of eight hours turns into the stored
  // 10:20:30.12+08:00.
  ActivityCtx empty_args{0,
                         4,
                         ZonedTime{sys_days(2024y / May / 1) + 2h + 20min + 30s + 120ms, 8 * 3600},
                         "agent",
                         "user.renamed",
                         std::vector<std::string>{}};
  // Without a list the column holds the JSON text null, not an SQL NULL, which its NOT NULL
  // declaration would refuse.
  ActivityCtx no_args{0, 2, ZonedTime{sys_days(2024y / May / 1), 0}, "", "e", std::nullopt};
  ASSERT_FALSE(db.InsertActivityCache({empty_args, no_args}));
  EXPECT_EQ(Probe(ActivityPath(), "SELECT id, level, log_time, actor, event, display_args FROM activity_cache"),
            (Rows{{"1", "4", "2024-05-01 10:20:30.12+08:00", "agent", "user.renamed", "[]"},
                  {"2", "2", "2024-05-01 00:00:00+00:00", "", "e", "null"}}));
  auto [events, err] = db.ListActivityCache(10);
  ASSERT_FALSE(err);
  ASSERT_EQ(events.size(), 2U);
  // The empty list and the absent one must come back as different values, as they were stored.
  EXPECT_EQ(events[0].DisplayArgs, std::vector<std::string>{});
  EXPECT_EQ(events[0].LogTime, empty_args.LogTime);
  EXPECT_EQ(events[1].DisplayArgs, std::nullopt);
}

TEST_F(StoreTest, UnreadableActivityRowEndsTheListing) {
  activityDb db;
  ASSERT_FALSE(db.Init());
  ASSERT_FALSE(db.InsertActivityCache({MakeEvent(1), MakeEvent(2), MakeEvent(3)}));
  // Puts in a time that does not parse, in the middle row, so that there are readable rows on both
  // sides of it.
  Probe(ActivityPath(), "UPDATE activity_cache SET log_time = 'yesterday' WHERE id = 2");
  auto [events, err] = db.ListActivityCache(10);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("log_time"));
  // The rows read before the bad one are returned together with the error, and the third is not
  // reached. A caller therefore has to look at the error even when the list is not empty.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].ID, 1U);
}

}  // namespace
}  // namespace q9::db
