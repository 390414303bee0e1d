// An in-memory local account table behind UserInterface, answering as the Windows account
// database does: names are matched case-insensitively, groups may contain groups (membership is
// indirect), accounts carry the Windows flag word, sessions belong to user names.
//
//   auto table = std::make_shared<q9::fakes::FakeUserTable>();
//   table->AddAccount("alice", /*enabled=*/false, {"Users"});
//   table->AddSession("alice");
//   q9::user::SetUserInstance(table);
//   ... run the logic ...
//   EXPECT_FALSE(table->HasSession("alice"));
//   EXPECT_THAT(table->Calls(), Contains("SetEnabled alice true"));
//
// Every operation is recorded in Calls() as "<Operation> <arg> <arg>..." (passwords as "***").
// FailOn() makes an operation fail with a chosen error, for one account name or for all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "user/context/user_ctx.h"
#include "user/force_rename.h"
#include "user/log.h"
#include "user/user_interface.h"

namespace q9::fakes {

// Keeps accounts, group members and sessions in memory and lets a test prepare them, run user
// logic through the interface, and then inspect the result. Interface operations first pass
// through Begin, which records the call and may return an injected failure before the table is
// touched. One mutex guards the state: public methods take it, and helpers ending in Locked expect
// it to be held already. Composite operations such as Create and Modify release it before calling
// other public operations, so their steps are recorded and can fail separately.
class FakeUserTable : public user::UserInterface {
 public:
  // The disabled bit is not part of this word, so a created account starts enabled; with the bit
  // added the word is 0x10243.
  static constexpr uint32_t kCreatedFlags = 0x10241;  // flags of an account that Create makes
  static constexpr uint32_t kDisabledFlag = 0x2;      // UF_ACCOUNTDISABLE
  static constexpr const char* kAdministrators = "Administrators";
  static constexpr const char* kUsers = "Users";

  struct Account {
    std::string name;
    std::string full_name;
    std::string password;
    uint32_t flags = kCreatedFlags;
  };

  // Indexing the map creates an empty group. Both must exist because SetPrivilege reports an error
  // when either one is missing.
  FakeUserTable() {
    groups_[kAdministrators];
    groups_[kUsers];
  }

  // ---- set-up -------------------------------------------------------------------------------

  // Adds an account at the end of the table with the flags of a created account (plus the
  // disabled flag when `enabled` is false), as a direct member of `groups` (created as needed).
  void AddAccount(const std::string& name, bool enabled = true, const std::vector<std::string>& groups = {},
                  const std::string& full_name = "") {
    std::lock_guard lock(mutex_);
    Account account{name, full_name, "", kCreatedFlags | (enabled ? 0U : kDisabledFlag)};
    // Duplicates are not checked here, unlike in Create; a lookup returns the earliest matching
    // account.
    accounts_.push_back(account);
    for (const auto& g : groups) groups_[g].insert(Member{false, name});
  }

  // Replaces the whole flag word, so the disabled bit must be included if it is to stay set. An
  // unknown name is ignored.
  void SetFlags(const std::string& name, uint32_t flags) {
    std::lock_guard lock(mutex_);
    if (Account* a = FindLocked(name)) a->flags = flags;
  }

  void AddGroup(const std::string& group) {
    std::lock_guard lock(mutex_);
    groups_[group];
  }

  // Makes `member` (an account or, with `is_group`, a group) a direct member of `group`.
  void AddToGroup(const std::string& group, const std::string& member, bool is_group = false) {
    std::lock_guard lock(mutex_);
    groups_[group].insert(Member{is_group, member});
    // Gives the nested group an entry of its own even while it has no members. An account name
    // gets no such treatment and need not exist in the table.
    if (is_group) groups_[member];
  }

  // Opens a session of `user_name` (the name as the session reports it); returns its id.
  int AddSession(const std::string& user_name) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are not reused after a logout. The name is not checked against the
    // accounts.
    sessions_.push_back({next_session_++, user_name});
    return sessions_.back().first;
  }

  // `op` fails with `err` for the account `name` (any account when empty) until cleared.
  void FailOn(const std::string& op, Error err, const std::string& name = "") {
    std::lock_guard lock(mutex_);
    // Failures add up instead of replacing each other, and the earliest match wins. To change the
    // error for the same operation and name, call ClearFailures first.
    failures_.push_back({op, name, std::move(err)});
  }
  void ClearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  // Logout without a session returns ErrUserAlreadyLoggedOut instead of success.
  void set_report_already_logged_out(bool on) {
    std::lock_guard lock(mutex_);
    report_already_logged_out_ = on;
  }

