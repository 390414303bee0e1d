/*
 * Keeps local user rows and reads encrypted random keys from one SQLite file. InitWithPath has to
 * open the file before the other operations can work. Operations hold the base class's lock
 * throughout; it is recursive, so InsertUser can hold it while ExecSql takes it again. Writes run
 * in one transaction, through the batch routine or through beginLocked and endLocked, and reads
 * use the base class's query helpers.
 */
#include "db/random_db.h"

#include "db/log.h"
#include "db/schemas.h"
#include "platform/file.h"
#include "utils/data_folder.h"

namespace q9::db {

namespace {


// The subquery is evaluated before REPLACE removes the old row, so a stored last_login survives:
// with 1700 stored and 0 in the record, 1700 stays. The last parameter counts only when there is
// no such row or its last_login is NULL. This is why the identifier is bound twice.
constexpr std::string_view kInsertUser =
    "REPLACE INTO user (userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login) VALUES "
    "(?,?,?,?,?,?,COALESCE((SELECT last_login FROM user WHERE userid=?), ?))";
constexpr std::string_view kDeleteUserRow = "DELETE FROM user WHERE userid = ?";
constexpr std::string_view kDeleteRandomRow = "DELETE FROM random WHERE userid = ?";
constexpr std::string_view kSelectUserById =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user WHERE userid = ?";
constexpr std::string_view kSelectUserByName =
    "SELECT userid, username, fullname, pw_dirty, hash_type, hash_meta, last_login FROM user WHERE username = ?";
constexpr std::string_view kKeyByMaster = "SELECT value FROM random WHERE type = 1;";
// The join finds only keys whose owner also has a row in user.
constexpr std::string_view kKeyByUser =
    "SELECT random.value FROM random JOIN user ON random.userid = user.userid "
    "WHERE user.username = ? OR user.fullname = ?";

// The query text repeats the number of the enumerator, so renumbering it stops the build instead
// of selecting another kind of key.
static_assert(EncTypeMaster == 1, "kKeyByMaster selects the master-sealed key");

constexpr unsigned kOwnerReadWrite = 0600;

}  // namespace

randomDb& GetRandomDb() {
  // Never deleted, so the store stays usable while other static objects are destroyed at exit.
  static auto* instance = new randomDb();
  return *instance;
}

Error randomDb::Init() {
  Result<std::string> path = utils::GetDataFolder("random.db");
  if (!path.ok()) return Errorf("failed to init randomeDb ({})", path.error());
  return InitWithPath(*path);
}

Error randomDb::InitWithPath(const std::string& path) {
  Lock guard = lock();
  // The path is not compared: a call with another path succeeds and keeps the file already open.
  if (db_ != nullptr) return {};
  TRY(openLocked(path));
  // Checked before the script runs, so that a foreign file is refused before the script can write
  // into it.
  TRY(checkSchemaLocked(kRandomSchema));
  // Runs at each open, also on a file that already has its tables, so the script's statements must
  // tolerate existing ones.
  TRY(execScriptLocked(kRandomSchema));
  if (Error err = platform::Chmod(path, kOwnerReadWrite)) {
    LOG_ERROR(log, "Failed to change random db to proper permission");
  }
  // After the permission change, so that the log files of the journal get the same bits.
  return configureLocked();
}

Error randomDb::InsertUser(const std::vector<RandomDbUserCtx>& users) {
  Lock guard = lock();
  return ExecSql(users, kInsertUser, [](Stmt& stmt, const Entry& entry) -> Error {
    const auto* const* user = std::get_if<const RandomDbUserCtx*>(&entry);
    if (user == nullptr || *user == nullptr) return Error::New("invalid entry");
    const RandomDbUserCtx& u = **user;
    return stmt.Exec({u.UserID, u.Username, u.FullName, u.PwDirty, u.HashType, u.HashMeta, u.UserID, u.LastLogin});
  });
}

Error randomDb::DeleteUser(const RandomDbUserCtx& user) {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  if (Error err = beginLocked()) return Errorf("failed to Begin: {}", err);
  // Stays a success unless a step fails, and endLocked turns it into a commit or a rollback. Once
  // the transaction has begun, leave the loop with break: a return would skip endLocked and leave
  // the transaction open.
  Error result;
  for (std::string_view sql : {kDeleteUserRow, kDeleteRandomRow}) {
    Result<sqlite3_stmt*> prepared = prepareLocked(sql);
    if (!prepared.ok()) {
      result = Errorf("failed to prepare statement: '{}' ({})", sql, prepared.error());
      break;
    }
    Stmt stmt = makeStmt(*prepared);
    if (Error err = stmt.Exec({user.UserID})) {
      result = Errorf("failed to exec statement: '{}' ({})", sql, err);
      break;
    }
  }
  return endLocked(std::move(result));
}

std::pair<RandomDbUserCtx, Error> randomDb::GetUser(const std::string& user_id, const std::string& username) {
  Lock guard = lock();
  if (db_ == nullptr) return {RandomDbUserCtx{}, notInitialized()};
  std::string_view sql;
  std::string key;
  // The identifier wins when both are given; the name is then ignored, even if no row has that
  // identifier.
  if (!user_id.empty()) {
    sql = kSelectUserById;
    key = user_id;
  } else if (!username.empty()) {
    sql = kSelectUserByName;
    key = username;
  } else {
    return {RandomDbUserCtx{}, Error::New("need to specify userID or username")};
  }
  RandomDbUserCtx found;
  bool have_row = false;
  Error err = queryLocked(sql, {key}, [&](const Row& row) -> Error {
    RandomDbUserCtx u;
    TRY(row.Text(0, u.UserID));
    TRY(row.Text(1, u.Username));
    TRY(row.Text(2, u.FullName));
    TRY(row.Bool(3, u.PwDirty));
    TRY(row.Text(4, u.HashType));
    TRY(row.Text(5, u.HashMeta));
    TRY(row.Int(6, u.LastLogin));
    // Moved out only after every column was read, so a failed scan never leaves a half-filled
    // record in found.
    found = std::move(u);
    have_row = true;
    return ErrStopRows;
  });
  // A hit ends the query with ErrStopRows, which is therefore no failure; have_row tells a hit
  // from an empty result.
  if (err && !Is(err, ErrStopRows)) return {RandomDbUserCtx{}, Errorf("row error, sql: '{}' ({})", sql, err)};
  if (!have_row) return {RandomDbUserCtx{}, Error(ErrUserNotFound)};
  return {std::move(found), Error()};
}

Result<std::string> randomDb::RandomKeyByMaster() {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  // The value is returned still encrypted; initializeVerifierDb hands it to crypto::MasterDecrypt.
  return firstBytesLocked(kKeyByMaster, {});
}

Result<std::string> randomDb::RandomKeyByUser(const std::string& name) {
  Lock guard = lock();
  if (db_ == nullptr) return notInitialized();
  return firstBytesLocked(kKeyByUser, {name, name});
}

}  // namespace q9::db
