// The schema scripts of the agent's stores: everything the agent creates in each store file.
// The verifier store's schema is the same at every version the agent has known (1 and 2): its
// migration changes no table. A migration that changes a schema adds the script of the new
// version here, and the versions a file may be at are the ones its store accepts.
#pragma once

#include <string_view>

namespace q9::db {

inline constexpr std::string_view kVerifierSchema =
    "CREATE TABLE IF NOT EXISTS user_table (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  username TEXT COLLATE NOCASE NOT NULL UNIQUE,\n"
    "  display_name TEXT COLLATE NOCASE NOT NULL,\n"
    "  hash_type TEXT,\n"
    "  hash_meta TEXT,\n"
    "  srp_verifier TEXT NOT NULL,\n"
    "  srp_salt TEXT NOT NULL,\n"
    "  user_status TEXT NOT NULL,\n"
    "  uid INTEGER,\n"
    "  gid INTEGER,\n"
    "  totp_key TEXT,\n"
    "  privilege TEXT,\n"
    "  version INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS user_table_userid_idx ON user_table (userid);\n";

inline constexpr std::string_view kRandomSchema =
    "CREATE TABLE IF NOT EXISTS user (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  username TEXT NOT NULL COLLATE NOCASE UNIQUE,\n"
    "  fullname TEXT COLLATE NOCASE,\n"
    "  pw_dirty INTEGER NOT NULL,\n"
    "  hash_type TEXT NOT NULL,\n"
    "  hash_meta TEXT NOT NULL,\n"
    "  last_login INTEGER DEFAULT 0 NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS user_name_idx ON user (username, fullname);\n"
    "CREATE TABLE IF NOT EXISTS random (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  value BLOB NOT NULL,\n"
    "  type INTEGER NOT NULL,\n"
    "  algo TEXT NOT NULL\n"
    ");\n";

inline constexpr std::string_view kActivitySchema =
    "CREATE TABLE IF NOT EXISTS activity_cache (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  level INTEGER NOT NULL,\n"
    "  log_time TIMESTAMP NOT NULL,\n"
    "  actor TEXT NOT NULL,\n"
    "  event TEXT NOT NULL,\n"
    "  display_args JSON NOT NULL\n"
    ");\n";

}  // namespace q9::db
