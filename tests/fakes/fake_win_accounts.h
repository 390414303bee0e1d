// An in-memory local account database that answers netapi32, wtsapi32 and GetComputerNameExW
// calls the way Windows does: case-insensitive account names, NERR_UserNotFound (2221),
// NERR_UserExists (2224), ERROR_MEMBER_NOT_IN_ALIAS (1377) / ERROR_MEMBER_IN_ALIAS (1378),
// nested group membership reported with LG_INCLUDE_INDIRECT, UTF-16 session user names, built-in
// groups found by their well-known SIDs under whatever name they have, and buffers that have to
// be freed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win_accounts.h"
#include "user/platform/utf16.h"

namespace q9::fakes {

// Keeps accounts, groups and sessions in plain vectors and serves the Windows account calls from
// them, so code that uses WinAccountApi can run without touching a real machine. A test fills the
// tables with the set-up methods, runs the code, then reads the tables and the call log back with
// the inspection methods. An API call is logged first, then checked for an injected failure, and
// only then looks at its arguments and the tables. The tables sit behind one non-recursive mutex:
// public methods lock it, and the private helpers expect it to be held already. Buffers are just
// numbered tokens, kept in a set until they are freed, which is how leaks become countable.
class FakeWinAccounts : public q9::platform::WinAccountApi {
 public:
  static constexpr uint32_t kNerrGroupNotFound = 2220;
  static constexpr uint32_t kErrorNoSuchMember = 1387;

  // Group membership is not stored here but as names in Group::members, so deleting or renaming an
  // account has to update the groups as well.
  struct Account {
    std::u16string name;
    // Filled by NetUserAdd from the caller's info; Info1 leaves it out of what is handed back.
    std::u16string password;
    uint32_t priv = 1;
    std::u16string comment;
    uint32_t flags = 0x10201;  // UF_SCRIPT | UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD
    std::u16string full_name;
  };
  struct Group {
    std::u16string name;
    // Members by name: accounts or other groups (nested groups count for LG_INCLUDE_INDIRECT).
    std::vector<std::u16string> members;
    // Set for the two built-in groups, which keep their SID when renamed (translated).
    std::optional<q9::platform::WellKnownGroup> builtin;
  };
  struct Session {
    uint32_t id = 0;
    std::u16string station;
    std::u16string user;  // empty for a session without a user (services, a listener)
  };

  // Both built-in groups exist from the start, so AddAccount's default group "Users" is found
  // unless a test has renamed it.
  FakeWinAccounts() {
    groups_.push_back(Group{u"Administrators", {}, q9::platform::WellKnownGroup::kAdministrators});
    groups_.push_back(Group{u"Users", {}, q9::platform::WellKnownGroup::kUsers});
  }

