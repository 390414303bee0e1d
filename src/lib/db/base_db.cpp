#include "db/base_db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>
#include <filesystem>

#include "base/go_format.h"
#include "db/log.h"
#include "db/store_hardening.h"
#include "platform/file.h"

namespace q9::db {

namespace {

// Waiting for a writer of another process (the random-key store is shared) instead of failing.
constexpr int kBusyTimeoutMs = 5000;
constexpr unsigned kStoreFileMode = 0600;

Error SqliteError(sqlite3* db, int rc) {
  if (db != nullptr) return Error::New(sqlite3_errmsg(db));
  return Error::New(sqlite3_errstr(rc));
}

Error BindValue(sqlite3* db, sqlite3_stmt* stmt, int index, const Stmt::Value& value) {
  int rc = std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return sqlite3_bind_int64(stmt, index, v ? 1 : 0);
        } else {
          // A non-null pointer even for an empty text: an empty text stays text, never NULL.
          static const char kEmpty[] = "";
          const char* data = v.data() != nullptr ? v.data() : kEmpty;
          return sqlite3_bind_text64(stmt, index, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return {};
}

Error BindAll(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<Stmt::Value> values) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  int index = 1;
  for (const auto& value : values) {
    if (Error err = BindValue(db, stmt, index++, value)) return err;
  }
  return {};
}

// Resets the statement when leaving a scope, so that no read stays open on the connection.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

std::string FormatUser(const UserCtx& u) {
  // Go's %v of a record with the secrets left out: the verifier, the salt and the TOTP key.
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta,
                     u.UserStatus, u.UID, u.GID, u.Privilege, u.Version);
}

std::string FormatActivity(const ActivityCtx& a) {
  std::string args = "[]";
  if (a.DisplayArgs) args = fmt::format("[{}]", fmt::join(*a.DisplayArgs, " "));
  return fmt::format("{{{} {} {} {} {} {}}}", a.ID, a.Level, FormatLogTime(a.LogTime), a.Actor, a.Event, args);
}

std::string FormatRandomUser(const RandomDbUserCtx& r) {
  return fmt::format("{{{} {} {} {} {} {} {}}}", r.UserID, r.Username, r.FullName, FormatBool(r.PwDirty), r.HashType,
                     r.HashMeta, r.LastLogin);
}

// A store holds secrets: a new file starts readable and writable by its owner alone. SQLite
// gives the journal files it creates later the store's own bits, so they start private too.
// When this fails, opening the store fails as well and reports why.
void createPrivateFile(const std::string& path) {
  if (path.empty() || path.starts_with("file:") || path == ":memory:") return;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return;
  (void)platform::OpenFile(path, platform::kWrite | platform::kCreate, kStoreFileMode);
}

}  // namespace

std::string FormatEntry(const Entry& entry) {
  return std::visit(
      [](const auto* p) -> std::string {
        using T = std::remove_cvref_t<decltype(*p)>;
        if (p == nullptr) return "<nil>";
        if constexpr (std::is_same_v<T, UserCtx>) {
          return FormatUser(*p);
        } else if constexpr (std::is_same_v<T, ActivityCtx>) {
          return FormatActivity(*p);
        } else if constexpr (std::is_same_v<T, RandomDbUserCtx>) {
          return FormatRandomUser(*p);
        } else {
          return fmt::format("{}", *p);
        }
      },
      entry);
}

Error Stmt::Exec(std::initializer_list<Value> values) {
  ResetOnExit reset{stmt_};
  if (Error err = BindAll(db_, stmt_, values)) return err;
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SqliteError(db_, rc);
  }
}

Error Row::scanError(int column, std::string_view detail) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return Errorf("sql: Scan error on column index {}, name {}: {}", column, Quote(name != nullptr ? name : ""), detail);
}

Error Row::Text(int column, std::string& out) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    return scanError(column, "converting NULL to string is unsupported");
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  out.assign(data != nullptr ? data : "", static_cast<size_t>(size));
  return {};
}

Error Row::Text(int column, SecretString& out) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    return scanError(column, "converting NULL to string is unsupported");
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  out = std::string_view(data != nullptr ? data : "", static_cast<size_t>(size));
  return {};
}

Error Row::Bytes(int column, std::string& out) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    out.clear();
    return {};
  }
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  out.assign(data != nullptr ? data : "", static_cast<size_t>(size));
  return {};
}

Error Row::Int(int column, int64_t& out) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      out = sqlite3_column_int64(stmt_, column);
      return {};
    case SQLITE_NULL:
      return scanError(column, "converting NULL to int64 is unsupported");
    default: {
      // Text that holds a whole decimal number reads as that number, as a typed scan does.
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      std::string_view text(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
      int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return scanError(column,
                         fmt::format("converting driver.Value type to a int64: invalid syntax ({})", Quote(text)));
      }
      out = value;
      return {};
    }
  }
}

Error Row::Uint(int column, uint64_t& out) const {
  int64_t value = 0;
  if (Error err = Int(column, value)) return err;
  if (value < 0) return scanError(column, fmt::format("converting {} to uint64: value out of range", value));
  out = static_cast<uint64_t>(value);
  return {};
}

Error Row::Bool(int column, bool& out) const {
  int64_t value = 0;
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
    return scanError(column, "converting NULL to bool is unsupported");
  }
  if (Error err = Int(column, value)) return err;
  if (value != 0 && value != 1) return scanError(column, fmt::format("invalid syntax for bool: {}", value));
  out = value == 1;
  return {};
}

baseDb::~baseDb() {
  Lock guard = lock();
  closeLocked();
}

