/*
 * Turns the UserInterface operations into calls on the WinAccountApi binding. Names arrive as
 * UTF-8, are converted and checked by ToUtf16 before the system call that uses them, and come back
 * through FromUtf16. Reads copy what they need out of system buffers that guards release on
 * return. Changes to flags are read-modify-write, changes to privilege are moves between two
 * built-in groups, and sign-outs work on a listing of sessions. Operations made of several steps
 * stop at the first failure and keep what was already done, except Logout, which goes on through
 * the remaining sessions.
 */
#include "user/platform/user_platform.h"

#include <algorithm>
#include <utility>

#include "user/force_rename.h"
#include "user/platform/log.h"
#include "user/platform/utf16.h"

namespace q9::user::platform {

namespace api = q9::platform;

namespace {

// Gives a system buffer back on every way out.
class NetBufferGuard {
 public:
  explicit NetBufferGuard(api::WinAccountApi& a) : api_(a) {}
  ~NetBufferGuard() {
    if (buf != 0) api_.NetApiBufferFree(buf);
  }
  // Copying is forbidden because two guards would free the same buffer twice.
  NetBufferGuard(const NetBufferGuard&) = delete;
  NetBufferGuard& operator=(const NetBufferGuard&) = delete;
  // Zero means there is nothing to free. The system call fills it through its address, so one
  // guard serves one call: a second fill would lose the first buffer.
  api::SysBuffer buf = 0;

 private:
  api::WinAccountApi& api_;
};

// Session buffers come from wtsapi32 and must go back through WTSFreeMemory, not through
// NetApiBufferFree, hence a guard of their own.
class WtsBufferGuard {
 public:
  explicit WtsBufferGuard(api::WinAccountApi& a) : api_(a) {}
  ~WtsBufferGuard() {
    if (buf != 0) api_.WTSFreeMemory(buf);
  }
  WtsBufferGuard(const WtsBufferGuard&) = delete;
  WtsBufferGuard& operator=(const WtsBufferGuard&) = delete;
  api::SysBuffer buf = 0;

