// The activity store, "activity.db": events waiting to be uploaded, oldest first.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/base_db.h"

namespace q9::db {

// Every operation, Init included, holds the store's lock from start to end, so the uploader and
// the threads that add events never interleave.
class activityDb : public baseDb {
 public:
  Error Init();
  // A file whose schema is not the agent's is refused (ErrForeignSchema) and left closed.
  Error InitWithPath(const std::string& path);

  // Adds the events (their ID is not written; the store assigns one).
  Error InsertActivityCache(const std::vector<ActivityCtx>& events);
  Error DeleteActivityCache(const std::vector<uint64_t>& ids);
  // At most `limit` events, smallest id first. A row that cannot be read ends the listing: the
  // events read so far come with the error.
  std::pair<std::vector<ActivityCtx>, Error> ListActivityCache(int64_t limit);
};

// The process-wide activity store, created empty (not opened) on first use.
activityDb& GetActivityDb();

}  // namespace q9::db
