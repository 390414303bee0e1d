// The common part of the agent's SQLite stores: one handle, its path, and the batch routine.
//
// One connection serves every thread of the process, so each store serialises its operations
// with its own lock: a batch's transaction and a concurrent read must never share the
// connection's transaction state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "db/records.h"
#include "user/context/user_ctx.h"

struct sqlite3;
struct sqlite3_stmt;

namespace q9::db {

using user::context::UserCtx;

// The verifier store has no row for the user (or not exactly one).
inline const Sentinel ErrUserNotFound{"user not found"};
// A single-row query found nothing.
inline const Sentinel ErrNoRows{"sql: no rows in result set"};

// Returned by a row callback to end a query early; not an error of the query.
inline const Sentinel ErrStopRows{"stop reading rows"};

// A prepared statement handed to a fill function. Values are bound to the `?` parameters in
// order; no value ever becomes part of the statement text.
class Stmt {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, std::string_view, bool>;

  // Binds `values` to ?1..?n and runs the statement to its end.
  Error Exec(std::initializer_list<Value> values);

 private:
  friend class baseDb;
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One entry of a batch: a borrowed pointer to the caller's record.
using Entry = std::variant<const ActivityCtx*, const uint64_t*, const RandomDbUserCtx*, const UserCtx*>;

// Binds one entry and executes the statement once.
using fillStmtFn = std::function<Error(Stmt&, const Entry&)>;

// The text of an entry for messages, without secret fields (a user's verifier, salt and
// one-time-password key never appear).
std::string FormatEntry(const Entry& entry);

namespace detail {
template <class T>
inline constexpr bool kIsEntryRecord = std::is_same_v<T, ActivityCtx> || std::is_same_v<T, uint64_t> ||
                                       std::is_same_v<T, RandomDbUserCtx> || std::is_same_v<T, UserCtx>;
template <class T>
struct EntryList : std::false_type {};
template <class T>
struct EntryList<std::vector<T>> : std::bool_constant<kIsEntryRecord<T> || std::is_same_v<T, Entry>> {};
}  // namespace detail

// One column of a result row, read with the rules of a typed scan: NULL never becomes a value.
class Row {
 public:
  Error Text(int column, std::string& out) const;
  Error Text(int column, SecretString& out) const;
  Error Bytes(int column, std::string& out) const;
  Error Int(int column, int64_t& out) const;
  Error Uint(int column, uint64_t& out) const;
  Error Bool(int column, bool& out) const;

 private:
  friend class baseDb;
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Error scanError(int column, std::string_view detail) const;
  sqlite3_stmt* stmt_;
};

class baseDb {
 public:
  baseDb() = default;
  virtual ~baseDb();
  baseDb(const baseDb&) = delete;
  baseDb& operator=(const baseDb&) = delete;

  // Runs `sql` once per entry of `entries`, binding each through `fill`, inside one transaction:
  // all entries are written or none. `entries` must be a list (a std::vector of records of the
  // stores, or of Entry); anything else fails with "invalid entry, sql: '...'".
  template <class List>
  Error ExecSql(const List& entries, std::string_view sql, const fillStmtFn& fill) {
    Lock guard = lock();
    if constexpr (detail::EntryList<List>::value) {
      std::vector<Entry> list;
      list.reserve(entries.size());
      for (const auto& item : entries) {
        if constexpr (std::is_same_v<typename List::value_type, Entry>) {
          list.push_back(item);
        } else {
          list.push_back(Entry{&item});
        }
      }
      return execSql(&list, sql, fill);
    } else {
      return execSql(nullptr, sql, fill);
    }
  }

  // The file the handle was opened on; empty before the first open.
  [[nodiscard]] std::string path() const;
  // Whether the store holds an open handle.
  [[nodiscard]] bool IsOpen() const;
  // Closes the handle; the next Init opens the store again. The agent keeps its stores open for
  // the life of the process; this serves tests and tools.
  void Close();

 protected:
  using Lock = std::unique_lock<std::recursive_mutex>;
  [[nodiscard]] Lock lock() const { return Lock(mutex_); }

  // All below expect the lock to be held.
  Error execSql(const std::vector<Entry>* entries, std::string_view sql, const fillStmtFn& fill);
  Error notInitialized() const;
  // Opens `path`, closing any handle held before; records the path even when opening fails.
  // The connection trusts nothing of the file (see store_hardening.h).
  Error openLocked(const std::string& path);
  // Refuses (and closes) a file whose schema holds anything that `script` does not create.
  Error checkSchemaLocked(std::string_view script);
  void closeLocked();
  // Journal and sync settings; see base_db.cpp.
  // The journal: SQLite's write-ahead log, or its rollback journal, which exists only during a
  // write and leaves the store file alone between transactions.
  enum class Journal { kWriteAhead, kRollback };
  Error configureLocked(Journal journal = Journal::kWriteAhead);
  // Runs a script of statements without values.
  Error execScriptLocked(std::string_view script);
  // A prepared statement, cached for the life of the handle.
  Result<sqlite3_stmt*> prepareLocked(std::string_view sql);
  // Runs a query: binds `values`, calls `on_row` per row until it fails or rows end.
  Error queryLocked(std::string_view sql, std::initializer_list<Stmt::Value> values,
                    const std::function<Error(const Row&)>& on_row);
  // Runs one statement without values (cached like every other).
  Error runLocked(std::string_view sql);
  Error beginLocked();
  // Commits when `result` is success, else rolls back. A failed commit is rolled back and
  // returned; a failed rollback is logged.
  Error endLocked(Error result);
  Error lastError() const;
  Stmt makeStmt(sqlite3_stmt* stmt) const { return Stmt(db_, stmt); }
  // The first column of the first row as bytes. No row: "failed to find key, sql '...'" wrapping
  // ErrNoRows; another failure: "row error, sql: '...'".
  Result<std::string> firstBytesLocked(std::string_view sql, std::initializer_list<Stmt::Value> values);

  sqlite3* db_ = nullptr;
  std::string path_;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace q9::db
