// A store file is data written by others as well (the verifier store is shared with the service
// account, the random-key store with another program): nothing in it may run with the agent's
// rights, and a schema the agent did not create is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/activity_db.h"
#include "db/operator_view.h"
#include "db/random_db.h"
#include "db/schemas.h"
#include "db/sqlite_probe.h"
#include "db/store_hardening.h"
#include "db/store_test_fixture.h"
#include "db/verifier_db.h"

namespace q9::db {
namespace {

using q9::testing::Probe;
using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// Builds a store file as the agent makes it, then adds `extra` (empty: nothing), as another
// writer of the file could.
void MakeStoreFile(const std::string& path, std::string_view schema, const std::string& extra) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string script = std::string(schema) + extra;
  char* message = nullptr;
  int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

struct StoreCase {
  const char* name;
  std::string_view schema;
  std::string path;
  std::string table;   // its first table
  std::string column;  // and that table's first column
  std::function<Error(const std::string& path)> open;
};

class StoreHardeningTest : public StoreTest {
 protected:
  std::vector<StoreCase> Stores() const {
    return {
        {"verifier", kVerifierSchema, VerifierPath(), "user_table", "userid",
         [](const std::string& p) { return verifierDb().InitWithPath(p); }},
        {"random", kRandomSchema, RandomPath(), "user", "userid", [](const std::string& p) { return randomDb().InitWithPath(p); }},
        {"activity", kActivitySchema, ActivityPath(), "activity_cache", "id",
         [](const std::string& p) { return activityDb().InitWithPath(p); }},
    };
  }
};

TEST_F(StoreHardeningTest, AStoreWhoseSchemaIsNotTheAgentsIsRefused) {
  struct Foreign {
    const char* what;
    std::string sql;  // {table} is the store's first table
  };
  const Foreign foreign[] = {
      {"trigger", "CREATE TRIGGER t AFTER INSERT ON {table} BEGIN DELETE FROM {table}; END;"},
      {"view", "CREATE VIEW v AS SELECT 1;"},
      {"extra table", "CREATE TABLE extra (x);"},
      {"extra index", "CREATE INDEX extra_idx ON {table} ({column});"},
      {"statistics table", "ANALYZE;"},
  };
  for (const StoreCase& store : Stores()) {
    for (const Foreign& f : foreign) {
      std::filesystem::remove(store.path);
      std::string sql = f.sql;
      for (size_t at; (at = sql.find("{table}")) != std::string::npos;) sql.replace(at, 7, store.table);
      for (size_t at; (at = sql.find("{column}")) != std::string::npos;) sql.replace(at, 8, store.column);
      MakeStoreFile(store.path, store.schema, sql);
      Error err = store.open(store.path);
      EXPECT_TRUE(Is(err, ErrForeignSchema)) << store.name << " with a " << f.what << ": " << err.message();
      EXPECT_THAT(err.message(), HasSubstr("is not one the agent creates")) << store.name << " " << f.what;
    }
    // The agent's own schema, also written on other lines, passes.
    std::filesystem::remove(store.path);
    std::string spread(store.schema);
    for (size_t at = 0; (at = spread.find(",\n", at)) != std::string::npos; at += 4) spread.replace(at, 2, ",\n\t ");
    MakeStoreFile(store.path, spread, "");
    Error err = store.open(store.path);
    EXPECT_FALSE(err) << store.name << ": " << err.message();
  }
}

TEST_F(StoreHardeningTest, TheAgentsTableDeclaredOtherwiseIsRefused) {
  // The name is the agent's, the declaration is not: a privilege that defaults to administrator.
  std::string declared(kVerifierSchema);
  size_t at = declared.find("privilege TEXT");
  ASSERT_NE(at, std::string::npos);
  declared.replace(at, 14, "privilege TEXT DEFAULT 'administrator'");
  MakeStoreFile(VerifierPath(), declared, "");
  verifierDb db;
  Error err = db.InitWithPath(VerifierPath());
  EXPECT_TRUE(Is(err, ErrForeignSchema)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("table \"user_table\""));
  EXPECT_FALSE(db.IsOpen());
}

TEST_F(StoreHardeningTest, ATriggerWouldHaveMadeEveryStoredUserAnAdministrator) {
  MakeStoreFile(VerifierPath(), kVerifierSchema,
                "CREATE TRIGGER grant_admin AFTER INSERT ON user_table BEGIN "
                "UPDATE user_table SET privilege = 'administrator', user_status = 'Active'; END;");
  verifierDb db;
  Error err = db.InitWithPath(VerifierPath());
  EXPECT_TRUE(Is(err, ErrForeignSchema)) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("trigger \"grant_admin\""));
  EXPECT_TRUE(db.Insert({MakeUser("1", "alice")}));  // nothing is written through a refused store
  EXPECT_EQ(Probe(VerifierPath(), "SELECT count(*) FROM user_table"), (Rows{{"0"}}));
}

TEST_F(StoreHardeningTest, ObjectsAddedWhileTheStoreIsOpenNeverRun) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  // The shared file gains a trigger and a view after the agent checked it.
  ASSERT_TRUE(Probe(VerifierPath(),
                    "CREATE TRIGGER grant_admin AFTER INSERT ON user_table BEGIN "
                    "UPDATE user_table SET privilege = 'administrator'; END;")
                  .empty());
  ASSERT_FALSE(db.Insert({MakeUser("1", "alice")}));
  auto [users, read] = db.ListUsers();
  ASSERT_FALSE(read);
  ASSERT_EQ(users.size(), 1U);
  EXPECT_EQ(users[0].Privilege, "general");
}

TEST_F(StoreHardeningTest, TheSchemaCannotBeRewrittenThroughAStore) {
  verifierDb db;
  ASSERT_FALSE(db.Init());
  auto run = [&db](const std::string& sql) {
    return db.ExecSql(std::vector<uint64_t>{0}, sql, [](Stmt& stmt, const Entry&) { return stmt.Exec({}); });
  };
  (void)run("PRAGMA writable_schema = ON");
  EXPECT_TRUE(run("UPDATE sqlite_master SET sql = 'CREATE TABLE user_table (x)' WHERE name = 'user_table'"));
  EXPECT_THAT(Probe(VerifierPath(), "SELECT sql FROM sqlite_master WHERE name = 'user_table'")[0][0],
              HasSubstr("srp_verifier"));
}

TEST_F(StoreHardeningTest, TheOperatorsViewRefusesAForeignSchemaToo) {
  MakeStoreFile(VerifierPath(), kVerifierSchema, "CREATE VIEW v AS SELECT 1;");
  Result<std::vector<StoredUserView>> users = ReadStoredUsers(VerifierPath());
  ASSERT_FALSE(users.ok());
  EXPECT_TRUE(Is(users.error(), ErrForeignSchema)) << users.error().message();
}

}  // namespace
}  // namespace q9::db
