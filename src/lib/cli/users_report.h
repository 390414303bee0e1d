// What `users` shows: the stored users with their last sign-in, as a table or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "base/json_codec.h"
#include "db/operator_view.h"

namespace q9::cli {

struct UserRow {
  db::StoredUserView user;
  std::optional<int64_t> last_sign_in;  // seconds since 1970; none when unknown
};

// The table with a header and a count line. Names, identifiers and privileges come from the
// server: they are shown through Printable.
void PrintUsersTable(const std::vector<UserRow>& rows, std::ostream& out);

json::Value UsersJson(const std::vector<UserRow>& rows);

}  // namespace q9::cli
