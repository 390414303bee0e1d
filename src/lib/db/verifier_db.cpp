#include "db/verifier_db.h"

#include <filesystem>

#include "base/go_format.h"
#include "crypto/file_protection.h"
#include "db/log.h"
#include "db/record_seal.h"
#include "db/schemas.h"
#include "platform/cert_store.h"
#include "platform/file_acl.h"
#include "platform/private_access.h"
#include "utils/data_folder.h"

namespace q9::db {

namespace {

constexpr std::string_view kInsertUser =
    "REPLACE INTO user_table (userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, "
    "user_status, uid, gid, totp_key, privilege, version) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view kDeleteUser = "DELETE FROM user_table WHERE userid = ?";
constexpr std::string_view kDeleteAll = "DELETE FROM user_table";
// The seals live in a database of their own, attached to the store's connection as "seal", so that
// a row and its seal are written in one transaction.
constexpr std::string_view kAttachSeals = "ATTACH DATABASE ? AS seal";
constexpr std::string_view kSealSchema =
    "CREATE TABLE IF NOT EXISTS seal.verifier_seal (\n"
    "  userid TEXT NOT NULL PRIMARY KEY,\n"
    "  digest BLOB NOT NULL\n"
    ");\n";
constexpr std::string_view kPutSeal = "REPLACE INTO seal.verifier_seal (userid, digest) VALUES (?, ?)";
// The seals of rows that the next insert replaces because they carry its name under another id.
constexpr std::string_view kDropReplacedSeals =
    "DELETE FROM seal.verifier_seal WHERE userid IN "
    "(SELECT userid FROM main.user_table WHERE username = ?1 AND userid <> ?2)";
constexpr std::string_view kDropSeal = "DELETE FROM seal.verifier_seal WHERE userid = ?";
constexpr std::string_view kDropAllSeals = "DELETE FROM seal.verifier_seal";
constexpr std::string_view kSelectAll =
    "SELECT u.userid, u.username, u.display_name, u.hash_type, u.hash_meta, u.srp_verifier, u.srp_salt, "
    "u.user_status, u.uid, u.gid, u.totp_key, u.privilege, u.version, COALESCE(s.digest, x'') "
    "FROM main.user_table u LEFT JOIN seal.verifier_seal s ON s.userid = u.userid";
constexpr std::string_view kSelectOne =
    "SELECT u.userid, u.username, u.display_name, u.hash_type, u.hash_meta, u.srp_verifier, u.srp_salt, "
    "u.user_status, u.uid, u.gid, u.totp_key, u.privilege, u.version, COALESCE(s.digest, x'') "
    "FROM main.user_table u LEFT JOIN seal.verifier_seal s ON s.userid = u.userid WHERE u.userid = ?";
constexpr int kSealColumn = 13;
constexpr unsigned kSealFileMode = 0600;

std::mutex g_hook_mutex;
std::function<Error(const std::string&)>& ProxyHook() {
  static std::function<Error(const std::string&)> hook;
  return hook;
}

Error RunProxyPermissions(const std::string& path) {
  std::function<Error(const std::string&)> hook;
  {
    std::lock_guard guard(g_hook_mutex);
    hook = ProxyHook();
  }
  if (hook) return hook(path);
  return applyProxyPermissions(path);
}

Error ReadUser(const Row& row, UserCtx& u) {
  if (Error err = row.Text(0, u.UserID)) return err;
  if (Error err = row.Text(1, u.Username)) return err;
  if (Error err = row.Text(2, u.DisplayName)) return err;
  if (Error err = row.Text(3, u.HashType)) return err;
  if (Error err = row.Text(4, u.HashMeta)) return err;
  if (Error err = row.Text(5, u.SrpVerifier)) return err;
  if (Error err = row.Text(6, u.SrpSalt)) return err;
  if (Error err = row.Text(7, u.UserStatus)) return err;
  if (Error err = row.Int(8, u.UID)) return err;
  if (Error err = row.Int(9, u.GID)) return err;
  if (Error err = row.Text(10, u.TOTPKey)) return err;
  if (Error err = row.Text(11, u.Privilege)) return err;
  return row.Int(12, u.Version);
}

// The row's identifier as stored, for the line that reports an altered row (any bytes, quoted).
std::string RowId(const Row& row) {
  std::string id;
  if (row.Bytes(0, id)) return "?";
  return Quote(id);
}

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
}

// While the store is open, write-ahead logging keeps two companion files beside it ("-wal" and
// "-shm") that every user of the store must be able to open as well; they get the store's access
// list. They are made anew whenever the store is first opened, so this runs at every Init.
Error shareCompanionFiles(const std::string& path) {
  Result<std::optional<platform::AccessList>> list = platform::GetFileDacl(path);
  if (!list.ok()) return list.error();
  if (!list->has_value()) return {};
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = path + suffix;
    std::error_code ec;
    if (!std::filesystem::exists(companion, ec)) continue;
    TRY(platform::SetFileDacl(
        companion, platform::kDaclSecurityInformation | platform::kUnprotectedDaclSecurityInformation, **list));
  }
  return {};
}

}  // namespace

