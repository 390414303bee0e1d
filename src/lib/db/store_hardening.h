// What a connection to a store file trusts of that file. The verifier store is shared with
// another local account, and the random-key store with another program, so a store's file is
// data, never code: nothing in it may run with the agent's rights.
#pragma once

#include <string_view>

#include "base/error.h"

struct sqlite3;

namespace q9::db {

// The store file holds schema objects the agent never creates (triggers, views, other tables
// or indexes, or its own tables declared otherwise).
inline const Sentinel ErrForeignSchema{"its schema is not the agent's"};

// Sets up a freshly opened connection before it reads anything of the file: defensive mode (no
// writes to the schema or to the database's pages behind SQLite's back), an untrusted schema
// (functions with side effects and virtual tables never run from the schema), and neither
// triggers nor views, which the agent's stores do not have.
Error HardenConnection(sqlite3* db);

// Checks that every object of the file's schema is one that `script` (the store's schema
// script) creates, declared the same way up to white space. A file without some of them passes:
// the script then creates them. Fails with ErrForeignSchema, naming the first foreign object.
Error CheckSchema(sqlite3* db, std::string_view path, std::string_view script);

}  // namespace q9::db
