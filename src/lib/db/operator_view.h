// The stores as the administrator's commands see them, beside the agent that owns them: opened
// read-only (never created, never changed) and read only in columns that hold no secret — never
// a verifier, salt, one-time-password key or hash metadata.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"

namespace q9::db {

struct StoredUserView {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string privilege;
};

// The users of the verifier store at `path`, by name.
Result<std::vector<StoredUserView>> ReadStoredUsers(const std::string& path);

// User identifier -> seconds since 1970 of the last sign-in (0: never), from the random-key
// store at `path`.
Result<std::map<std::string, int64_t>> ReadLastSignIns(const std::string& path);

}  // namespace q9::db