  // --- set-up -------------------------------------------------------------------------
  void AddAccount(const std::string& name, bool enabled = true, const std::string& group = "Users",
                  const std::string& full_name = "") {
    std::lock_guard lock(mutex_);
    Account a;
    a.name = Wide(name);
    a.full_name = Wide(full_name);
    // The disable bit is added to the default flags rather than replacing them, so a disabled
    // account keeps its other bits.
    if (!enabled) a.flags |= q9::platform::kUfAccountDisable;
    accounts_.push_back(a);
    if (!group.empty()) {
      // A group that does not exist is skipped silently: the account is still added, just without
      // a membership.
      if (Group* g = FindGroup(Wide(group))) g->members.push_back(a.name);
    }
  }
  void AddGroup(const std::string& name, const std::string& member_of = "") {
    std::lock_guard lock(mutex_);
    groups_.push_back(Group{Wide(name), {}, std::nullopt});
    if (!member_of.empty()) {
      // The parent is looked up after the push_back, because growing groups_ can move its elements
      // and would leave an earlier pointer dangling.
      if (Group* g = FindGroup(Wide(member_of))) g->members.push_back(Wide(name));
    }
  }
  void AddMember(const std::string& group, const std::string& member) {
    std::lock_guard lock(mutex_);
    if (Group* g = FindGroup(Wide(group))) g->members.push_back(Wide(member));
  }
  void RenameGroup(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    // Only the name changes. The builtin tag stays on the group, so BuiltinGroupName then returns
    // the new name, as on a Windows with translated group names.
    if (Group* g = FindGroup(Wide(from))) g->name = Wide(to);
  }
  void AddSession(uint32_t id, const std::string& user, const std::string& station = "Console") {
    std::lock_guard lock(mutex_);
    sessions_.push_back(Session{id, Wide(station), Wide(user)});
  }
  // The session ends when its user name is next queried, after the listing that showed it: it
  // drops out of the table and the query fails as Windows fails it for a session that is gone.
  void EndSessionBeforeItsQuery(uint32_t id) {
    std::lock_guard lock(mutex_);
    // Only marks the id. The session stays visible to WTSEnumerateSessionsW until
    // WTSQuerySessionInformationW is called for it, which reproduces the race between listing and
    // querying.
    ending_.push_back(id);
  }
  void SetComputerName(const std::string& name) {
    std::lock_guard lock(mutex_);
    computer_ = Wide(name);
  }
  // Makes the next calls of `function` fail with `status` (a NET_API_STATUS or last error).
  void FailCall(const std::string& function, uint32_t status) {
    std::lock_guard lock(mutex_);
    // The entry stays until ClearFailures, so every later call fails and not just one. The key is
    // the bare function name, without the ":group" suffix that the call log adds for the two group
    // member calls.
    failures_[function] = status;
  }
  void ClearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
  }

