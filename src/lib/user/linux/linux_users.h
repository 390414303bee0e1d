// Local accounts of a Linux machine behind UserInterface.
//
// Reads come from the account files under a root folder ("/" for the machine itself);
// changes go through the system's own tools (useradd, usermod, userdel, chpasswd, loginctl),
// started with an argument vector, never through a shell. Account names that are not plain
// account names are refused before any tool runs. With another root folder the tools work on
// that folder's files (their --prefix/--root options), which is how a throw-away copy is used.
//
// Meaning of the operations on Linux:
// - The accounts are the people's: user ids within UID_MIN..UID_MAX of login.defs (never root).
//   Root and the system's service accounts are never listed, looked up, changed, renamed or
//   signed out, and a rename never takes a name one of them holds (ErrNameOfSystemAccount).
// - List: the people's accounts in file order.
// - Names are matched exactly first, then with SameUsername, so that Alice finds alice.
// - Disabled: the password is locked ("!") or the account has expired. Disabling locks the
//   password and expires the account (so key-based logins stop too); enabling unlocks the
//   password (the hash is kept) and clears a past expiry. An account without a password cannot
//   be enabled.
// - Display name: the full-name part of the GECOS field; the other parts are kept.
// - Administrators: members of the administrative group (a setting: "sudo", or "wheel" where
//   there is no sudo group); users: the group "users". An account whose primary group is the
//   administrative group cannot be made an ordinary user: SetPrivilege says so and changes
//   nothing.
// - Logout: ends everything the account runs, by its user id: systemd-logind's user (every
//   session, the user manager and what runs under it, as `loginctl terminate-user` does), then
//   every process left whose real user id is the account's (lingering ones, ones started outside
//   a session, or all of them where no session manager runs). Fails when logind's user cannot be
//   ended or a process is left; ErrUserAlreadyLoggedOut when there was nothing to end.
// - TrackedAccounts: none. The only built-in administrator is root, which the agent never
//   changes, so the hand-back has nothing to restore.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "user/linux/account_files.h"
#include "user/user_interface.h"

namespace q9::user::linux_accounts {

struct Options {
  std::string root = "/";   // folder whose etc/ holds the account database
  std::string admin_group;  // empty: "sudo" if that group exists, else "wheel"
  std::string users_group = "users";
  std::string loginctl = "/bin/loginctl";  // empty: nothing is ever signed out
  std::string system_root = "/";           // where run/systemd tells whether a session manager runs
  // The process table whose processes the account database's user ids own ("/proc" when the
  // accounts are the machine's own); empty: no process is ended beyond what logind ends. A copy
  // of the account database must never name the machine's processes.
  std::string proc_root;
  std::optional<int64_t> today;  // days since 1970-01-01 for expiry checks; empty: the clock
};

// The settings from the configuration store: "linux_accounts_root", "linux_admin_group",
// "linux_users_group" and "linux_loginctl" (an empty value turns sign-outs off); absent keys
// keep the defaults. The system root is the platform's (Q9_SYSROOT or "/"). Processes are ended
// through "/proc" only when the accounts are the machine's own (root "/") and sign-outs are on.
Options OptionsFromConfig();

// Whether `name` may be given to the account tools: 1 to 32 bytes of A-Z a-z 0-9 _ . - @,
// optionally ending in $, not beginning with - or ., not only digits.
bool IsValidAccountName(std::string_view name);

// A rename into a name that root or a system account holds (compared with SameUsername).
inline const Sentinel ErrNameOfSystemAccount{"the name belongs to the system account"};

class LinuxUsers : public UserInterface {
 public:
  explicit LinuxUsers(Options options = {});

  Error CleanupUserSetting(const std::string& name) override;
  Error Create(const UserCtx& user, const std::string& password) override;
  Error ForceRename(const std::string& old_name, const std::string& new_name, const std::string& conflict_format,
                    int max_attempts) override;
  Result<std::string> GetDisplayName(const std::string& name) override;
  Result<bool> GetEnabled(const std::string& name) override;
  Result<std::string> GetPrivilege(const std::string& name) override;
  Result<bool> IsExists(const std::string& name) override;
  Result<bool> IsUserInAdminGroup(const std::string& name) override;
  Result<std::vector<std::string>> List() override;
  Error Logout(const std::string& name) override;
  Error LogoutWithoutCheck(const std::string& name) override;
  Error Modify(const UserCtx& user) override;
  Error Remove(const UserCtx& user) override;
  Error Rename(const std::string& old_name, const std::string& new_name) override;
  Error SetDisplayName(const std::string& name, const std::string& display_name) override;
  Error SetEnabled(const std::string& name, bool enabled) override;
  Error SetPrivilege(const std::string& name, const std::string& privilege) override;
  [[nodiscard]] std::vector<std::string> TrackedAccounts() const override { return {}; }

  [[nodiscard]] const Options& options() const { return options_; }

 private:
  struct Account;
  struct AccountTable;
  Result<AccountTable> readAccounts() const;
  Result<std::vector<GroupEntry>> readGroups() const;
  Result<Account> findAccount(const std::string& name) const;
  struct LockState {
    bool locked = false;       // the password field begins with "!"
    bool no_password = false;  // ... and holds nothing else
    bool expired = false;      // the account's expiry day has come
    [[nodiscard]] bool disabled() const { return locked || expired; }
  };
  Result<LockState> lockState(const PasswdEntry& entry) const;
  Result<std::string> adminGroup(const std::vector<GroupEntry>& groups) const;
  Error runTool(std::vector<std::string> argv, const std::string& input = "") const;
  std::vector<std::string> accountTool(const char* tool) const;
  Result<bool> endLogindUser(const PasswdEntry& entry) const;
  Error setGroupMembership(const PasswdEntry& entry, const std::vector<GroupEntry>& groups, const std::string& group,
                           bool member) const;
  int64_t today() const;

  Options options_;
};

// Installs a LinuxUsers with the configured settings as the process-wide UserInstance.
void InstallUserInstance();

}  // namespace q9::user::linux_accounts