  // ---- inspection ---------------------------------------------------------------------------

  std::optional<Account> Find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const Account* a = FindLocked(name);
    // Returns a copy, so the test can read it after the lock is released; later changes to the
    // table do not show in it.
    return a ? std::optional<Account>(*a) : std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& a : accounts_) out.push_back(a.name);
    return out;
  }
  bool IsEnabledAccount(const std::string& name) const {
    // No lock is taken here because Find takes it, and std::mutex must not be locked twice by the
    // same thread.
    auto a = Find(name);
    return a && (a->flags & kDisabledFlag) == 0;
  }
  // Direct membership of an account in a group.
  bool InGroup(const std::string& name, const std::string& group) const {
    std::lock_guard lock(mutex_);
    auto it = groups_.find(group);
    if (it == groups_.end()) return false;
    // Members that are groups are skipped, so an account inside a nested group is not found here,
    // although GetPrivilege does follow nesting.
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Member& m) { return !m.is_group && user::SameUsername(m.name, name); });
  }
  // Whether any session of `name` is open.
  bool HasSession(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const auto& s) { return user::SameUsername(s.second, name); });
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Calls that change the table (everything except reads and CleanupUserSetting).
  std::vector<std::string> Changes() const {
    static const std::set<std::string> kReads = {"GetDisplayName",     "GetEnabled", "GetPrivilege",      "IsExists",
                                                 "IsUserInAdminGroup", "List",       "CleanupUserSetting"};
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      // The operation is the text before the first space: "SetEnabled alice true" gives
      // "SetEnabled". "List" has no space, so find returns npos and substr keeps the whole string.
      if (!kReads.count(c.substr(0, c.find(' ')))) out.push_back(c);
    }
    return out;
  }

  // ---- UserInterface ------------------------------------------------------------------------

  Error CleanupUserSetting(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return Begin("CleanupUserSetting", name, {name});
  }

  Error Create(const user::UserCtx& u, const std::string& password) override {
    {
      // The lock covers just this block. SetDisplayName and SetPrivilege below lock the same mutex
      // themselves and would block if it were still held.
      std::lock_guard lock(mutex_);
      if (Error err = Begin("Create", u.Username, {u.Username, "***"})) return err;
      if (FindLocked(u.Username)) return Error::New("Unable to process: status=2224 error=0");
      accounts_.push_back(Account{u.Username, "", password, kCreatedFlags});
    }
    // With a display name, creating bob records "Create bob ***", then SetDisplayName, then
    // SetPrivilege; with an empty one the middle step is left out. If a later step fails, the
    // account stays in the table.
    if (!u.DisplayName.empty()) {
      if (Error err = SetDisplayName(u.Username, u.DisplayName)) return err;
    }
    return SetPrivilege(u.Username, u.Privilege);
  }

  Error ForceRename(const std::string& old_name, const std::string& new_name, const std::string& format,
                    int max_attempts) override {
    {
      std::lock_guard lock(mutex_);
      if (Error err = Begin("ForceRename", old_name, {old_name, new_name, format, std::to_string(max_attempts)}))
        return err;
    }
    // Runs with the mutex free, because the shared rename logic receives this table and can call
    // its locking operations.
    return user::ForceRenameWith(*this, user::log, old_name, new_name, format, max_attempts);
  }

  Result<std::string> GetDisplayName(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("GetDisplayName", name, {name})) return err;
    const Account* a = FindLocked(name);
    if (!a) return Error::New("unable to get data structure");
    return a->full_name;
  }

  Result<bool> GetEnabled(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("GetEnabled", name, {name})) return err;
    const Account* a = FindLocked(name);
    if (!a) return Error::New("unable to get data structure");
    return (a->flags & kDisabledFlag) == 0;
  }

  Result<std::string> GetPrivilege(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("GetPrivilege", name, {name})) return err;
    return GetPrivilegeLocked(name);
  }

  Result<bool> IsExists(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("IsExists", name, {name})) return err;
    return FindLocked(name) != nullptr;
  }

  Result<bool> IsUserInAdminGroup(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("IsUserInAdminGroup", name, {name})) return err;
    // A failure injected for GetPrivilege also fails this check, as if it had asked for the
    // privilege, but no GetPrivilege call is recorded.
    if (Error err = Failure("GetPrivilege", name)) return err;
    Result<std::string> p = GetPrivilegeLocked(name);
    if (!p.ok()) return p.error();
    return *p != "general";
  }

  Result<std::vector<std::string>> List() override {
    std::lock_guard lock(mutex_);
    // There is no account name to match, so a failure for List is set with an empty name.
    if (Error err = Begin("List", "", {})) return err;
    std::vector<std::string> out;
    for (const auto& a : accounts_) out.push_back(a.name);
    return out;
  }

  Error Logout(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("Logout", name, {name})) return err;
    return LogoutLocked(name);
  }

  Error LogoutWithoutCheck(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("LogoutWithoutCheck", name, {name})) return err;
    // Same effect as Logout; the two differ in the operation name that is recorded and matched
    // against failures.
    return LogoutLocked(name);
  }

  Error Modify(const user::UserCtx& u) override {
    {
      std::lock_guard lock(mutex_);
      if (Error err = Begin("Modify", u.Username, {u.Username})) return err;
    }
    // The display name is written even when empty, unlike in Create. The steps run in order and
    // stop at the first error, leaving earlier changes in place.
    if (Error err = SetDisplayName(u.Username, u.DisplayName)) return err;
    if (Error err = SetPrivilege(u.Username, u.Privilege)) return err;
    return SetEnabled(u.Username, u.IsEnabled());
  }

  Error Remove(const user::UserCtx& u) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("Remove", u.Username, {u.Username})) return err;
    auto it = std::find_if(accounts_.begin(), accounts_.end(),
                           [&](const Account& a) { return user::SameUsername(a.name, u.Username); });
    if (it == accounts_.end()) return Error::New("Unable to process. 2221");
    // Copied before the erase, which destroys the account. The stored spelling is needed because
    // group members are compared exactly, while the caller's spelling may differ in case.
    std::string removed = it->name;
    accounts_.erase(it);
    for (auto& [group, members] : groups_) members.erase(Member{false, removed});
    return {};
  }

  Error Rename(const std::string& old_name, const std::string& new_name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("Rename", old_name, {old_name, new_name})) return err;
    Account* a = FindLocked(old_name);
    if (!a) return Error::New("Rename procNetUserSetInfo.Call failed, 2221");
    const Account* holder = FindLocked(new_name);
    // Finding the same account under the new name is allowed, so a change of case alone, "alice"
    // to "Alice", succeeds.
    if (holder && holder != a) return user::ErrUserAlreadyExistsWhileRename;
    std::string previous = a->name;
    a->name = new_name;
    for (auto& [group, members] : groups_) {
      // Set elements cannot be edited in place, so the member is erased and inserted again, and
      // just in groups that held it. Open sessions keep the old user name.
      if (members.erase(Member{false, previous})) members.insert(Member{false, new_name});
    }
    return {};
  }

  Error SetDisplayName(const std::string& name, const std::string& display_name) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("SetDisplayName", name, {name, display_name})) return err;
    Account* a = FindLocked(name);
    if (!a) return Error::New("SetDisplayName procNetUserSetInfo.Call failed, 2221");
    a->full_name = display_name;
    return {};
  }

  Error SetEnabled(const std::string& name, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("SetEnabled", name, {name, enabled ? "true" : "false"})) return err;
    Account* a = FindLocked(name);
    if (!a) return Error::New("unable to get data structure");
    if (enabled) {
      // Clears the one bit and leaves the others alone: 0x10243 becomes 0x10241.
      a->flags &= ~kDisabledFlag;
    } else {
      a->flags |= kDisabledFlag;
    }
    return {};
  }

  Error SetPrivilege(const std::string& name, const std::string& privilege) override {
    std::lock_guard lock(mutex_);
    if (Error err = Begin("SetPrivilege", name, {name, privilege})) return err;
    Account* a = FindLocked(name);
    if (!a) return Error::New("unable to process. 1387");
    // Any text other than "administrator" is treated as a request for an ordinary user.
    bool admin = privilege == "administrator";
    const char* from = admin ? kUsers : kAdministrators;
    const char* to = admin ? kAdministrators : kUsers;
    auto from_it = groups_.find(from);
    if (from_it == groups_.end()) return Error::New("unable to process. 2220");
    // Erasing an absent member does nothing, so repeating the call is harmless. Just direct
    // membership changes: an account that also reaches Administrators through a nested group still
    // reads as "administrator" after being set to "general".
    from_it->second.erase(Member{false, a->name});
    auto to_it = groups_.find(to);
    if (to_it == groups_.end()) return Error::New("unable to process. 2220");
    to_it->second.insert(Member{false, a->name});
    return {};
  }

  // Windows' built-in administrator.
  [[nodiscard]] std::vector<std::string> TrackedAccounts() const override { return {"Administrator"}; }

 private:
  struct Member {
    bool is_group = false;
    std::string name;
    // Accounts sort before groups, and an account and a group may share a name. Names compare with
    // exact case here, so code that erases a member must pass the name as it was stored.
    bool operator<(const Member& o) const { return std::tie(is_group, name) < std::tie(o.is_group, o.name); }
  };
  struct Failure_ {
    std::string op;
    std::string name;
    Error err;
  };

  Account* FindLocked(const std::string& name) {
    for (auto& a : accounts_) {
      if (user::SameUsername(a.name, name)) return &a;
    }
    return nullptr;
  }
  const Account* FindLocked(const std::string& name) const {
    // The cast lets both overloads share one search. The search changes nothing, and the result is
    // const again for the caller.
    return const_cast<FakeUserTable*>(this)->FindLocked(name);
  }

  Error Failure(const std::string& op, const std::string& name) const {
    for (const auto& f : failures_) {
      // An empty name in the entry matches whatever account is asked about; otherwise names are
      // compared with SameUsername, as in account lookups.
      if (f.op == op && (f.name.empty() || user::SameUsername(f.name, name))) return f.err;
    }
    return {};
  }

  // Records the call and returns the injected failure, if any.
  Error Begin(const std::string& op, const std::string& name, const std::vector<std::string>& args) {
    std::string call = op;
    for (const auto& arg : args) call += " " + arg;
    // Recorded before the failure check, so Calls and Changes also list operations that were made
    // to fail.
    calls_.push_back(std::move(call));
    return Failure(op, name);
  }

  // Whether `group` contains the account, directly or through nested groups.
  bool ContainsLocked(const std::string& group, const std::string& account, std::set<std::string>& seen) const {
    // A group already visited ends this branch. Without it, two groups that contain each other
    // would recurse forever.
    if (!seen.insert(group).second) return false;
    auto it = groups_.find(group);
    if (it == groups_.end()) return false;
    for (const auto& m : it->second) {
      if (!m.is_group && user::SameUsername(m.name, account)) return true;
      // If Administrators holds the group Ops and Ops holds alice, the first call finds no direct
      // match, descends into Ops and returns true.
      if (m.is_group && ContainsLocked(m.name, account, seen)) return true;
    }
    return false;
  }

  Result<std::string> GetPrivilegeLocked(const std::string& name) const {
    const Account* a = FindLocked(name);
    if (!a) return Error::New("error fetching user entry");
    std::set<std::string> seen;
    // Group membership alone decides the answer; the account's flags play no part, so a disabled
    // administrator still reads as "administrator".
    return std::string(ContainsLocked(kAdministrators, a->name, seen) ? "administrator" : "general");
  }

  // Every session of the account ends.
  Error LogoutLocked(const std::string& name) {
    // erase_if returns how many sessions were removed, so two open sessions of one user give 2 and
    // both end. The account itself need not exist.
    size_t ended = std::erase_if(sessions_, [&](const auto& s) { return user::SameUsername(s.second, name); });
    if (ended == 0) return report_already_logged_out_ ? Error(user::ErrUserAlreadyLoggedOut) : Error();
    return {};
  }

  // Mutable so that the const inspection methods can lock it too.
  mutable std::mutex mutex_;
  // Kept in insertion order, which Names and List show. Adding or erasing an account can
  // invalidate pointers from FindLocked, so they must not be kept past such a change or past the
  // lock.
  std::vector<Account> accounts_;
  // Group names are keys with exact case, unlike account names: "administrators" would be a
  // separate group.
  std::map<std::string, std::set<Member>> groups_;
  std::vector<std::pair<int, std::string>> sessions_;
  std::vector<Failure_> failures_;
  std::vector<std::string> calls_;
  int next_session_ = 1;
  bool report_already_logged_out_ = false;
};

}  // namespace q9::fakes