 private:
  api::WinAccountApi& api_;
};

}  // namespace

// For calls that report a last-error code. The Net* calls return a status instead, which the
// methods here put into their messages as a number.
Error UserPlatform::systemError(uint32_t code) { return Error::New(api_.ErrorText(code)); }

// Does nothing and reports success: an empty Error means no error.
Error UserPlatform::CleanupUserSetting(const std::string& /*name*/) { return {}; }

// Asks for all normal accounts in one call with the maximum preferred length, so there is no
// resume handle to carry along. Any status but success fails the whole listing; a partial list is
// not returned.
Result<std::vector<std::string>> UserPlatform::List() {
  NetBufferGuard guard(api_);
  std::vector<api::UserInfo1> entries;
  uint32_t read = 0;
  uint32_t total = 0;
  uint32_t status =
      api_.NetUserEnum(1, api::kFilterNormalAccount, api::kMaxPreferredLength, &guard.buf, &entries, &read, &total);
  if (status != api::kNerrSuccess) return Error::New("error fetching user entry");
  // Success without a buffer is an error, so that a caller cannot take it for a machine without
  // accounts.
  if (guard.buf == 0) return Error::New("null pointer while fetching entry");
  std::vector<std::string> names;
  // Bounded by both the reported count and the entries delivered, so neither can lead to a read
  // past the end.
  size_t n = std::min<size_t>(read, entries.size());
  names.reserve(n);
  for (size_t k = 0; k < n; ++k) names.push_back(FromUtf16(entries[k].name));
  return names;
}

// Adds the account first, because the display name and the group membership can only be set on an
// account that exists. An error from these later steps therefore does not mean that no account was
// created.
Error UserPlatform::Create(const context::UserCtx& user, const std::string& password) {
  LOG_INFO(log, "Add user '{}'", user.Username);
  Result<std::u16string> name = ToUtf16(user.Username);
  if (!name.ok()) return Errorf("Unable to encode username to UTF16: {}", name.error());
  Result<std::u16string> pw = ToUtf16(password);
  if (!pw.ok()) return Errorf("Unable to encode password to UTF16: {}", pw.error());
  Result<std::u16string> comment = ToUtf16(kCreatedAccountComment);
  if (!comment.ok()) return Errorf("Unable to encode comment to UTF16: {}", comment.error());
  api::UserInfo1 info;
  info.name = std::move(*name);
  info.password = std::move(*pw);
  // NetUserAdd accepts only the ordinary user level here; administrator rights come from the group
  // membership that SetPrivilege sets at the end.
  info.priv = api::kUserPrivUser;
  info.comment = std::move(*comment);
  info.flags = kCreatedAccountFlags;
  uint32_t parm_err = 0;
  uint32_t status = api_.NetUserAdd(1, info, &parm_err);
  // The password copy is not needed any longer.
  std::fill(info.password.begin(), info.password.end(), u'\0');
  // The second number is the index of the field that the system rejected; it has a meaning only
  // when the status says that a parameter was invalid.
  if (status != api::kNerrSuccess) return Errorf("Unable to process: status={} error={}", status, parm_err);
  // An empty display name is skipped here, whereas Modify passes it on and so clears the name.
  if (!user.DisplayName.empty()) {
    if (Error err = SetDisplayName(user.Username, user.DisplayName)) return err;
  }
  // A new account is not yet an administrator, so for an ordinary user the removal step answers
  // "not a member", which adjustGroupMembership counts as done.
  return SetPrivilege(user.Username, user.Privilege);
}

Error UserPlatform::Remove(const context::UserCtx& user) {
  LOG_INFO(log, "Remove user '{}'", user.Username);
  Result<std::u16string> name = ToUtf16(user.Username);
  if (!name.ok()) return Errorf("Unable to encode username to UTF16 ({})", name.error());
  uint32_t status = api_.NetUserDel(*name);
  if (status != api::kNerrSuccess) return Errorf("Unable to process. {}", status);
  return {};
}

// The enabled state comes last, so an account is switched on only after its group membership has
// been set.
Error UserPlatform::Modify(const context::UserCtx& user) {
  LOG_INFO(log, "Modify user '{}'", user.Username);
  if (Error err = SetDisplayName(user.Username, user.DisplayName)) return err;
  if (Error err = SetPrivilege(user.Username, user.Privilege)) return err;
  return SetEnabled(user.Username, user.IsEnabled());
}

// Goes through userGetInfo, so it fails for an unknown account instead of returning an empty name.
Result<std::string> UserPlatform::GetDisplayName(const std::string& name) {
  Result<LocalUserInfo> info = userGetInfo(name);
  if (!info.ok()) return info.error();
  return info->full_name;
}

Error UserPlatform::SetDisplayName(const std::string& name, const std::string& display_name) {
  Result<std::u16string> wname = ToUtf16(name);
  if (!wname.ok()) return wname.error();
  Result<std::u16string> wfull = ToUtf16(display_name);
  if (!wfull.ok()) return wfull.error();
  uint32_t parm_err = 0;
  // Level 1011 carries the full name alone, so the account's other settings stay as they are.
  uint32_t status = api_.NetUserSetInfo1011(*wname, api::UserInfo1011{*wfull}, &parm_err);
  if (status != api::kNerrSuccess) return Errorf("SetDisplayName procNetUserSetInfo.Call failed, {}", status);
  return {};
}

// Enabled means that the disable bit is clear. With UF_ACCOUNTDISABLE as 0x2, the creation flags
// 0x10241 give 0 under the mask, so a newly created account is enabled.
Result<bool> UserPlatform::GetEnabled(const std::string& name) {
  Result<LocalUserInfo> info = userGetInfo(name);
  if (!info.ok()) return info.error();
  return (info->flags & api::kUfAccountDisable) == 0;
}

// The flag says "disabled", so enabling clears the bit and disabling sets it: 0x10241 becomes
// 0x10243 when disabled and 0x10241 again when enabled.
Error UserPlatform::SetEnabled(const std::string& name, bool enabled) {
  if (enabled) return userDelFlags(name, api::kUfAccountDisable);
  return userAddFlags(name, api::kUfAccountDisable);
}

// The current flags must be read first because userSetFlags replaces the whole word; writing the
// new bits alone would drop settings such as the password that does not expire.
Error UserPlatform::userAddFlags(const std::string& name, uint32_t bits) {
  Result<LocalUserInfo> info = userGetInfo(name);
  if (!info.ok()) return info.error();
  return userSetFlags(name, info->flags | bits);
}

Error UserPlatform::userDelFlags(const std::string& name, uint32_t bits) {
  Result<LocalUserInfo> info = userGetInfo(name);
  if (!info.ok()) return info.error();
  // Clearing a bit that is not set writes the same value back, so enabling an enabled account
  // changes nothing.
  return userSetFlags(name, info->flags & ~bits);
}

// Level 1008 overwrites all flags of the account: pass the complete word, or use userAddFlags and
// userDelFlags to change single bits.
Error UserPlatform::userSetFlags(const std::string& name, uint32_t flags) {
  Result<std::u16string> wname = ToUtf16(name);
  if (!wname.ok()) return Errorf("Unable to encode username to UTF16 ({})", wname.error());
  uint32_t parm_err = 0;
  uint32_t status = api_.NetUserSetInfo1008(*wname, api::UserInfo1008{flags}, &parm_err);
  if (status != api::kNerrSuccess) return Errorf("Unable to process. {}", status);
  return {};
}

// Needs two queries because neither level has everything: level 1 gives flags, privilege, comment
// and paths, level 10 gives the full name and the user comment.
Result<LocalUserInfo> UserPlatform::userGetInfo(const std::string& name) {
  Result<std::u16string> wname = ToUtf16(name);
  if (!wname.ok()) return Errorf("unable to encode username to UTF16 ({})", wname.error());
  NetBufferGuard guard1(api_);
  NetBufferGuard guard10(api_);
  api::UserInfo1 info1;
  api::UserInfo10 info10;
  // Only whether a buffer came back matters; the statuses are not examined.
  (void)api_.NetUserGetInfo(*wname, 1, &guard1.buf, &info1, nullptr);
  (void)api_.NetUserGetInfo(*wname, 10, &guard10.buf, nullptr, &info10);
  // Half an answer is refused. The error does not tell an unknown account from another failure;
  // IsExists makes its own query for that.
  if (guard1.buf == 0 || guard10.buf == 0) return Error::New("unable to get data structure");
  LocalUserInfo out;
  out.name = name;
  out.comment = FromUtf16(info1.comment);
  out.usr_comment = FromUtf16(info10.usr_comment);
  out.full_name = FromUtf16(info10.full_name);
  // The system does not disclose passwords through this query, so do not expect the account's
  // password here.
  out.password = FromUtf16(info1.password);
  out.password_age = info1.password_age;
  out.priv = info1.priv;
  out.home_dir = FromUtf16(info1.home_dir);
  out.flags = info1.flags;
  out.script_path = FromUtf16(info1.script_path);
  return out;
}

// Has three outcomes: a buffer means the account exists, the "user not found" status means it does
// not, and any other status is an error. Keep the last two apart, or a failed lookup would pass
// for a missing account.
Result<bool> UserPlatform::IsExists(const std::string& name) {
  Result<std::u16string> wname = ToUtf16(name);
  if (!wname.ok()) return Errorf("unable to encode username to UTF16 ({})", wname.error());
  NetBufferGuard guard(api_);
  api::UserInfo1 info1;
  uint32_t status = api_.NetUserGetInfo(*wname, 1, &guard.buf, &info1, nullptr);
  if (guard.buf != 0) return true;
  if (status == api::kNerrUserNotFound) return false;
  return Errorf("unable to look up user, status={}", status);
}

// Includes indirect memberships, so an account that is an administrator through a nested group is
// reported as one.
Result<std::string> UserPlatform::GetPrivilege(const std::string& name) {
  Result<std::u16string> wname = ToUtf16(name);
  if (!wname.ok()) return wname.error();
  NetBufferGuard guard(api_);
  std::vector<api::LocalGroupUsersInfo0> groups;
  uint32_t read = 0;
  uint32_t total = 0;
  uint32_t status = api_.NetUserGetLocalGroups(*wname, 0, api::kLgIncludeIndirect, api::kMaxPreferredLength, &guard.buf,
                                               &groups, &read, &total);
  if (status != api::kNerrSuccess) return Error::New("error fetching user entry");
  // The group's name depends on the system's language, for example "Administratoren" on a German
  // one, so it is looked up and not written out here.
  Result<std::string> admins = groupName(api::WellKnownGroup::kAdministrators);
  if (!admins.ok()) return admins.error();
  Result<std::u16string> wadmins = ToUtf16(*admins);
  if (!wadmins.ok()) return wadmins.error();
  size_t n = std::min<size_t>(read, groups.size());
  for (size_t k = 0; k < n; ++k) {
    if (groups[k].name == *wadmins) return std::string("administrator");
  }
  return std::string("general");
}

Result<bool> UserPlatform::IsUserInAdminGroup(const std::string& name) {
  Result<std::string> priv = GetPrivilege(name);
  if (!priv.ok()) return priv.error();
  // GetPrivilege returns only "administrator" or "general", so anything other than "general" is an
  // administrator.
  return *priv != "general";
}

// Looks up the computer name and both group names before the first change, so a failed lookup
// leaves the memberships untouched. The computer name qualifies the account as a local one.
Error UserPlatform::SetPrivilege(const std::string& name, const std::string& privilege) {
  Result<std::string> computer = GetComputerName();
  if (!computer.ok()) return Errorf("Unable to get computer name ({})", computer.error());
  Result<std::string> admins = groupName(api::WellKnownGroup::kAdministrators);
  if (!admins.ok()) return admins.error();
  Result<std::string> users = groupName(api::WellKnownGroup::kUsers);
  if (!users.ok()) return users.error();
  // Out of the opposite group first, then into the wanted one: a failure in between leaves the
  // account in neither group rather than in both.
  if (privilege == "administrator") {
    if (Error err = adjustGroupMembership(*computer, name, *users, "delete")) return err;
    return adjustGroupMembership(*computer, name, *admins, "add");
  }
  // Every value other than the exact text "administrator" lands here, an empty or unknown one
  // included, and makes the account an ordinary user.
  if (Error err = adjustGroupMembership(*computer, name, *admins, "delete")) return err;
  return adjustGroupMembership(*computer, name, *users, "add");
}

Error UserPlatform::AdjustServiceGroup(const std::string& service, const std::string& action) {
  Result<std::string> admins = groupName(api::WellKnownGroup::kAdministrators);
  if (!admins.ok()) return admins.error();
  // Virtual accounts of services live in the "NT Service" domain, so service "Foo" becomes the
  // member "NT Service\Foo".
  return adjustGroupMembership("NT Service", service, *admins, action);
}

Result<std::string> UserPlatform::groupName(q9::platform::WellKnownGroup group) {
  Result<std::string> name = api_.BuiltinGroupName(group);
  if (!name.ok()) {
    const char* which = group == api::WellKnownGroup::kAdministrators ? "administrators" : "users";
    return Errorf("unable to find the local {} group ({})", which, name.error());
  }
  return name;
}

// The member is named as domain, backslash and user, such as "PC1\alice"; the system resolves that
// to an account.
Error UserPlatform::adjustGroupMembership(const std::string& domain, const std::string& user, const std::string& group,
                                          const std::string& action) {
  Result<std::u16string> member = ToUtf16(domain + "\\" + user);
  if (!member.ok()) return Errorf("Unable to encode username to UTF16 ({})", member.error());
  Result<std::u16string> wgroup = ToUtf16(group);
  if (!wgroup.ok()) return Errorf("unable to encode group name to UTF16 ({})", wgroup.error());
  std::vector<api::LocalGroupMembersInfo3> members{api::LocalGroupMembersInfo3{std::move(*member)}};
  uint32_t status = 0;
  if (action == "add") {
    // Level 3 identifies members by qualified name, which matches the structure filled above; the
    // level and the structure must change together.
    status = api_.NetLocalGroupAddMembers(*wgroup, 3, members);
  } else if (action == "delete") {
    status = api_.NetLocalGroupDelMembers(*wgroup, 3, members);
  } else {
    return Errorf("unknown action {}", action);
  }
  // Membership that is already as wanted counts as done.
  if (status == api::kNerrSuccess || status == api::kErrorMemberNotInAlias || status == api::kErrorMemberInAlias) {
    return {};
  }
  return Errorf("unable to process. {}", status);
}

// Tries with 64 units and grows the buffer to the size that the system asks for.
Result<std::string> UserPlatform::GetComputerName() {
  std::u16string buffer(64, u'\0');
  for (;;) {
    auto size = static_cast<uint32_t>(buffer.size());
    api::WinBool r = api_.GetComputerNameExW(api::kComputerNamePhysicalNetBios, buffer.data(), &size);
    if (r.ok) {
      // On success the size excludes the terminator. Without this cut, the unused zeros would end
      // up in the member name, and ToUtf16 refuses text with a zero character.
      buffer.resize(std::min<size_t>(size, buffer.size()));
      return FromUtf16(buffer);
    }
    // Retries only when the requested size is larger than the buffer, so each round grows it and
    // the loop cannot spin on the same size.
    if (r.last_error == api::kErrorMoreData && size > buffer.size()) {
      buffer.assign(size, u'\0');
      continue;
    }
    return Errorf("unable to get computer name ({})", systemError(r.last_error));
  }
}

// Level 0 changes only the name; the account keeps its security identifier and with it its group
// memberships.
Error UserPlatform::Rename(const std::string& old_name, const std::string& new_name) {
  Result<std::u16string> wold = ToUtf16(old_name);
  if (!wold.ok()) return wold.error();
  Result<std::u16string> wnew = ToUtf16(new_name);
  if (!wnew.ok()) return wnew.error();
  uint32_t parm_err = 0;
  uint32_t status = api_.NetUserSetInfo0(*wold, api::UserInfo0{*wnew}, &parm_err);
  // A taken name gets its own sentinel, so a caller can tell a conflict from other failures.
  if (status == api::kNerrUserExists) return ErrUserAlreadyExistsWhileRename;
  if (status != api::kNerrSuccess) return Errorf("Rename procNetUserSetInfo.Call failed, {}", status);
  return {};
}

Error UserPlatform::ForceRename(const std::string& old_name, const std::string& new_name, const std::string& format,
                                int max_attempts) {
  return ForceRenameWith(*this, log, old_name, new_name, format, max_attempts);
}

// Every session of the user ends, whatever its state: a revoked person keeps no session that
// holds the old rights. A session that cannot be logged off, or whose user cannot be read while it
// still exists, makes the sign-out fail, after every other session of the user was logged off.
Error UserPlatform::Logout(const std::string& name) {
  LOG_INFO(log, "Logout user: '{}'", name);
  UserSessions sessions = findLoginUserSessionIds(name);
  // The search can return sessions and an error together; the error is kept while the sessions
  // found are still logged off. No sessions and no error is a success.
  Error failed = sessions.error;
  for (uint32_t id : sessions.ids) {
    LOG_INFO(log, "Logout: do system logout");
    // False means not to wait: success says that the logoff was started, not that the session is
    // gone.
    api::WinBool r = api_.WTSLogoffSession(id, false);
    // Only the first error is kept, so a later one does not hide it.
    if (!r.ok && !failed) failed = Errorf("Logout user failed ({})", systemError(r.last_error));
  }
  return failed;
}

std::vector<std::string> UserPlatform::TrackedAccounts() const {
  Result<std::string> administrator = api_.BuiltinAdministratorName();
  // The return type has no room for an error, so to the caller a failed lookup looks like nothing
  // to track.
  if (!administrator.ok()) {
    LOG_ERROR(log, "Failed to find the built-in administrator ({})", administrator.error());
    return {};
  }
  return {*administrator};
}

// There is no check to leave out in this implementation, so both sign-outs are the same.
Error UserPlatform::LogoutWithoutCheck(const std::string& name) { return Logout(name); }

// Lists the sessions, reads the user of each, and lists again if some could not be read. Say
// sessions 1, 2 and 3 are listed and 2 is unreadable: if the second listing has only 1 and 3,
// session 2 has ended and there is no error; if 2 is still there, the error is set beside the ids
// already found.
UserPlatform::UserSessions UserPlatform::findLoginUserSessionIds(const std::string& name) {
  UserSessions found;
  // Sessions without a user (services, listeners) have an empty name: no account is called that.
  if (name.empty()) return found;
  Result<std::vector<uint32_t>> listed = listSessionIds();
  if (!listed.ok()) {
    found.error = listed.error();
    return found;
  }
  std::vector<uint32_t> unread;
  Error unread_error;
  for (uint32_t id : *listed) {
    Result<std::string> user = getUsername(id);
    if (!user.ok()) {
      // Perhaps the user's: the search goes on, and the sign-out cannot count as complete unless
      // the session has ended since the listing.
      unread.push_back(id);
      if (!unread_error) unread_error = user.error();
      continue;
    }
    if (!user->empty() && SameUsername(*user, name)) found.ids.push_back(id);
  }
  if (unread.empty()) return found;
  Result<std::vector<uint32_t>> again = listSessionIds();
  if (!again.ok()) {
    // Without a second listing nothing shows that the unread sessions ended, so the original read
    // error stands.
    found.error = unread_error;
    return found;
  }
  for (uint32_t id : unread) {
    // One unread session that still exists is enough to make the result incomplete.
    if (std::find(again->begin(), again->end(), id) != again->end()) {
      found.error = unread_error;
      break;
    }
  }
  return found;
}

// The ids are copied out before the guard releases the system's buffer. The arguments 0 and 1 are
// the reserved value and the structure version that the call requires.
Result<std::vector<uint32_t>> UserPlatform::listSessionIds() {
  WtsBufferGuard guard(api_);
  std::vector<api::WtsSessionInfoW> sessions;
  api::WinBool r = api_.WTSEnumerateSessionsW(0, 1, &guard.buf, &sessions);
  if (!r.ok) return systemError(r.last_error);
  std::vector<uint32_t> ids;
  ids.reserve(sessions.size());
  for (const api::WtsSessionInfoW& session : sessions) ids.push_back(session.session_id);
  return ids;
}

// Returns an empty name for a session that nobody is signed in to; that is not an error.
Result<std::string> UserPlatform::getUsername(uint32_t session_id) {
  WtsBufferGuard guard(api_);
  std::u16string text;
  uint32_t bytes = 0;
  api::WinBool r = api_.WTSQuerySessionInformationW(session_id, api::kWtsUserName, &guard.buf, &text, &bytes);
  if (!r.ok) return systemError(r.last_error);
  // The text ends at its terminator, or at the size the system reported.
  const size_t units = std::min<size_t>(bytes / sizeof(char16_t), text.size());
  const std::u16string_view name(text.data(), units);
  // Without a terminator, find returns npos and substr keeps the whole text.
  return FromUtf16(name.substr(0, name.find(u'\0')));
}

}  // namespace q9::user::platform
