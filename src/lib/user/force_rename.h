// The conflict-resolving rename shared by every implementation of UserInterface.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/logger.h"
#include "user/user_interface.h"

namespace q9::user {

// Longest account name that a conflict rename produces, in bytes.
inline constexpr size_t kMaxConflictNameBytes = 20;

// The candidate name for attempt `i`: the name itself for 0; otherwise `format` (Go style with
// one %s and one %d, e.g. "%s-%d") applied to (name, i), with the name cut so that the result
// is at most 20 bytes. The cut never splits a UTF-8 sequence.
std::string GetNameForRename(std::string_view format, std::string_view name, int i);

// Rename(old, new); when another account holds `new_name`, moves it to the first free candidate
// for 1..max_attempts (logging "Conflict user '<new>' is renamed to '<candidate>'" on `log`) and
// renames again. ErrUserAlreadyExistsWhileRename when every candidate is taken.
Error ForceRenameWith(UserInterface& accounts, logger::CLogger& log, const std::string& old_name,
                      const std::string& new_name, std::string_view conflict_format, int max_attempts);

}  // namespace q9::user
