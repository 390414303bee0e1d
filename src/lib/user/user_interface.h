// The seam between the agent's logic and the operating system's local account database, and
// its process-wide instance. Every create, rename, enable, disable, privilege change, sign-out
// and listing of local accounts goes through `UserInstance()`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "user/context/user_ctx.h"

namespace q9::user {

using context::UserCtx;

// `Rename` failed because another local account already has the new name.
inline const Sentinel ErrUserAlreadyExistsWhileRename{"user already exists while rename"};
// A sign-out had nothing to do; callers treat it as success without a signed-out event.
inline const Sentinel ErrUserAlreadyLoggedOut{"user is already logged-out"};

// Whether two names denote the same account: equality under Unicode simple case folding
// (Alice and ALICE are the same account). Invalid UTF-8 bytes compare as themselves.
bool SameUsername(std::string_view a, std::string_view b);

// Local accounts. "Name" arguments are account names; operations taking a `UserCtx` use its
// `Username`. Every operation returns its failure as a value; none throws.
class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // Per-account clean-up before the PC is handed back; callers ignore the result.
  virtual Error CleanupUserSetting(const std::string& name) = 0;
  // Creates the account with `password`, then sets its display name (when not empty) and its
  // privilege.
  virtual Error Create(const UserCtx& user, const std::string& password) = 0;
  // Renames `old_name` to `new_name`; if another account holds `new_name`, first moves that one
  // to the first free name that `conflict_format` (Go style, "%s-%d") gives for 1..max_attempts.
  virtual Error ForceRename(const std::string& old_name, const std::string& new_name,
                            const std::string& conflict_format, int max_attempts) = 0;
  virtual Result<std::string> GetDisplayName(const std::string& name) = 0;
  // True when the account is not disabled.
  virtual Result<bool> GetEnabled(const std::string& name) = 0;
  // "administrator" for a member of the administrators group (directly or indirectly), else
  // "general".
  virtual Result<std::string> GetPrivilege(const std::string& name) = 0;
  // False without an error when the account does not exist; an error for any other failure.
  virtual Result<bool> IsExists(const std::string& name) = 0;
  // True when GetPrivilege gives anything other than "general"; its errors pass through.
  virtual Result<bool> IsUserInAdminGroup(const std::string& name) = 0;
  // Names of all normal local accounts (built-in and disabled ones included), in the order of
  // the account database.
  virtual Result<std::vector<std::string>> List() = 0;
  // Signs out the user's session if there is one. No session: success, or
  // ErrUserAlreadyLoggedOut from an implementation that tells the cases apart.
  virtual Error Logout(const std::string& name) = 0;
  // Same contract as Logout; used before renaming an account.
  virtual Error LogoutWithoutCheck(const std::string& name) = 0;
  // Applies a record to the existing account: display name (also when empty), privilege, then
  // the enabled state of `user.IsEnabled()`. Stops at the first failing step.
  virtual Error Modify(const UserCtx& user) = 0;
  virtual Error Remove(const UserCtx& user) = 0;
  // ErrUserAlreadyExistsWhileRename when `new_name` is taken by another account.
  virtual Error Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual bool SameUsername(std::string_view a, std::string_view b) { return user::SameUsername(a, b); }
  virtual Error SetDisplayName(const std::string& name, const std::string& display_name) = 0;
  // Clears (true) or sets (false) the account's disabled state, leaving everything else.
  virtual Error SetEnabled(const std::string& name, bool enabled) = 0;
  // "administrator": out of the users group, then into the administrators group; any other
  // word: out of the administrators group, then into the users group. A membership that is
  // already as wanted is not an error.
  virtual Error SetPrivilege(const std::string& name, const std::string& privilege) = 0;

  // The platform's built-in accounts whose enabled state the hand-back of the PC restores to
  // what it was at the first approval: Windows' "Administrator". Only accounts that the agent
  // may change are named here.
  [[nodiscard]] virtual std::vector<std::string> TrackedAccounts() const = 0;
};

// The process-wide instance. Start-up installs the platform's implementation; a test installs a
// fake. Until one is installed every operation fails with "local accounts are not available".
// The returned pointer stays valid for the caller even if the instance is replaced meanwhile.
std::shared_ptr<UserInterface> UserInstance();
void SetUserInstance(std::shared_ptr<UserInterface> instance);

}  // namespace q9::user
