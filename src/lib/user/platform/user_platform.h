// Local Windows accounts through netapi32 and wtsapi32: listing, renames with conflict renames,
// display names, enabled state, the built-in administrators and users groups (by their local
// names, which the system's language decides) and forced sign-outs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/win_accounts.h"
#include "user/context/user_ctx.h"
#include "user/user_interface.h"

namespace q9::user::platform {

inline constexpr const char* kCreatedAccountComment = "Velistra Q9 Identity Agent service account";
// Created accounts: UF_SCRIPT | UF_PASSWD_CANT_CHANGE | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD.
inline constexpr uint32_t kCreatedAccountFlags = 0x10241;

// What userGetInfo reads of an account (levels 1 and 10 together).
struct LocalUserInfo {
  std::string name;
  std::string comment;
  std::string usr_comment;
  std::string full_name;
  std::string password;
  uint32_t password_age = 0;
  uint32_t priv = 0;
  std::string home_dir;
  uint32_t flags = 0;
  std::string script_path;
};

class UserPlatform : public UserInterface {
 public:
  // `api` must outlive this object.
  explicit UserPlatform(q9::platform::WinAccountApi& api) : api_(api) {}

  Error CleanupUserSetting(const std::string& name) override;
  Error Create(const context::UserCtx& user, const std::string& password) override;
  Error ForceRename(const std::string& old_name, const std::string& new_name, const std::string& format,
                    int max_attempts) override;
  Result<std::string> GetDisplayName(const std::string& name) override;
  Result<bool> GetEnabled(const std::string& name) override;
  Result<std::string> GetPrivilege(const std::string& name) override;
  Result<bool> IsExists(const std::string& name) override;
  Result<bool> IsUserInAdminGroup(const std::string& name) override;
  Result<std::vector<std::string>> List() override;
  Error Logout(const std::string& name) override;
  Error LogoutWithoutCheck(const std::string& name) override;
  Error Modify(const context::UserCtx& user) override;
  Error Remove(const context::UserCtx& user) override;
  Error Rename(const std::string& old_name, const std::string& new_name) override;
  Error SetDisplayName(const std::string& name, const std::string& display_name) override;
  Error SetEnabled(const std::string& name, bool enabled) override;
  Error SetPrivilege(const std::string& name, const std::string& privilege) override;
  // The built-in administrator, found by its relative identifier (500), not by a name that may
  // have been translated or changed; none when it cannot be found (logged).
  [[nodiscard]] std::vector<std::string> TrackedAccounts() const override;

  // Conflict candidates come from user::GetNameForRename (at most 20 bytes).

  // Adds ("add") or removes ("delete") a service's virtual account in the administrators group.
  Error AdjustServiceGroup(const std::string& service, const std::string& action);

  // Internal steps, public for tests.
  Result<LocalUserInfo> userGetInfo(const std::string& name);
  Error userAddFlags(const std::string& name, uint32_t bits);
  Error userDelFlags(const std::string& name, uint32_t bits);
  Error userSetFlags(const std::string& name, uint32_t flags);
  Error adjustGroupMembership(const std::string& domain, const std::string& user, const std::string& group,
                              const std::string& action);
  Result<std::string> GetComputerName();
  // The ids of every session whose user is `name`, in the order of the enumeration; `error`
  // when the enumeration failed or the user of some session could not be read.
  struct UserSessions {
    std::vector<uint32_t> ids;
    Error error;
  };
  UserSessions findLoginUserSessionIds(const std::string& name);
  Result<std::vector<uint32_t>> listSessionIds();
  Result<std::string> getUsername(uint32_t session_id);

 private:
  Error systemError(uint32_t code);
  // The local name of a built-in group.
  Result<std::string> groupName(q9::platform::WellKnownGroup group);

  q9::platform::WinAccountApi& api_;
};

}  // namespace q9::user::platform
