/*
 * Keeps activity events in a SQLite table, from which they are listed in id order and deleted by
 * id. Init must succeed before the other operations, which otherwise return an error. Each
 * operation takes the lock once and then calls base-class helpers that expect it to be held. Log
 * times and display args are stored as text, so inserting formats them and listing parses them
 * back.
 */
#include "db/activity_db.h"

#include <algorithm>

#include "db/schemas.h"
#include "utils/data_folder.h"

namespace q9::db {

namespace {


constexpr std::string_view kInsertActivity =
    "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES (?,?,?,?,?)";
constexpr std::string_view kDeleteActivity = "DELETE FROM activity_cache WHERE id=?;";
// The limit is bound as a parameter like every other value.
constexpr std::string_view kListActivity =
    "SELECT id, level, log_time, actor, event, display_args FROM activity_cache ORDER BY id LIMIT ?";

// Reserving for the whole limit is pointless (and fails) for a huge one.
constexpr int64_t kMaxReserve = 1024;

}  // namespace

activityDb& GetActivityDb() {
  // Never deleted, so threads still running during process exit do not meet a destroyed store.
  static auto* instance = new activityDb();
  return *instance;
}

Error activityDb::Init() {
  Result<std::string> path = utils::GetDataFolder("activity.db");
  if (!path.ok()) return path.error();
  return InitWithPath(*path);
}

Error activityDb::InitWithPath(const std::string& path) {
  Lock guard = lock();
  // A store that is already open is kept, and the path is not looked at again.
  if (db_ != nullptr) return {};
  TRY(openLocked(path));
  // Runs before the script, so a refused file gets no tables from it.
  TRY(checkSchemaLocked(kActivitySchema));
  TRY(beginLocked());
  Error created = execScriptLocked(kActivitySchema);
  // Commits when the script succeeded; otherwise rolls back and returns the script's error.
  TRY(endLocked(created));
  // Comes after the transaction because SQLite cannot switch to write-ahead logging inside one.
  return configureLocked();
}

Error activityDb::InsertActivityCache(const std::vector<ActivityCtx>& events) {
  Lock guard = lock();
  return ExecSql(events, kInsertActivity, [](Stmt& stmt, const Entry& entry) -> Error {
    const auto* const* event = std::get_if<const ActivityCtx*>(&entry);
    if (event == nullptr || *event == nullptr) return Error::New("invalid entry");
    const ActivityCtx& a = **event;
    // Both strings must outlive Exec, which receives only views of them.
    std::string time = FormatLogTime(a.LogTime);
    std::string args = MarshalDisplayArgs(a.DisplayArgs);
    return stmt.Exec({a.Level, std::string_view(time), a.Actor, a.Event, std::string_view(args)});
  });
}

Error activityDb::DeleteActivityCache(const std::vector<uint64_t>& ids) {
  Lock guard = lock();
  return ExecSql(ids, kDeleteActivity, [](Stmt& stmt, const Entry& entry) -> Error {
    const auto* const* id = std::get_if<const uint64_t*>(&entry);
    if (id == nullptr || *id == nullptr) return Error::New("invalid entry");
    // SQLite integers are signed 64-bit, hence the cast. An id with no row deletes nothing and
    // still succeeds.
    return stmt.Exec({static_cast<int64_t>(**id)});
  });
}

std::pair<std::vector<ActivityCtx>, Error> activityDb::ListActivityCache(int64_t limit) {
  Lock guard = lock();
  std::vector<ActivityCtx> events;
  if (db_ == nullptr) return {std::move(events), notInitialized()};
  // Only a capacity hint: a limit of 5000 reserves 1024 and the vector grows from there, while -1
  // reserves 0 instead of becoming a huge unsigned size.
  events.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, kMaxReserve)));
  Error err = queryLocked(kListActivity, {limit}, [&events](const Row& row) -> Error {
    ActivityCtx a;
    std::string time;
    std::string args;
    TRY(row.Uint(0, a.ID));
    TRY(row.Int(1, a.Level));
    TRY(row.Text(2, time));
    Result<ZonedTime> parsed = ParseLogTime(time);
    // Worded like the errors Row produces, so a bad time reads as any other column failure.
    if (!parsed.ok()) return Errorf("sql: Scan error on column index 2, name \"log_time\": {}", parsed.error());
    a.LogTime = *parsed;
    TRY(row.Text(3, a.Actor));
    TRY(row.Text(4, a.Event));
    TRY(row.Text(5, args));
    a.DisplayArgs = UnmarshalDisplayArgs(args);
    // Reached only once every column was read, so a half-filled event never enters the list.
    events.push_back(std::move(a));
    return {};
  });
  return {std::move(events), err};
}

}  // namespace q9::db