verifierDb& GetVerifierDb() {
  // Never destroyed: workers may still use it while the process exits.
  static auto* instance = new verifierDb();
  return *instance;
}

Result<std::string> GetVerifierDbPath() { return utils::GetDataFolder("data/verifier.db"); }

void SetProxyPermissionsForTest(std::function<Error(const std::string& path)> fn) {
  std::lock_guard guard(g_hook_mutex);
  ProxyHook() = std::move(fn);
}

Error applyProxyPermissions(const std::string& path) {
  TRY(crypto::AddCert(path, std::string(kProxyAccount)));
  crypto::ExplicitAccess access;
  access.AccessPermissions = crypto::kGenericRead | crypto::kGenericWrite;
  access.AccessMode = crypto::kGrantAccess;
  access.Inheritance = crypto::kSubContainersAndObjectsInherit;
  access.Trustee.MultipleTrusteeOperation = crypto::kNoMultipleTrustee;
  access.Trustee.TrusteeForm = crypto::kTrusteeIsName;
  // This machine's user of that name, never a domain account or a group that has it.
  access.Trustee.TrusteeType = crypto::kTrusteeIsUser;
  access.Trustee.Name = std::string(kProxyAccount);
  return crypto::ApplyACL(path, false, true, {access});
}

Error verifierDb::Init() {
  Result<std::string> path = GetVerifierDbPath();
  if (!path.ok()) return Errorf("failed to init verifierDb ({})", path.error());
  TRY(InitWithPath(*path));
  // The data folder and its "data" folder are private to the agent; the account the store is
  // shared with may pass through both to reach it, and nothing more.
  for (std::string_view folder : {"", "data"}) {
    Result<std::string> dir = utils::GetDataFolder(folder);
    if (!dir.ok()) continue;
    Result<bool> shared = platform::MakePrivate(*dir, {std::string(kProxyAccount)});
    if (!shared.ok()) LOG_WARNING(log, "share the way to the verifier db failed ({})", shared.error());
  }
  return {};
}

Error verifierDb::InitWithPath(const std::string& path) {
  Lock guard = lock();
  bool is_new = false;
  if (path != kSharedMemoryDb) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    is_new = ec || !std::filesystem::exists(status);
  }
  if (is_new) {
    // Seals of an earlier file of that name belong to rows that are gone.
    std::error_code ec;
    if (SealPathOf(path) != ":memory:") std::filesystem::remove(SealPathOf(path), ec);
  }
  TRY(openLocked(path));
  TRY(checkSchemaLocked(kVerifierSchema));
  TRY(execScriptLocked(kVerifierSchema));
  if (is_new) {
    closeLocked();
    if (Error err = RunProxyPermissions(path)) {
      // An unprotected file must not pass for a finished one at the next Init.
      RemoveQuietly(path);
      return err;
    }
    TRY(openLocked(path));
    // The other account may write the file from the moment it was shared.
    TRY(checkSchemaLocked(kVerifierSchema));
  }
  TRY(attachSealsLocked(path));
  // Where files made beside the store are encrypted for the agent alone, the write-ahead log and
  // its index would shut the sharing account out of the store: the rollback journal is used there.
  TRY(configureLocked(platform::kNewFilesEncryptedForTheirCreatorAlone ? Journal::kRollback : Journal::kWriteAhead));
  if (path != kSharedMemoryDb) {
    // A first read makes the log files; the agent itself works on when sharing them fails, only
    // the other account's access would be missing.
    Error err = execScriptLocked("SELECT count(*) FROM sqlite_master");
    if (!err) err = shareCompanionFiles(path);
    if (err) LOG_WARNING(log, "share verifier db log files failed ({})", err);
  }
  return {};
}

std::string SealPathOf(const std::string& path) {
  if (path == kSharedMemoryDb || path == ":memory:" || path.starts_with("file:")) return ":memory:";
  return path + ".seal";
}

Error verifierDb::attachSealsLocked(const std::string& path) {
  const std::string seals = SealPathOf(path);
  if (seals != ":memory:") {
    // Made private before SQLite opens it, which would give it the default bits; never shared.
    std::error_code ec;
    if (!std::filesystem::exists(seals, ec)) {
      Result<platform::File> made = platform::OpenFile(seals, platform::kWrite | platform::kCreate, kSealFileMode);
      if (!made.ok()) return Errorf("unable to create the seals of the verifier db ({})", made.error());
    }
    TRY(platform::Chmod(seals, kSealFileMode));
  }
  Error attached = queryLocked(kAttachSeals, {std::string_view(seals)}, [](const Row&) { return Error(); });
  if (attached) return Errorf("unable to attach the seals of the verifier db ({})", attached);
  return execScriptLocked(kSealSchema);
}

