/*
 * Saves the enabled state of the tracked accounts and later uses it to hand the machine back.
 * Track writes the state as JSON to the quit file, and DoQuit, holding the account lock, decides
 * from the current administrators whether a hand-back is due. If so, it enables the disabled
 * administrators first and then applies the saved states, so the saved state has the last word.
 * Both paths go through one process-wide QuitManager value.
 */
#include "quit_manager/quit_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "quit_manager/log.h"
#include "user/user_interface.h"
#include "utils/critical_section.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::quit_manager {

namespace {

constexpr std::chrono::seconds kCriticalTimeout{5};

// Leaves the critical section on every way out.
class CriticalGuard {
 public:
  // Takes no lock itself. Create it only after EnterCritical has succeeded, or the destructor
  // would unlock a section that is not held.
  CriticalGuard() = default;
  ~CriticalGuard() {
    // A destructor cannot return the error, so it is logged.
    if (Error err = utils::SyncCritical().Unlock()) LOG_ERROR(log, "unlock user.SyncCritical, {}", err);
  }
  CriticalGuard(const CriticalGuard&) = delete;
  CriticalGuard& operator=(const CriticalGuard&) = delete;
};

// Built on the first call and kept for the life of the process; Track and recoverTracked replace
// its content.
QuitManager& processQuitManager() {
  static QuitManager value;
  return value;
}

std::string entryText(const UserContext& entry) { return entry.enabled ? "{true}" : "{false}"; }

}  // namespace

const std::string& QuitFilePath() {
  // If the data folder cannot be resolved, the relative name is used, and that choice too stays
  // until the process ends.
  static const std::string path = utils::GetDataFolder("quit_manager").value_or("quit_manager");
  return path;
}

Error Track() {
  std::error_code ec;
  // Keeps the first recording: a later call would otherwise overwrite the original states with
  // those the service has since set.
  if (std::filesystem::exists(QuitFilePath(), ec)) return {};
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  std::map<std::string, UserContext> user_map;
  for (const std::string& name : accounts->TrackedAccounts()) {
    Result<bool> exists = accounts->IsExists(name);
    // An account that cannot be read is left out of the map, so no guessed state is stored for it.
    if (!exists.ok()) {
      LOG_ERROR(log, "user.IsExists failed {}", exists.error());
      continue;
    }
    if (!*exists) {
      LOG_INFO(log, "quit_manager track for {} not exists", name);
      continue;
    }
    Result<bool> enabled = accounts->GetEnabled(name);
    if (!enabled.ok()) {
      LOG_ERROR(log, "user.GetEnabled failed {}", enabled.error());
      continue;
    }
    user_map[name] = UserContext{*enabled};
  }
  QuitManager& value = processQuitManager();
  value.user_map = std::move(user_map);
  std::string text;
  // The encoder reports failure by throwing, whereas callers of Track expect an Error.
  try {
    text = json::ToJson(value);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  return utils::WriteFile(QuitFilePath(), text);
}

// Only a failed listing fails the call. The mapped value is the enabled state, so disabled
// administrators are present with false.
Result<std::map<std::string, bool>> getAdmins() {
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  std::map<std::string, bool> admins;
  Result<std::vector<std::string>> names = accounts->List();
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    Result<bool> is_admin = accounts->IsUserInAdminGroup(name);
    if (!is_admin.ok()) {
      LOG_ERROR(log, "enableAdmins: IsUserInAdminGroup for {} failed, {}", name, is_admin.error());
      continue;
    }
    if (!*is_admin) continue;
    Result<bool> enabled = accounts->GetEnabled(name);
    if (!enabled.ok()) {
      LOG_ERROR(log, "enableAdmins: GetEnabled for {} failed, {}", name, enabled.error());
      continue;
    }
    admins[name] = *enabled;
  }
  return admins;
}

void enableAdmins(const std::map<std::string, bool>& admins) {
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  for (const auto& [name, enabled] : admins) {
    if (enabled) continue;
    LOG_INFO(log, "enableAdmins: re-enable {}", name);
    if (Error err = accounts->SetEnabled(name, true))
      LOG_ERROR(log, "enableAdmins: SetEnabled for {} failed, {}", name, err);
  }
}

void recoverTracked() {
  QuitManager& value = processQuitManager();
  // Read into a local first, so that a failed read leaves the shared value as it was.
  QuitManager read;
  if (Error err = utils::ReadFileToStruct(QuitFilePath(), read)) {
    LOG_ERROR(log, "recoverTracked: ReadFileToStruct failed, {}", err);
    return;
  }
  value = read;
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  const std::vector<std::string> tracked = accounts->TrackedAccounts();
  for (const auto& [name, entry] : value.user_map) {
    // Names are matched by the account layer's SameUsername, not by plain string equality.
    bool is_tracked = std::any_of(tracked.begin(), tracked.end(),
                                  [&](const std::string& t) { return accounts->SameUsername(t, name); });
    if (!is_tracked) {
      LOG_INFO(log, "DoQuitRecover: {} is not a tracked account here, left as it is", name);
      continue;
    }
    LOG_INFO(log, "DoQuitRecover for {}, {}", name, entryText(entry));
    // This can also disable: a tracked administrator saved as {false} is switched on by
    // enableAdmins and off again here.
    if (Error err = accounts->SetEnabled(name, entry.enabled)) {
      LOG_ERROR(log, "DoQuitRecover for {}, {} failed {}", name, entryText(entry), err);
    }
  }
}

void DoQuit() {
  if (Error err = utils::EnterCritical(utils::SyncCritical(), kCriticalTimeout)) {
    if (Is(err, utils::ErrServiceAborted)) {
      LOG_ERROR(log, "lock user.SyncCritical, service aborted");
    } else {
      LOG_ERROR(log, "lock user.SyncCritical, {}", err);
    }
    return;
  }
  // Must directly follow the successful lock, so that each return below releases it.
  CriticalGuard guard;

  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  Result<std::vector<std::string>> names = accounts->List();
  if (!names.ok()) return;
  // Runs before the administrator check, so settings are cleaned up even when the hand-back is
  // then skipped. A failure for one account does not stop the rest.
  for (const std::string& name : *names) (void)accounts->CleanupUserSetting(name);

  Result<std::map<std::string, bool>> admins = getAdmins();
  if (!admins.ok()) {
    LOG_ERROR(log, "DoQuit: getAdmins failed, {}", admins.error());
    return;
  }
  for (const auto& [name, enabled] : *admins) {
    // One enabled administrator besides the service account is enough to stop. If only
    // kServiceAccount is enabled, or the map is empty, the hand-back goes on.
    if (enabled && !accounts->SameUsername(name, kServiceAccount)) {
      LOG_INFO(log, "DoQuit: There's an enabled admin ({}), skip", name);
      return;
    }
  }
  LOG_INFO(log, "DoQuit: There's no enabled admin, do quit");
  enableAdmins(*admins);
  recoverTracked();
}

}  // namespace q9::quit_manager
