// Records kept by the random-key and activity stores, and their value encodings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/log_time.h"

namespace q9::db {

// Kind of a row of the random-key store's `random` table.
enum EncType : int64_t {
  EncTypeMaster = 1,  // the device's random key, sealed under the master key
  EncTypeUser = 2,    // a key selected through its owning user's name
};

// One event waiting in the activity store.
struct ActivityCtx {
  uint64_t ID = 0;  // row id, assigned by the store; ignored on insert
  int64_t Level = 0;
  ZonedTime LogTime;
  std::string Actor;
  std::string Event;
  // Arguments of the event's message template. Absent (stored as JSON null) differs from empty
  // (stored as "[]").
  std::optional<std::vector<std::string>> DisplayArgs;

  bool operator==(const ActivityCtx&) const = default;
};

// One row of the random-key store's `user` table.
struct RandomDbUserCtx {
  std::string UserID;
  std::string Username;
  std::string FullName;
  bool PwDirty = false;
  std::string HashType;
  std::string HashMeta;
  int64_t LastLogin = 0;

  bool operator==(const RandomDbUserCtx&) const = default;
};

// The JSON text of a list of arguments: an array of strings, "null" when absent, "[]" when the
// list cannot be encoded.
std::string MarshalDisplayArgs(const std::optional<std::vector<std::string>>& args);

// Decodes what MarshalDisplayArgs wrote; text that does not decode gives an absent list.
std::optional<std::vector<std::string>> UnmarshalDisplayArgs(std::string_view text);

}  // namespace q9::db