Error verifierDb::Insert(const std::vector<UserCtx>& users) {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  if (Error err = beginLocked()) return Errorf("failed to Begin: {}", err);
  auto write = [&](const UserCtx& u) -> Error {
    std::string seal = RecordSeal(u);
    if (seal.empty()) return Error::New("unable to seal the row");
    for (std::string_view sql : {kDropReplacedSeals, kInsertUser, kPutSeal}) {
      Result<sqlite3_stmt*> prepared = prepareLocked(sql);
      if (!prepared.ok()) return Errorf("failed to prepare statement: '{}' ({})", sql, prepared.error());
      Stmt stmt = makeStmt(*prepared);
      Error err;
      if (sql == kDropReplacedSeals) {
        err = stmt.Exec({u.Username, u.UserID});
      } else if (sql == kInsertUser) {
        err = stmt.Exec({u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier.view(), u.SrpSalt,
                         u.UserStatus, u.UID, u.GID, u.TOTPKey.view(), u.Privilege, u.Version});
      } else {
        err = stmt.Exec({u.UserID, std::string_view(seal)});
      }
      if (err) return Errorf("fill statement failed, sql: '{}', entry: {} ({})", sql, FormatEntry(Entry{&u}), err);
    }
    return {};
  };
  Error result;
  for (const UserCtx& u : users) {
    result = write(u);
    if (result) break;
  }
  return endLocked(std::move(result));
}

Error verifierDb::Delete(const std::vector<UserCtx>& users) {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  if (Error err = beginLocked()) return Errorf("failed to Begin: {}", err);
  Error result;
  for (const UserCtx& u : users) {
    for (std::string_view sql : {kDeleteUser, kDropSeal}) {
      Result<sqlite3_stmt*> prepared = prepareLocked(sql);
      if (!prepared.ok()) {
        result = Errorf("failed to prepare statement: '{}' ({})", sql, prepared.error());
      } else if (Error err = makeStmt(*prepared).Exec({u.UserID})) {
        result = Errorf("fill statement failed, sql: '{}', entry: {} ({})", sql, FormatEntry(Entry{&u}), err);
      }
      if (result) break;
    }
    if (result) break;
  }
  return endLocked(std::move(result));
}

Error verifierDb::DeleteAll() {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  TRY(execScriptLocked(kDropAllSeals));
  return execScriptLocked(kDeleteAll);
}

std::pair<std::vector<UserCtx>, Error> verifierDb::Get(const std::string& user_id) {
  Lock guard = lock();
  std::vector<UserCtx> users;
  if (db_ == nullptr) return {std::move(users), notInitialized()};
  std::vector<std::string> altered;
  auto on_row = [&](const Row& row) -> Error {
    UserCtx u;
    std::string kept;
    // A row the agent wrote always reads back; one that does not was never the agent's.
    if (ReadUser(row, u) || row.Bytes(kSealColumn, kept) || !SameSeal(RecordSeal(u), kept)) {
      altered.push_back(RowId(row));
      return {};
    }
    users.push_back(std::move(u));
    return {};
  };
  Error err = user_id.empty() ? queryLocked(kSelectAll, {}, on_row) : queryLocked(kSelectOne, {user_id}, on_row);
  if (!altered.empty()) {
    LOG_ERROR(log, "verifier db rows altered outside the agent, ignored: {}", fmt::join(altered, ", "));
  }
  return {std::move(users), err};
}

Error verifierDb::SealExistingRows() {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  std::vector<UserCtx> rows;
  Error read = queryLocked(kSelectAll, {}, [&](const Row& row) -> Error {
    UserCtx u;
    if (ReadUser(row, u)) {
      LOG_WARNING(log, "verifier db row {} cannot be read, not sealed", RowId(row));
      return {};
    }
    rows.push_back(std::move(u));
    return {};
  });
  if (read) return Errorf("unable to read the verifier db ({})", read);
  if (Error err = beginLocked()) return Errorf("failed to Begin: {}", err);
  Error result;
  for (const UserCtx& u : rows) {
    Result<sqlite3_stmt*> prepared = prepareLocked(kPutSeal);
    std::string seal = RecordSeal(u);
    if (!prepared.ok()) {
      result = prepared.error();
    } else if (seal.empty()) {
      result = Error::New("unable to seal the row");
    } else {
      result = makeStmt(*prepared).Exec({u.UserID, std::string_view(seal)});
    }
    if (result) break;
  }
  return endLocked(std::move(result));
}

Result<UserCtx> verifierDb::GetByUserID(const std::string& user_id) {
  auto [users, err] = Get(user_id);
  if (err) return err;
  if (users.size() != 1) return ErrUserNotFound;
  return std::move(users.front());
}

std::pair<std::vector<UserCtx>, Error> verifierDb::ListUsers() { return Get(""); }

}  // namespace q9::db
