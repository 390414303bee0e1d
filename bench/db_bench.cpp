// 10,000 users written the way user synchronisation writes them (one verifier Insert and one
// random-key InsertUser per user, each its own transaction) against one bulk batch per store of
// the same rows. Each iteration starts from empty store files in a fresh data folder.
//
// BM_DefaultJournalPerUser shows, on a few hundred users, what one transaction per user costs
// with SQLite's default rollback journal and full syncing, which the stores do not use.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "db/random_db.h"
#include "db/verifier_db.h"
#include "support/temp_data_folder.h"

namespace {

using q9::db::RandomDbUserCtx;
using q9::db::UserCtx;

constexpr int kUsers = 10000;

struct Rows {
  std::vector<UserCtx> users;
  std::vector<RandomDbUserCtx> random_users;
};

const Rows& TestRows() {
  static const Rows rows = [] {
    Rows r;
    for (int i = 0; i < kUsers; ++i) {
      UserCtx u;
      u.UserID = "2f1c9a7e-0000-4000-8000-" + std::to_string(100000000000 + i);
      u.Username = "user" + std::to_string(i);
      u.DisplayName = "User Number " + std::to_string(i);
      u.HashType = "pbkdf2-sha256";
      u.HashMeta = "{\"iterations\":310000}";
      u.SrpVerifier = std::string(512, 'a');
      u.SrpSalt = std::string(64, 'b');
      u.UserStatus = "Active";
      u.UID = 10000 + i;
      u.GID = 10000;
      u.Privilege = i % 10 == 0 ? "administrator" : "general";
      u.Version = 3;
      r.users.push_back(u);
      r.random_users.push_back({u.UserID, u.Username, u.DisplayName, true, u.HashType, u.HashMeta, 0});
    }
    return r;
  }();
  return rows;
}

// Fresh, open stores in a fresh data folder.
struct Stores {
  q9::testing::TempDataFolder folder;
  q9::db::verifierDb verifier;
  q9::db::randomDb random;
  Stores() {
    std::filesystem::create_directories(folder.path("data"));
    q9::db::SetProxyPermissionsForTest([](const std::string&) { return q9::Error(); });
    if (verifier.Init() || random.Init()) std::abort();
  }
};

void BM_SyncStylePerUser(benchmark::State& state) {
  const Rows& rows = TestRows();
  for (auto _ : state) {
    state.PauseTiming();
    auto stores = std::make_unique<Stores>();
    state.ResumeTiming();
    for (int i = 0; i < kUsers; ++i) {
      if (stores->random.InsertUser({rows.random_users[i]})) state.SkipWithError("InsertUser failed");
      if (stores->verifier.Insert({rows.users[i]})) state.SkipWithError("Insert failed");
    }
    state.PauseTiming();
    stores.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_SyncStylePerUser)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BulkBatch(benchmark::State& state) {
  const Rows& rows = TestRows();
  for (auto _ : state) {
    state.PauseTiming();
    auto stores = std::make_unique<Stores>();
    state.ResumeTiming();
    if (stores->random.InsertUser(rows.random_users)) state.SkipWithError("InsertUser failed");
    if (stores->verifier.Insert(rows.users)) state.SkipWithError("Insert failed");
    state.PauseTiming();
    stores.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_BulkBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same per-user REPLACE of the random-key store through a plain connection with SQLite's
// defaults (rollback journal, full syncing), for comparison; fewer users, it is slow.
void BM_DefaultJournalPerUser(benchmark::State& state) {
  const Rows& rows = TestRows();
  const int users = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    q9::testing::TempDataFolder folder;
    std::string path = folder.path("random.db").string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE user (userid TEXT NOT NULL PRIMARY KEY, username TEXT NOT NULL COLLATE NOCASE UNIQUE, "
                 "fullname TEXT COLLATE NOCASE, pw_dirty INTEGER NOT NULL, hash_type TEXT NOT NULL, hash_meta TEXT "
                 "NOT NULL, last_login INTEGER DEFAULT 0 NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) "
                       "VALUES (?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))",
                       -1, &stmt, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < users; ++i) {
      const RandomDbUserCtx& u = rows.random_users[i];
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, u.UserID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, u.Username.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, u.FullName.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 4, 1);
      sqlite3_bind_text(stmt, 5, u.HashType.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 6, u.HashMeta.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 7, u.UserID.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(stmt, 8, 0);
      if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("step failed");
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * users);
}
BENCHMARK(BM_DefaultJournalPerUser)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
