/*
 * Lists users and last sign-ins straight from a store file, without going through the store
 * classes or their locks. Both readers pass a fixed query and the expected schema to
 * ReadOnlyQuery, which opens its own connection, hardens it, checks the schema and only then steps
 * the rows into the caller's container. The connection lasts for that one call, and an error
 * discards the rows gathered so far.
 */
#include "db/operator_view.h"

#include <sqlite3.h>

#include <functional>
#include <memory>

#include "db/schemas.h"
#include "db/store_hardening.h"
#include "user/context/user_ctx.h"

namespace q9::db {

namespace {

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // SQLite gives a null pointer for a NULL column, which is read here as an empty string.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
}

// Runs `query` on the store at `path`, opened read-only with the same distrust as the agent's
// own connections and refused unless its schema is one `schema` creates, calling `row` for each
// result row.
Error ReadOnlyQuery(const std::string& path, std::string_view schema, const char* query,
                    const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is examined, because SQLite usually hands back a handle even when opening
  // fails, and it must still be closed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> handle(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return Errorf("open '{}': {}", path, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  TRY(HardenConnection(raw));
  // Waits up to two seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(raw, 2000);
  TRY(CheckSchema(raw, path, schema));
  sqlite3_stmt* raw_stmt = nullptr;
  rc = sqlite3_prepare_v2(raw, query, -1, &raw_stmt, nullptr);
  // Declared after the handle so that it is destroyed first: sqlite3_close refuses a connection
  // that still has statements.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw_stmt, &sqlite3_finalize);
  if (rc != SQLITE_OK) return Errorf("read '{}': {}", path, sqlite3_errmsg(raw));
  while ((rc = sqlite3_step(raw_stmt)) == SQLITE_ROW) row(raw_stmt);
  if (rc != SQLITE_DONE) return Errorf("read '{}': {}", path, sqlite3_errmsg(raw));
  return {};
}

}  // namespace

Result<std::vector<StoredUserView>> ReadStoredUsers(const std::string& path) {
  std::vector<StoredUserView> users;
  TRY(ReadOnlyQuery(path, kVerifierSchema, "SELECT userid, username, user_status, privilege FROM user_table ORDER BY username",
                    [&](sqlite3_stmt* stmt) {
                      users.push_back({ColumnText(stmt, 0), ColumnText(stmt, 1),
                                       ColumnText(stmt, 2) != user::context::kStatusDisabled, ColumnText(stmt, 3)});
                    }));
  return users;
}

Result<std::map<std::string, int64_t>> ReadLastSignIns(const std::string& path) {
  std::map<std::string, int64_t> last;
  TRY(ReadOnlyQuery(path, kRandomSchema, "SELECT userid, last_login FROM user",
                    [&](sqlite3_stmt* stmt) { last[ColumnText(stmt, 0)] = sqlite3_column_int64(stmt, 1); }));
  return last;
}

}  // namespace q9::db
