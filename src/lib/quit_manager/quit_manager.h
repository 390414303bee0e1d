// Hands the PC back to its local administrators when the device leaves the service: if no
// local administrator is enabled any more, every disabled administrator is enabled again and
// the tracked built-in account gets back the state it had when the device was first approved.
// Which accounts are tracked is the account layer's answer (UserInterface::TrackedAccounts).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace q9::quit_manager {

// The state of one tracked account at tracking time.
struct UserContext {
  bool enabled = false;
  bool operator==(const UserContext&) const = default;
};
Q9_JSON_FIELDS(UserContext, Q9_FIELD("enabled", enabled))

// The content of the quit file.
struct QuitManager {
  std::map<std::string, UserContext> user_map;
  bool operator==(const QuitManager&) const = default;
};
Q9_JSON_FIELDS(QuitManager, Q9_FIELD("user_map", user_map))

// The agent's own service account; it does not count as an enabled administrator.
inline constexpr const char* kServiceAccount = "velsq9iaaccount";

// The quit file "quit_manager" in the data folder, resolved once.
const std::string& QuitFilePath();

// Records the tracked accounts' enabled state in the quit file, once: an existing file is kept.
Error Track();

// The hand-back, inside the critical section of account changes. Failures are logged.
void DoQuit();

// Every local administrator with its enabled state. Accounts whose membership or state cannot be
// read are left out (and logged).
Result<std::map<std::string, bool>> getAdmins();
// Enables every administrator of `admins` that is disabled.
void enableAdmins(const std::map<std::string, bool>& admins);
// Restores the tracked accounts from the quit file. Entries that name no account the platform
// tracks (left by an earlier version) are skipped, so that they never disable an administrator.
void recoverTracked();

}  // namespace q9::quit_manager
