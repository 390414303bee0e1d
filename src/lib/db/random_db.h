// The random-key store, "random.db": local user rows and the encrypted random keys. The rows of
// `random` are written by another program of the product that shares the file; the agent reads
// them and deletes a user's row, and never inserts one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/base_db.h"

namespace q9::db {

class randomDb : public baseDb {
 public:
  // Opens random.db in the data folder; success at once when already open.
  Error Init();
  // A file whose schema is not the agent's is refused (ErrForeignSchema) and left closed.
  Error InitWithPath(const std::string& path);

  // Writes every row, replacing a row with the same identifier or (letters' case aside) name. A
  // user already stored keeps its stored last-login time; a new one gets the record's.
  Error InsertUser(const std::vector<RandomDbUserCtx>& users);
  // Deletes the user's row and random key, both or neither.
  Error DeleteUser(const RandomDbUserCtx& user);
  // The row of `user_id`, or with an empty identifier the row whose name equals `username`
  // (letters' case aside). The record is returned also with an error (then empty).
  std::pair<RandomDbUserCtx, Error> GetUser(const std::string& user_id, const std::string& username);
  // The device's random key, sealed under the master key.
  Result<std::string> RandomKeyByMaster();
  // The key of the user whose name or full name equals `name`.
  Result<std::string> RandomKeyByUser(const std::string& name);
};

// The process-wide random-key store, created empty (not opened) on first use.
randomDb& GetRandomDb();

}  // namespace q9::db
