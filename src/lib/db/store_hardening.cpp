/*
 * Decides whether a database file declares only what a given script would create. SQLite itself
 * runs the script in a scratch in-memory database, and both schema tables are read by the same
 * function, so the two lists differ only where the declarations do. CheckSchema sets none of the
 * connection's switches, so HardenConnection has to come before it.
 */
#include "db/store_hardening.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/go_format.h"
#include "base/result.h"

namespace q9::db {

namespace {

struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;  // white space collapsed; empty for the indexes SQLite makes itself
  bool operator==(const SchemaObject&) const = default;
};

// One blank for every run of white space, none at the ends: the same declaration written on
// other lines is the same declaration.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // The blank is held back until another character follows, which drops it at the end, and an
      // empty `out` drops it at the start: " a \n b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string columnText(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  // The indexes behind PRIMARY KEY and UNIQUE have a NULL `sql`; as empty text they compare equal
  // on both sides.
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

Result<std::vector<SchemaObject>> readSchema(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master", -1, &raw, nullptr) != SQLITE_OK) {
    // A failed prepare leaves `raw` null and finalizing null does nothing, so the message read
    // next is still the one of the prepare.
    sqlite3_finalize(raw);
    return Error::New(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  std::vector<SchemaObject> objects;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    objects.push_back(
        {columnText(raw, 0), columnText(raw, 1), columnText(raw, 2), collapseSpace(columnText(raw, 3))});
  }
  // Any other code means the list was cut short, and a short list from the file would let unread
  // objects pass unchecked.
  if (rc != SQLITE_DONE) return Error::New(sqlite3_errmsg(db));
  return objects;
}

// The objects that `script` creates, as SQLite records them, from a private in-memory database.
Result<std::vector<SchemaObject>> expectedSchema(std::string_view script) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr);
  // Takes the handle before `rc` is looked at, because a failed open can still return one that
  // must be closed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return Error::New(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  std::string text(script);
  if (sqlite3_exec(raw, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return Error::New(sqlite3_errmsg(raw));
  return readSchema(raw);
}

Error configure(sqlite3* db, int option, int value, const char* what) {
  // Neither 0 nor 1, so a switch whose resulting state SQLite does not report counts as a failure.
  int now = -1;
  if (sqlite3_db_config(db, option, value, &now) != SQLITE_OK || now != value) {
    return Errorf("unable to {} ({})", what, sqlite3_errmsg(db));
  }
  return {};
}

}  // namespace

Error HardenConnection(sqlite3* db) {
  TRY(configure(db, SQLITE_DBCONFIG_DEFENSIVE, 1, "turn on defensive mode"));
  TRY(configure(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, "turn off the trusted schema"));
  TRY(configure(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, "turn off triggers"));
  TRY(configure(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, "turn off views"));
  return {};
}

Error CheckSchema(sqlite3* db, std::string_view path, std::string_view script) {
  Result<std::vector<SchemaObject>> expected = expectedSchema(script);
  if (!expected.ok()) return Errorf("unable to build the schema of '{}' ({})", path, expected.error());
  Result<std::vector<SchemaObject>> found = readSchema(db);
  if (!found.ok()) return Errorf("unable to read the schema of '{}' ({})", path, found.error());
  // The comparison runs one way, so an empty file passes. Tables that SQLite adds itself, such as
  // sqlite_sequence for the AUTOINCREMENT in kActivitySchema, pass because running the script made
  // them in the scratch database too.
  for (const SchemaObject& object : *found) {
    bool known = false;
    for (const SchemaObject& e : *expected) known = known || e == object;
    if (!known) {
      return Wrap(fmt::format("store '{}' refused, {}: {} {} is not one the agent creates", path,
                              ErrForeignSchema.text(), object.type, Quote(object.name)),
                  ErrForeignSchema);
    }
  }
  return {};
}

}  // namespace q9::db