std::string baseDb::path() const {
  Lock guard = lock();
  return path_;
}

bool baseDb::IsOpen() const {
  Lock guard = lock();
  return db_ != nullptr;
}

void baseDb::Close() {
  Lock guard = lock();
  closeLocked();
}

Error baseDb::notInitialized() const { return Errorf("DB '{}' hasn't been initialized", path_); }

Error baseDb::lastError() const { return Error::New(db_ != nullptr ? sqlite3_errmsg(db_) : "no database handle"); }

void baseDb::closeLocked() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Error baseDb::openLocked(const std::string& path) {
  closeLocked();
  path_ = path;
  createPrivateFile(path);
  sqlite3* handle = nullptr;
  // The store's own lock serialises every use of the handle.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(handle, rc);
    sqlite3_close_v2(handle);
    return err;
  }
  if (Error err = HardenConnection(handle)) {
    sqlite3_close_v2(handle);
    return err;
  }
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  db_ = handle;
  return {};
}

Error baseDb::checkSchemaLocked(std::string_view script) {
  if (db_ == nullptr) return notInitialized();
  Error err = CheckSchema(db_, path_, script);
  if (err) closeLocked();
  return err;
}

// Write-ahead logging (unless the rollback journal is asked for) with NORMAL syncing: a commit is
// one append to the log, so a killed process loses no committed transaction, and a power cut
// leaves a consistent file (at worst without the last transactions before the cut). Checkpoints
// sync both files.
Error baseDb::configureLocked(Journal journal) {
  if (db_ == nullptr) return notInitialized();
  // A file that another process holds open may refuse the switch; the store then keeps working
  // in the mode it has, which is as safe.
  sqlite3_exec(db_, journal == Journal::kWriteAhead ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE", nullptr,
               nullptr, nullptr);
  if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
  // Fewer, larger checkpoints: each one syncs both files, which dominates a run of many small
  // transactions (user synchronisation writes one per user and store). The log is reused, and
  // cut back to the limit, after each checkpoint.
  sqlite3_exec(db_, "PRAGMA wal_autocheckpoint=10000", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA journal_size_limit=67108864", nullptr, nullptr, nullptr);
  return {};
}

Error baseDb::execScriptLocked(std::string_view script) {
  if (db_ == nullptr) return notInitialized();
  std::string text(script);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return lastError();
  return {};
}

Result<sqlite3_stmt*> baseDb::prepareLocked(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Error err = lastError();
    sqlite3_finalize(stmt);
    return err;
  }
  if (stmt == nullptr) return Error::New("empty statement");
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

Error baseDb::runLocked(std::string_view sql) {
  Result<sqlite3_stmt*> stmt = prepareLocked(sql);
  if (!stmt.ok()) return stmt.error();
  ResetOnExit reset{*stmt};
  int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return SqliteError(db_, rc);
  return {};
}

Error baseDb::beginLocked() {
  // Taking the write lock up front: a deferred transaction that later needs to write can fail
  // with "database is locked" without waiting when another connection wrote in between.
  return runLocked("BEGIN IMMEDIATE");
}

Error baseDb::endLocked(Error result) {
  if (!result) {
    Error err = runLocked("COMMIT");
    if (!err) return {};
    LOG_ERROR(log, "failed to end transaction ({})", err);
    // Nothing of the batch was written: say so instead of reporting success.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  if (sqlite3_get_autocommit(db_) == 0 && sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
    LOG_ERROR(log, "failed to end transaction ({})", lastError());
  }
  return result;
}

Error baseDb::execSql(const std::vector<Entry>* entries, std::string_view sql, const fillStmtFn& fill) {
  if (db_ == nullptr) return notInitialized();
  Result<sqlite3_stmt*> prepared = prepareLocked(sql);
  if (!prepared.ok()) return Errorf("failed to prepare statement: '{}' ({})", sql, prepared.error());
  sqlite3_stmt* raw = *prepared;
  ResetOnExit reset{raw};
  if (Error err = beginLocked()) return Errorf("failed to Begin: {}", err);

  Error result;
  if (entries == nullptr) {
    result = Errorf("invalid entry, sql: '{}'", sql);
  } else {
    Stmt stmt(db_, raw);
    for (const Entry& entry : *entries) {
      if (Error err = fill(stmt, entry)) {
        result = Errorf("fill statement failed, sql: '{}', entry: {} ({})", sql, FormatEntry(entry), err);
        break;
      }
    }
  }
  return endLocked(std::move(result));
}

Error baseDb::queryLocked(std::string_view sql, std::initializer_list<Stmt::Value> values,
                          const std::function<Error(const Row&)>& on_row) {
  Result<sqlite3_stmt*> prepared = prepareLocked(sql);
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  ResetOnExit reset{stmt};
  if (Error err = BindAll(db_, stmt, values)) return err;
  Row row(stmt);
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return SqliteError(db_, rc);
    if (Error err = on_row(row)) return err;
  }
}

Result<std::string> baseDb::firstBytesLocked(std::string_view sql, std::initializer_list<Stmt::Value> values) {
  std::string value;
  bool found = false;
  Error err = queryLocked(sql, values, [&](const Row& row) -> Error {
    TRY(row.Bytes(0, value));
    found = true;
    return ErrStopRows;
  });
  if (err && !Is(err, ErrStopRows)) return Errorf("row error, sql: '{}' ({})", sql, err);
  if (!found) return Errorf("failed to find key, sql '{}' ({})", sql, ErrNoRows);
  return value;
}

}  // namespace q9::db