  // --- inspection ---------------------------------------------------------------------
  bool Exists(const std::string& name) {
    std::lock_guard lock(mutex_);
    return FindAccount(Wide(name)) != nullptr;
  }
  std::optional<uint32_t> Flags(const std::string& name) {
    std::lock_guard lock(mutex_);
    Account* a = FindAccount(Wide(name));
    if (!a) return std::nullopt;
    return a->flags;
  }
  void SetFlags(const std::string& name, uint32_t flags) {
    std::lock_guard lock(mutex_);
    if (Account* a = FindAccount(Wide(name))) a->flags = flags;
  }
  std::optional<bool> Enabled(const std::string& name) {
    // Takes no lock of its own: Flags locks the same mutex, and locking it twice on one thread
    // would be undefined behaviour.
    auto f = Flags(name);
    if (!f) return std::nullopt;
    return (*f & q9::platform::kUfAccountDisable) == 0;
  }
  std::string FullName(const std::string& name) {
    std::lock_guard lock(mutex_);
    Account* a = FindAccount(Wide(name));
    return a ? Narrow(a->full_name) : std::string();
  }
  // Looks at the group's own list only; a membership that comes through a nested group gives false
  // here, while NetUserGetLocalGroups can report it.
  bool IsDirectMember(const std::string& group, const std::string& member) {
    std::lock_guard lock(mutex_);
    Group* g = FindGroup(Wide(group));
    if (!g) return false;
    for (const auto& m : g->members) {
      if (EqualFold(m, Wide(member))) return true;
    }
    return false;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& a : accounts_) out.push_back(Narrow(a.name));
    return out;
  }
  // Ids in the order of the successful WTSLogoffSession calls. Sessions that vanished through
  // EndSessionBeforeItsQuery are not in it.
  std::vector<uint32_t> LoggedOff() {
    std::lock_guard lock(mutex_);
    return logged_off_;
  }
  bool HasSession(const std::string& user) {
    std::lock_guard lock(mutex_);
    for (const auto& s : sessions_) {
      if (EqualFold(s.user, Wide(user))) return true;
    }
    return false;
  }
  // Calls that failed are included, since logging comes before the failure check. The group member
  // calls carry the group name as the caller passed it, for example
  // "NetLocalGroupAddMembers:Users".
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // Counts netapi32 and wtsapi32 tokens that have not been freed. Zero after a run means that each
  // buffer went back through the free function of its own family.
  size_t OutstandingBuffers() {
    std::lock_guard lock(mutex_);
    return net_buffers_.size() + wts_buffers_.size();
  }

  // --- netapi32 -----------------------------------------------------------------------
  uint32_t NetUserEnum(uint32_t level, uint32_t filter, uint32_t prefmaxlen, q9::platform::SysBuffer* buf,
                       std::vector<q9::platform::UserInfo1>* entries, uint32_t* entries_read,
                       uint32_t* total_entries) override {
    std::lock_guard lock(mutex_);
    Record("NetUserEnum");
    *buf = 0;
    if (auto f = Failure("NetUserEnum")) return *f;
    // The fake accepts just this one combination of arguments, so a caller that asks for another
    // level, filter or length gets an error instead of a plausible listing.
    if (level != 1 || filter != q9::platform::kFilterNormalAccount || prefmaxlen != q9::platform::kMaxPreferredLength) {
      return 87;  // ERROR_INVALID_PARAMETER
    }
    entries->clear();
    // The entries are copies, so they stay valid after the token is freed and do not follow later
    // changes to the accounts.
    for (const auto& a : accounts_) entries->push_back(Info1(a));
    *entries_read = *total_entries = static_cast<uint32_t>(entries->size());
    *buf = NewNetBuffer();
    return 0;
  }

  uint32_t NetUserAdd(uint32_t level, const q9::platform::UserInfo1& info, uint32_t* parm_err) override {
    std::lock_guard lock(mutex_);
    Record("NetUserAdd");
    *parm_err = 0;
    if (auto f = Failure("NetUserAdd")) return *f;
    if (level != 1) return 124;  // ERROR_INVALID_LEVEL
    // The comparison ignores case, so adding "BOB" while "bob" exists fails with NERR_UserExists.
    if (FindAccount(info.name)) return q9::platform::kNerrUserExists;
    Account a;
    a.name = info.name;
    a.password = info.password;
    a.priv = info.priv;
    a.comment = info.comment;
    a.flags = info.flags;
    // The new account is in no group and has an empty full name; the caller has to follow up with
    // NetLocalGroupAddMembers and NetUserSetInfo1011.
    accounts_.push_back(a);
    return 0;
  }

  uint32_t NetUserDel(const std::u16string& username) override {
    std::lock_guard lock(mutex_);
    Record("NetUserDel");
    if (auto f = Failure("NetUserDel")) return *f;
    for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
      if (EqualFold(it->name, username)) {
        // Memberships are removed along with the account; otherwise a new account of the same name
        // would inherit the old one's groups. Sessions of the user are left alone.
        for (auto& g : groups_) {
          std::erase_if(g.members, [&](const std::u16string& m) { return EqualFold(m, username); });
        }
        accounts_.erase(it);
        return 0;
      }
    }
    return q9::platform::kNerrUserNotFound;
  }

  uint32_t NetUserGetInfo(const std::u16string& username, uint32_t level, q9::platform::SysBuffer* buf,
                          q9::platform::UserInfo1* info1, q9::platform::UserInfo10* info10) override {
    std::lock_guard lock(mutex_);
    Record("NetUserGetInfo");
    *buf = 0;
    if (auto f = Failure("NetUserGetInfo")) return *f;
    Account* a = FindAccount(username);
    if (!a) return q9::platform::kNerrUserNotFound;
    // The level and the matching output pointer must go together: level 1 with a null info1 ends
    // in 124, and no token is issued, so there is nothing to free on that path.
    if (level == 1 && info1) {
      *info1 = Info1(*a);
    } else if (level == 10 && info10) {
      *info10 = q9::platform::UserInfo10{a->name, a->comment, u"", a->full_name};
    } else {
      return 124;
    }
    *buf = NewNetBuffer();
    return 0;
  }

  uint32_t NetUserSetInfo0(const std::u16string& username, const q9::platform::UserInfo0& info,
                           uint32_t* parm_err) override {
    std::lock_guard lock(mutex_);
    Record("NetUserSetInfo0");
    *parm_err = 0;
    if (auto f = Failure("NetUserSetInfo0")) return *f;
    Account* a = FindAccount(username);
    if (!a) return q9::platform::kNerrUserNotFound;
    Account* other = FindAccount(info.name);
    // Finding the account itself is allowed, so a rename that changes only the case, such as "bob"
    // to "Bob", succeeds. A match on a different account is a clash.
    if (other && other != a) return q9::platform::kNerrUserExists;
    // Memberships are rewritten while a->name still holds the old name, because that is what they
    // are matched against. Assigning the new name first would leave the groups pointing at a name
    // that no longer exists.
    for (auto& g : groups_) {
      for (auto& m : g.members) {
        if (EqualFold(m, a->name)) m = info.name;
      }
    }
    a->name = info.name;
    return 0;
  }

  uint32_t NetUserSetInfo1008(const std::u16string& username, const q9::platform::UserInfo1008& info,
                              uint32_t* parm_err) override {
    std::lock_guard lock(mutex_);
    Record("NetUserSetInfo1008");
    *parm_err = 0;
    if (auto f = Failure("NetUserSetInfo1008")) return *f;
    Account* a = FindAccount(username);
    if (!a) return q9::platform::kNerrUserNotFound;
    // Replaces the whole flags word. To disable an account without losing its other bits, the
    // caller has to read the flags first and send them back with the disable bit added.
    a->flags = info.flags;
    return 0;
  }

  uint32_t NetUserSetInfo1011(const std::u16string& username, const q9::platform::UserInfo1011& info,
                              uint32_t* parm_err) override {
    std::lock_guard lock(mutex_);
    Record("NetUserSetInfo1011");
    *parm_err = 0;
    if (auto f = Failure("NetUserSetInfo1011")) return *f;
    Account* a = FindAccount(username);
    if (!a) return q9::platform::kNerrUserNotFound;
    // This is the value that level 10 of NetUserGetInfo and FullName return; level 1 does not
    // carry it.
    a->full_name = info.full_name;
    return 0;
  }

  uint32_t NetUserGetLocalGroups(const std::u16string& username, uint32_t level, uint32_t flags, uint32_t prefmaxlen,
                                 q9::platform::SysBuffer* buf, std::vector<q9::platform::LocalGroupUsersInfo0>* groups,
                                 uint32_t* entries_read, uint32_t* total_entries) override {
    std::lock_guard lock(mutex_);
    Record("NetUserGetLocalGroups");
    *buf = 0;
    if (auto f = Failure("NetUserGetLocalGroups")) return *f;
    if (level != 0 || prefmaxlen != q9::platform::kMaxPreferredLength) return 124;
    Account* a = FindAccount(username);
    if (!a) return q9::platform::kNerrUserNotFound;
    std::set<std::u16string> found;
    // Worklist of names whose direct groups are still to be looked up, starting with the account.
    // With alice in Devs and Devs in Administrators, the first pass finds Devs; with the indirect
    // flag Devs is queued and the second pass finds Administrators. Without the flag the loop ends
    // after the first pass.
    std::vector<std::u16string> frontier{a->name};
    bool indirect = (flags & q9::platform::kLgIncludeIndirect) != 0;
    groups->clear();
    while (!frontier.empty()) {
      std::u16string member = frontier.back();
      frontier.pop_back();
      for (const auto& g : groups_) {
        bool is_member = std::any_of(g.members.begin(), g.members.end(),
                                     [&](const std::u16string& m) { return EqualFold(m, member); });
        // The insert succeeds only the first time a group is seen. That keeps a group reached by
        // two routes from being listed twice, and ends the loop when two groups contain each
        // other.
        if (is_member && found.insert(g.name).second) {
          groups->push_back(q9::platform::LocalGroupUsersInfo0{g.name});
          if (indirect) frontier.push_back(g.name);
        }
      }
    }
    *entries_read = *total_entries = static_cast<uint32_t>(groups->size());
    *buf = NewNetBuffer();
    return 0;
  }

  uint32_t NetLocalGroupAddMembers(const std::u16string& group, uint32_t level,
                                   const std::vector<q9::platform::LocalGroupMembersInfo3>& members) override {
    std::lock_guard lock(mutex_);
    Record("NetLocalGroupAddMembers:" + Narrow(group));
    if (auto f = Failure("NetLocalGroupAddMembers")) return *f;
    if (level != 3) return 124;
    Group* g = FindGroup(group);
    if (!g) return kNerrGroupNotFound;
    for (const auto& m : members) {
      // Members are handled one at a time, so when a later one fails, those before it have already
      // been added.
      std::optional<std::u16string> name = ResolveMember(m.domain_and_name);
      if (!name) return kErrorNoSuchMember;
      for (const auto& existing : g->members) {
        if (EqualFold(existing, *name)) return q9::platform::kErrorMemberInAlias;
      }
      // Stores the name as ResolveMember returns it, that is in the account's own spelling and
      // without the computer name.
      g->members.push_back(*name);
    }
    return 0;
  }

  uint32_t NetLocalGroupDelMembers(const std::u16string& group, uint32_t level,
                                   const std::vector<q9::platform::LocalGroupMembersInfo3>& members) override {
    std::lock_guard lock(mutex_);
    Record("NetLocalGroupDelMembers:" + Narrow(group));
    if (auto f = Failure("NetLocalGroupDelMembers")) return *f;
    if (level != 3) return 124;
    Group* g = FindGroup(group);
    if (!g) return kNerrGroupNotFound;
    for (const auto& m : members) {
      std::optional<std::u16string> name = ResolveMember(m.domain_and_name);
      if (!name) return kErrorNoSuchMember;
      auto it = std::find_if(g->members.begin(), g->members.end(),
                             [&](const std::u16string& existing) { return EqualFold(existing, *name); });
      // A member who belongs only through a nested group is not in this list, so removing it here
      // gives ERROR_MEMBER_NOT_IN_ALIAS.
      if (it == g->members.end()) return q9::platform::kErrorMemberNotInAlias;
      g->members.erase(it);
    }
    return 0;
  }

  uint32_t NetApiBufferFree(q9::platform::SysBuffer buf) override {
    std::lock_guard lock(mutex_);
    // Erasing fails for a token that was already freed, came from the WTS side or was never
    // issued; the caller then gets 87.
    return net_buffers_.erase(buf) == 1 ? 0 : 87;
  }

  // --- wtsapi32 -----------------------------------------------------------------------
  q9::platform::WinBool WTSEnumerateSessionsW(uint32_t reserved, uint32_t version, q9::platform::SysBuffer* buf,
                                              std::vector<q9::platform::WtsSessionInfoW>* sessions) override {
    std::lock_guard lock(mutex_);
    Record("WTSEnumerateSessionsW");
    *buf = 0;
    if (auto f = Failure("WTSEnumerateSessionsW")) return {false, *f};
    if (reserved != 0 || version != 1) return {false, 87};
    sessions->clear();
    for (const auto& s : sessions_) sessions->push_back(q9::platform::WtsSessionInfoW{s.id, s.station, 0});
    *buf = NewWtsBuffer();
    return {true, 0};
  }

  q9::platform::WinBool WTSQuerySessionInformationW(uint32_t session_id, uint32_t info_class,
                                                    q9::platform::SysBuffer* buf, std::u16string* text,
                                                    uint32_t* bytes_returned) override {
    std::lock_guard lock(mutex_);
    Record("WTSQuerySessionInformationW");
    *buf = 0;
    if (auto f = Failure("WTSQuerySessionInformationW")) return {false, *f};
    if (info_class != q9::platform::kWtsUserName) return {false, 87};
    // Erasing the mark makes it work once. The session is removed before the search below, which
    // then finds nothing and returns 7022 without issuing a token. An injected failure returns
    // earlier and leaves the mark in place.
    if (std::erase(ending_, session_id) > 0) {
      std::erase_if(sessions_, [&](const Session& s) { return s.id == session_id; });
    }
    for (const auto& s : sessions_) {
      // The text includes its terminator, and the size is in bytes: "bob" gives 4 units and 8
      // bytes. A session without a user still succeeds, with the terminator alone and 2 bytes.
      if (s.id == session_id) {
        *text = s.user + u'\0';
        *bytes_returned = static_cast<uint32_t>(text->size() * sizeof(char16_t));
        *buf = NewWtsBuffer();
        return {true, 0};
      }
    }
    return {false, 7022};  // ERROR_CTX_WINSTATION_NOT_FOUND
  }

  // The session is gone as soon as the call returns, so the wait argument makes no difference. A
  // second logoff of the same id gives 7022.
  q9::platform::WinBool WTSLogoffSession(uint32_t session_id, bool /*wait*/) override {
    std::lock_guard lock(mutex_);
    Record("WTSLogoffSession");
    if (auto f = Failure("WTSLogoffSession")) return {false, *f};
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const Session& s) { return s.id == session_id; });
    if (it == sessions_.end()) return {false, 7022};
    logged_off_.push_back(session_id);
    sessions_.erase(it);
    return {true, 0};
  }

  void WTSFreeMemory(q9::platform::SysBuffer buf) override {
    std::lock_guard lock(mutex_);
    // Has no result to return, so a wrong token goes unnoticed here; it shows up as a buffer that
    // OutstandingBuffers still counts.
    wts_buffers_.erase(buf);
  }

  // --- kernel32 -----------------------------------------------------------------------
  q9::platform::WinBool GetComputerNameExW(uint32_t name_type, char16_t* buffer, uint32_t* size) override {
    std::lock_guard lock(mutex_);
    Record("GetComputerNameExW");
    if (auto f = Failure("GetComputerNameExW")) return {false, *f};
    if (name_type != q9::platform::kComputerNamePhysicalNetBios) return {false, 87};
    // The two outcomes report different sizes. For "PC-7" a buffer under 5 units fails with size
    // set to 5, terminator included, and the buffer is not touched; with 5 or more the call
    // succeeds and size becomes 4, without the terminator.
    if (*size < computer_.size() + 1) {
      *size = static_cast<uint32_t>(computer_.size() + 1);
      return {false, q9::platform::kErrorMoreData};
    }
    std::copy(computer_.begin(), computer_.end(), buffer);
    buffer[computer_.size()] = u'\0';
    *size = static_cast<uint32_t>(computer_.size());
    return {true, 0};
  }

  std::string ErrorText(uint32_t code) override { return "Windows error " + std::to_string(code); }

  // --- advapi32 -----------------------------------------------------------------------
  Result<std::string> BuiltinGroupName(q9::platform::WellKnownGroup group) override {
    std::lock_guard lock(mutex_);
    Record("BuiltinGroupName");
    if (auto f = Failure("BuiltinGroupName")) return Error::New("Windows error " + std::to_string(*f));
    for (const auto& g : groups_) {
      // Ordinary groups have an empty optional, which never equals a value, so a group a test adds
      // cannot be taken for a built-in one.
      if (g.builtin == group) return Narrow(g.name);
    }
    return Error::New("Windows error 1332");  // ERROR_NONE_MAPPED
  }

  // The account of relative identifier 500, under whatever name it has now.
  Result<std::string> BuiltinAdministratorName() override {
    std::lock_guard lock(mutex_);
    Record("BuiltinAdministratorName");
    if (auto f = Failure("BuiltinAdministratorName")) return Error::New("Windows error " + std::to_string(*f));
    return Narrow(administrator_);
  }
  void RenameBuiltinAdministrator(const std::string& name) {
    std::lock_guard lock(mutex_);
    // This name is separate from accounts_: changing it neither creates nor renames an account.
    administrator_ = Wide(name);
  }

  // --- helpers ------------------------------------------------------------------------
  // Test names are valid UTF-8; one that is not becomes empty and matches nothing.
  static std::u16string Wide(const std::string& s) { return user::platform::ToUtf16(s).value_or(u""); }
  static std::string Narrow(const std::u16string& s) { return user::platform::FromUtf16(s); }

 private:
  // Windows compares account names without regard to case (ASCII and Latin-1 letters here).
  static char16_t Fold(char16_t c) {
    // Upper and lower case lie 32 apart in both ranges, for example 0xC9 to 0xE9. 0xD7 is the
    // multiplication sign inside the Latin-1 capitals; folding it would make it equal to the
    // division sign 0xF7.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
    return c;
  }
  static bool EqualFold(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
  }
  static bool EqualFoldBytes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  // Returns a pointer into accounts_, valid only while the mutex is held and until the vector is
  // changed.
  Account* FindAccount(const std::u16string& name) {
    for (auto& a : accounts_) {
      if (EqualFold(a.name, name)) return &a;
    }
    return nullptr;
  }
  Group* FindGroup(const std::u16string& name) {
    for (auto& g : groups_) {
      if (EqualFold(g.name, name)) return &g;
    }
    return nullptr;
  }
  // "DOMAIN\name": the domain must be this computer (or "NT Service" for virtual accounts).
  std::optional<std::u16string> ResolveMember(const std::u16string& domain_and_name) {
    size_t slash = domain_and_name.find(u'\\');
    if (slash == std::u16string::npos) return std::nullopt;
    std::u16string domain = domain_and_name.substr(0, slash);
    std::u16string name = domain_and_name.substr(slash + 1);
    // Virtual accounts have no entry in accounts_, so the full "NT Service\name" is accepted
    // without a lookup and becomes the member name, prefix included.
    if (EqualFold(domain, u"NT Service")) return domain_and_name;
    if (!EqualFold(domain, computer_)) return std::nullopt;
    // Returns the stored spelling rather than the caller's: "pc-7\ALICE" becomes "alice" if the
    // account was added that way. Accounts are tried before groups.
    if (Account* a = FindAccount(name)) return a->name;
    if (Group* g = FindGroup(name)) return g->name;
    return std::nullopt;
  }
  static q9::platform::UserInfo1 Info1(const Account& a) {
    q9::platform::UserInfo1 i;
    i.name = a.name;
    i.priv = a.priv;
    i.comment = a.comment;
    i.flags = a.flags;
    return i;
  }
  std::optional<uint32_t> Failure(const std::string& function) {
    auto it = failures_.find(function);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }
  void Record(const std::string& call) { calls_.push_back(call); }
  // Both kinds of token come from the same counter, so a number is in at most one of the two sets
  // and freeing through the wrong function cannot hit a valid token of the other kind. Counting up
  // before use keeps 0 free to mean no buffer.
  q9::platform::SysBuffer NewNetBuffer() {
    net_buffers_.insert(++next_buffer_);
    return next_buffer_;
  }
  q9::platform::SysBuffer NewWtsBuffer() {
    wts_buffers_.insert(++next_buffer_);
    return next_buffer_;
  }

  std::mutex mutex_;
  std::vector<Account> accounts_;
  std::vector<Group> groups_;
  std::vector<Session> sessions_;
  std::u16string administrator_ = u"Administrator";
  std::vector<uint32_t> ending_;
  std::u16string computer_ = u"PC-7";
  std::map<std::string, uint32_t> failures_;
  std::vector<std::string> calls_;
  std::vector<uint32_t> logged_off_;
  std::set<q9::platform::SysBuffer> net_buffers_;
  std::set<q9::platform::SysBuffer> wts_buffers_;
  q9::platform::SysBuffer next_buffer_ = 0;
};

}  // namespace q9::fakes
