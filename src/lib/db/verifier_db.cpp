#include "db/verifier_db.h"

#include <filesystem>

#include "crypto/file_protection.h"
#include "db/log.h"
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
constexpr std::string_view kSelectAll =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, "
    "totp_key, privilege, version FROM user_table";
constexpr std::string_view kSelectOne =
    "SELECT userid, username, display_name, hash_type, hash_meta, srp_verifier, srp_salt, user_status, uid, gid, "
    "totp_key, privilege, version FROM user_table WHERE userid = ?";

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

Error verifierDb::Insert(const std::vector<UserCtx>& users) {
  Lock guard = lock();
  return ExecSql(users, kInsertUser, [](Stmt& stmt, const Entry& entry) -> Error {
    const auto* const* user = std::get_if<const UserCtx*>(&entry);
    if (user == nullptr || *user == nullptr) return Error::New("invalid entry");
    const UserCtx& u = **user;
    return stmt.Exec({u.UserID, u.Username, u.DisplayName, u.HashType, u.HashMeta, u.SrpVerifier.view(), u.SrpSalt,
                      u.UserStatus, u.UID, u.GID, u.TOTPKey.view(), u.Privilege, u.Version});
  });
}

Error verifierDb::Delete(const std::vector<UserCtx>& users) {
  Lock guard = lock();
  return ExecSql(users, kDeleteUser, [](Stmt& stmt, const Entry& entry) -> Error {
    const auto* const* user = std::get_if<const UserCtx*>(&entry);
    if (user == nullptr || *user == nullptr) return Error::New("invalid entry");
    return stmt.Exec({(*user)->UserID});
  });
}

Error verifierDb::DeleteAll() {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  return execScriptLocked(kDeleteAll);
}

std::pair<std::vector<UserCtx>, Error> verifierDb::Get(const std::string& user_id) {
  Lock guard = lock();
  std::vector<UserCtx> users;
  if (db_ == nullptr) return {std::move(users), notInitialized()};
  auto on_row = [&users](const Row& row) -> Error {
    UserCtx u;
    if (Error err = ReadUser(row, u)) return err;
    users.push_back(std::move(u));
    return {};
  };
  Error err = user_id.empty() ? queryLocked(kSelectAll, {}, on_row) : queryLocked(kSelectOne, {user_id}, on_row);
  return {std::move(users), err};
}

Result<UserCtx> verifierDb::GetByUserID(const std::string& user_id) {
  auto [users, err] = Get(user_id);
  if (err) return err;
  if (users.size() != 1) return ErrUserNotFound;
  return std::move(users.front());
}

std::pair<std::vector<UserCtx>, Error> verifierDb::ListUsers() { return Get(""); }

}  // namespace q9::db
