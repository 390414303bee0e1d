// The verifier store, "data/verifier.db": one row per user synchronised from the server, with
// the user's SRP verifier and salt. User synchronisation writes it; the sign-in service reads it.
//
// The file is shared with the service account, which may write it, so the agent trusts no row it
// reads back by itself: beside the store, in a file only the agent can open ("<store>.seal"), it
// keeps the digest of every row it wrote (record_seal.h), in the same transaction as the row. Every
// read returns only rows whose digest is the one kept; any other row (planted, altered, or one the
// agent cannot read) counts as absent and is logged once per read as altered.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/base_db.h"

namespace q9::db {

inline constexpr std::string_view kVerifierTable = "user_table";
// The shared in-memory database; it never counts as a new file.
inline constexpr std::string_view kSharedMemoryDb = "file::memory:?cache=shared";
// The local account that shares the verifier store with the agent.
inline constexpr std::string_view kProxyAccount = "velsq9iaaccount";

class verifierDb : public baseDb {
 public:
  // Opens data/verifier.db in the data folder (the folder "data" must exist).
  Error Init();
  // Opens `path`, replacing any handle held, and creates the schema. A file that did not exist
  // before gets the proxy permissions (the service account's certificate and access entry); when
  // that fails the new file is removed again, so that the next Init treats it as new. A file whose
  // schema is not the agent's is refused (ErrForeignSchema) and left closed.
  Error InitWithPath(const std::string& path);

  // Writes every user, replacing a row with the same identifier or (letters' case aside) name,
  // and keeps each row's seal.
  Error Insert(const std::vector<UserCtx>& users);
  Error Delete(const std::vector<UserCtx>& users);
  // Empties the table (no transaction).
  Error DeleteAll();
  // The row of `user_id`, or every row when it is empty, in the order the database yields them.
  // A row that cannot be read ends the read: the rows read so far come with the error.
  std::pair<std::vector<UserCtx>, Error> Get(const std::string& user_id);
  // Exactly one row of Get, else ErrUserNotFound.
  Result<UserCtx> GetByUserID(const std::string& user_id);
  std::pair<std::vector<UserCtx>, Error> ListUsers();
  // Takes every row as it stands for the agent's own: seals it. Run once, when a store written
  // before rows were sealed is brought forward; an unreadable row is left unsealed.
  Error SealExistingRows();

 private:
  // Attaches the seals of the store at `path`, creating them private to the agent when new.
  Error attachSealsLocked(const std::string& path);
};

// Where the seals of the store at `path` are kept: beside it, private to the agent ("<path>.seal");
// a memory store keeps them in memory.
std::string SealPathOf(const std::string& path);

// The process-wide verifier store, created empty (not opened) on first use.
verifierDb& GetVerifierDb();

// The data folder joined with "data/verifier.db".
Result<std::string> GetVerifierDbPath();

// Shares a newly created verifier store file with the proxy account: adds the account's
// file-encryption certificate, then merges a read-write access entry for it into the file's list.
Error applyProxyPermissions(const std::string& path);

// Replaces applyProxyPermissions in verifierDb::InitWithPath (tests only); empty restores it.
void SetProxyPermissionsForTest(std::function<Error(const std::string& path)> fn);

}  // namespace q9::db
