// The account API over netapi32, wtsapi32, kernel32 and advapi32. The two network-management
// libraries are found at run time (see system_function.h) so that the program loads where one of
// their functions is missing; the caller sees ERROR_CALL_NOT_IMPLEMENTED for that call only.
#include "platform/win_accounts.h"

// clang-format off
#include <windows.h>
#include <lm.h>
#include <sddl.h>
#include <wtsapi32.h>
// clang-format on

#include <mutex>
#include <set>

#include "platform/file.h"
#include "platform/win32/system_function.h"
#include "platform/win32/wide.h"

namespace q9::platform {
namespace {

using win32::As;
using win32::FindSystemFunction;
using win32::SystemFunction;

constexpr const wchar_t* kNetapi = L"netapi32.dll";
constexpr const wchar_t* kWtsapi = L"wtsapi32.dll";

// Null becomes an empty string, so a field that is not set and an empty one look the same to the
// caller. The cast relies on wchar_t being 16 bits wide on Windows.
std::u16string Copy(const wchar_t* s) {
  return s != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string();
}

// The structures take non-const pointers; the functions only read through them.
LPWSTR Arg(const std::u16string& s) { return const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(s.c_str())); }
// For optional fields: an empty string goes to the system as null, that is, as not given.
LPWSTR ArgOrNull(const std::u16string& s) { return s.empty() ? nullptr : Arg(s); }

// Turns the system's address into the integer the interface carries; Pointer turns it back when
// the buffer is freed.
SysBuffer Handle(const void* p) { return static_cast<SysBuffer>(reinterpret_cast<uintptr_t>(p)); }
// The handle is the address the system gave out; it goes back to the system unchanged.
void* Pointer(SysBuffer buf) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(buf));  // NOLINT(performance-no-int-to-ptr)
}

// Copies the strings themselves, so the result stays valid after the system's buffer is freed.
UserInfo1 Copy1(const USER_INFO_1& u) {
  UserInfo1 out;
  out.name = Copy(u.usri1_name);
  out.password = Copy(u.usri1_password);
  out.password_age = u.usri1_password_age;
  out.priv = u.usri1_priv;
  out.home_dir = Copy(u.usri1_home_dir);
  out.comment = Copy(u.usri1_comment);
  out.flags = u.usri1_flags;
  out.script_path = Copy(u.usri1_script_path);
  return out;
}

// A call that returns data sets `*buf` to 0, finds its function, calls it on the local machine,
// hands the system's buffer out through `*buf` and copies the contents into types that own their
// strings. The caller must free that buffer with the function of the library it came from:
// NetApiBufferFree for the Net calls, WTSFreeMemory for the WTS calls. Each lookup is kept in a
// function-local static, so it is made once per process and a function found missing stays missing
// until the process ends.
class SystemWinAccountApi final : public WinAccountApi {
 public:
  uint32_t NetUserEnum(uint32_t level, uint32_t filter, uint32_t prefmaxlen, SysBuffer* buf,
                       std::vector<UserInfo1>* entries, uint32_t* entries_read, uint32_t* total_entries) override {
    *buf = 0;
    entries->clear();
    *entries_read = *total_entries = 0;
    // The level decides how the buffer is read below, so only the two layouts handled there get
    // through.
    if (level != 0 && level != 1) return ERROR_INVALID_LEVEL;
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserEnum");
    if (fn.address == nullptr) return Missing(fn);
    LPBYTE data = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    // Starts at 0 on each call and is not handed back, so a caller cannot continue a cut list; it
    // has to ask again with a larger `prefmaxlen`.
    DWORD resume = 0;
    NET_API_STATUS status =
        As<decltype(::NetUserEnum)>(fn)(nullptr, level, filter, &data, prefmaxlen, &read, &total, &resume);
    *buf = Handle(data);
    // `*buf` is already set here, so a buffer that comes with an error status can still be freed.
    // ERROR_MORE_DATA goes on, because the entries that were read are valid: with 50 read of 120,
    // the caller gets 50 entries, a total of 120 and that status.
    if (data == nullptr || (status != NERR_Success && status != ERROR_MORE_DATA)) return status;
    *entries_read = read;
    *total_entries = total;
    entries->reserve(read);
    for (DWORD k = 0; k < read; ++k) {
      if (level == 1) {
        // The cast comes before the index, so `k` steps by whole structures of this level.
        entries->push_back(Copy1(reinterpret_cast<const USER_INFO_1*>(data)[k]));
      } else {
        // Level 0 carries names only; the other fields keep the defaults of UserInfo1.
        UserInfo1 e;
        e.name = Copy(reinterpret_cast<const USER_INFO_0*>(data)[k].usri0_name);
        entries->push_back(std::move(e));
      }
    }
    return status;
  }

  uint32_t NetUserAdd(uint32_t level, const UserInfo1& info, uint32_t* parm_err) override {
    *parm_err = 0;
    if (level != 1) return ERROR_INVALID_LEVEL;
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserAdd");
    if (fn.address == nullptr) return Missing(fn);
    // Zeroed first, so a member not set below, such as the password age, goes out as 0. The string
    // members point into `info`, which outlives the call.
    USER_INFO_1 u{};
    u.usri1_name = Arg(info.name);
    u.usri1_password = Arg(info.password);
    u.usri1_priv = info.priv;
    u.usri1_home_dir = ArgOrNull(info.home_dir);
    u.usri1_comment = ArgOrNull(info.comment);
    u.usri1_flags = info.flags;
    u.usri1_script_path = ArgOrNull(info.script_path);
    DWORD err = 0;
    // With ERROR_INVALID_PARAMETER, `err` tells which member of the structure was refused.
    NET_API_STATUS status = As<decltype(::NetUserAdd)>(fn)(nullptr, level, reinterpret_cast<LPBYTE>(&u), &err);
    *parm_err = err;
    return status;
  }

  uint32_t NetUserDel(const std::u16string& username) override {
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserDel");
    if (fn.address == nullptr) return Missing(fn);
    return As<decltype(::NetUserDel)>(fn)(nullptr, Arg(username));
  }

  // `info1` and `info10` may be null. Only the one that matches `level` is written, and on failure
  // neither is touched, so the caller must look at the status before reading them.
  uint32_t NetUserGetInfo(const std::u16string& username, uint32_t level, SysBuffer* buf, UserInfo1* info1,
                          UserInfo10* info10) override {
    *buf = 0;
    if (level != 1 && level != 10) return ERROR_INVALID_LEVEL;
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserGetInfo");
    if (fn.address == nullptr) return Missing(fn);
    LPBYTE data = nullptr;
    NET_API_STATUS status = As<decltype(::NetUserGetInfo)>(fn)(nullptr, Arg(username), level, &data);
    *buf = Handle(data);
    // There is a single record, so unlike the list calls no partial result is accepted.
    if (data == nullptr || status != NERR_Success) return status;
    if (level == 1 && info1 != nullptr) *info1 = Copy1(*reinterpret_cast<const USER_INFO_1*>(data));
    if (level == 10 && info10 != nullptr) {
      const auto& u = *reinterpret_cast<const USER_INFO_10*>(data);
      *info10 =
          UserInfo10{Copy(u.usri10_name), Copy(u.usri10_comment), Copy(u.usri10_usr_comment), Copy(u.usri10_full_name)};
    }
    return status;
  }

  // Level 0 holds the account's name: `username` is the present name and `info.name` the new one.
  uint32_t NetUserSetInfo0(const std::u16string& username, const UserInfo0& info, uint32_t* parm_err) override {
    USER_INFO_0 u{Arg(info.name)};
    return SetInfo(username, 0, &u, parm_err);
  }

  // The flags replace the account's whole value, so changing one bit means starting from the
  // current flags.
  uint32_t NetUserSetInfo1008(const std::u16string& username, const UserInfo1008& info, uint32_t* parm_err) override {
    USER_INFO_1008 u{info.flags};
    return SetInfo(username, 1008, &u, parm_err);
  }

  // Uses Arg and not ArgOrNull: an empty full name reaches the system as an empty string, not as
  // null.
  uint32_t NetUserSetInfo1011(const std::u16string& username, const UserInfo1011& info, uint32_t* parm_err) override {
    USER_INFO_1011 u{Arg(info.full_name)};
    return SetInfo(username, 1011, &u, parm_err);
  }

  uint32_t NetUserGetLocalGroups(const std::u16string& username, uint32_t level, uint32_t flags, uint32_t prefmaxlen,
                                 SysBuffer* buf, std::vector<LocalGroupUsersInfo0>* groups, uint32_t* entries_read,
                                 uint32_t* total_entries) override {
    *buf = 0;
    groups->clear();
    *entries_read = *total_entries = 0;
    if (level != 0) return ERROR_INVALID_LEVEL;
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserGetLocalGroups");
    if (fn.address == nullptr) return Missing(fn);
    LPBYTE data = nullptr;
    DWORD read = 0;
    DWORD total = 0;
    NET_API_STATUS status = As<decltype(::NetUserGetLocalGroups)>(fn)(nullptr, Arg(username), level, flags, &data,
                                                                      prefmaxlen, &read, &total);
    *buf = Handle(data);
    // As in NetUserEnum, a cut list is still copied and its status passed on. The system function
    // has no resume handle, so only a larger `prefmaxlen` gets the rest.
    if (data == nullptr || (status != NERR_Success && status != ERROR_MORE_DATA)) return status;
    *entries_read = read;
    *total_entries = total;
    groups->reserve(read);
    const auto* entries = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(data);
    for (DWORD k = 0; k < read; ++k) groups->push_back(LocalGroupUsersInfo0{Copy(entries[k].lgrui0_name)});
    return status;
  }

  uint32_t NetLocalGroupAddMembers(const std::u16string& group, uint32_t level,
                                   const std::vector<LocalGroupMembersInfo3>& members) override {
    // The static has to be here and not in Members, which serves two functions: one static there
    // would keep whichever was looked up first and use it for both.
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetLocalGroupAddMembers");
    return Members(fn, group, level, members);
  }

  uint32_t NetLocalGroupDelMembers(const std::u16string& group, uint32_t level,
                                   const std::vector<LocalGroupMembersInfo3>& members) override {
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetLocalGroupDelMembers");
    return Members(fn, group, level, members);
  }

  uint32_t NetApiBufferFree(SysBuffer buf) override {
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetApiBufferFree");
    if (fn.address == nullptr) return Missing(fn);
    return As<decltype(::NetApiBufferFree)>(fn)(Pointer(buf));
  }

  WinBool WTSEnumerateSessionsW(uint32_t reserved, uint32_t version, SysBuffer* buf,
                                std::vector<WtsSessionInfoW>* sessions) override {
    *buf = 0;
    sessions->clear();
    static const SystemFunction fn = FindSystemFunction(kWtsapi, "WTSEnumerateSessionsW");
    if (fn.address == nullptr) return {false, Missing(fn)};
    PWTS_SESSION_INFOW data = nullptr;
    DWORD count = 0;
    BOOL ok = As<decltype(::WTSEnumerateSessionsW)>(fn)(WTS_CURRENT_SERVER_HANDLE, reserved, version, &data, &count);
    // Read straight after the call, before another call can overwrite it. On success the thread
    // may still hold an old code, so 0 is used instead.
    DWORD error = ok ? 0 : ::GetLastError();
    *buf = Handle(data);
    // Success without data is passed on as success with an empty list.
    if (!ok || data == nullptr) return {ok != FALSE, error};
    sessions->reserve(count);
    for (DWORD k = 0; k < count; ++k) {
      const WTS_SESSION_INFOW& s = data[k];
      sessions->push_back(WtsSessionInfoW{s.SessionId, Copy(s.pWinStationName),
                                          static_cast<int>(s.State)});
    }
    return {true, 0};
  }

  WinBool WTSQuerySessionInformationW(uint32_t session_id, uint32_t info_class, SysBuffer* buf,
                                      std::u16string* text, uint32_t* bytes_returned) override {
    *buf = 0;
    text->clear();
    *bytes_returned = 0;
    static const SystemFunction fn = FindSystemFunction(kWtsapi, "WTSQuerySessionInformationW");
    if (fn.address == nullptr) return {false, Missing(fn)};
    LPWSTR data = nullptr;
    DWORD count = 0;
    BOOL ok = As<decltype(::WTSQuerySessionInformationW)>(fn)(WTS_CURRENT_SERVER_HANDLE, session_id,
                                                              static_cast<WTS_INFO_CLASS>(info_class), &data, &count);
    DWORD error = ok ? 0 : ::GetLastError();
    *buf = Handle(data);
    if (!ok) return {false, error};
    // The length comes from `count`, not from a search for a NUL, so 10 bytes give 5 units, with
    // any NUL among them kept. For a class that answers with a number, `text` holds its raw units:
    // a 4-byte value arrives as two.
    if (data != nullptr) {
      // `count` is in bytes; the text is whole UTF-16 units.
      text->assign(reinterpret_cast<const char16_t*>(data), count / sizeof(wchar_t));
      *bytes_returned = count;
    }
    return {true, 0};
  }

  // With `wait` the call returns once the logoff is complete; without it, the logoff may still be
  // under way.
  WinBool WTSLogoffSession(uint32_t session_id, bool wait) override {
    static const SystemFunction fn = FindSystemFunction(kWtsapi, "WTSLogoffSession");
    if (fn.address == nullptr) return {false, Missing(fn)};
    BOOL ok = As<decltype(::WTSLogoffSession)>(fn)(WTS_CURRENT_SERVER_HANDLE, session_id, wait ? TRUE : FALSE);
    return {ok != FALSE, ok ? 0 : ::GetLastError()};
  }

  // Has no status to return: where the function is missing it does nothing, and does not record
  // that in `missing_`.
  void WTSFreeMemory(SysBuffer buf) override {
    static const SystemFunction fn = FindSystemFunction(kWtsapi, "WTSFreeMemory");
    if (fn.address != nullptr) As<decltype(::WTSFreeMemory)>(fn)(Pointer(buf));
  }

  // Linked directly, so there is no lookup to fail. `*size` goes in as the buffer's capacity and
  // comes out as the length without the NUL or, when the buffer is too small, as the size needed
  // with it: for a name of 5 characters, 3 fails and gives 6, while 6 succeeds and gives 5.
  WinBool GetComputerNameExW(uint32_t name_type, char16_t* buffer, uint32_t* size) override {
    DWORD n = *size;
    BOOL ok = ::GetComputerNameExW(static_cast<COMPUTER_NAME_FORMAT>(name_type), reinterpret_cast<LPWSTR>(buffer), &n);
    DWORD error = ok ? 0 : ::GetLastError();
    *size = n;
    return {ok != FALSE, error};
  }

  std::string ErrorText(uint32_t code) override {
    std::string text = SystemErrorText(static_cast<int>(code));
    if (code == ERROR_CALL_NOT_IMPLEMENTED) {
      std::lock_guard lock(mutex_);
      // The code does not say which function was missing, so the text lists all those this object
      // has recorded so far, each once and in sorted order.
      for (const std::string& m : missing_) text += " (" + m + ")";
    }
    return text;
  }

  // The qualification matters: the bare name would find this method again and recurse without end.
  Result<std::string> BuiltinGroupName(WellKnownGroup group) override { return platform::BuiltinGroupName(group); }
  Result<std::string> BuiltinAdministratorName() override { return platform::BuiltinAdministratorName(); }

 private:
  // Remembers which function was missing, for ErrorText, and answers its code.
  uint32_t Missing(const SystemFunction& fn) {
    // Runs on each call of a missing function, not just at the lookup. The lookups are shared by
    // all objects but `missing_` is not, so each object records what it ran into itself.
    std::lock_guard lock(mutex_);
    missing_.insert(fn.text);
    return fn.error;
  }

  // Shared by the three setters. `info` must point to the structure that belongs to `level`; the
  // compiler cannot check this through the void pointer. One static is enough, as all three call
  // the same function.
  uint32_t SetInfo(const std::u16string& username, DWORD level, void* info, uint32_t* parm_err) {
    *parm_err = 0;
    static const SystemFunction fn = FindSystemFunction(kNetapi, "NetUserSetInfo");
    if (fn.address == nullptr) return Missing(fn);
    DWORD err = 0;
    NET_API_STATUS status =
        As<decltype(::NetUserSetInfo)>(fn)(nullptr, Arg(username), level, static_cast<LPBYTE>(info), &err);
    *parm_err = err;
    return status;
  }

  uint32_t Members(const SystemFunction& fn, const std::u16string& group, uint32_t level,
                   const std::vector<LocalGroupMembersInfo3>& members) {
    // Level 3 names members as text, the only form built below. Checked before the lookup result,
    // so a wrong level gets the same answer where the function is missing.
    if (level != 3) return ERROR_INVALID_LEVEL;
    if (fn.address == nullptr) return Missing(fn);
    // The entries only point into the strings of `members`, which the caller keeps alive during
    // the call.
    std::vector<LOCALGROUP_MEMBERS_INFO_3> entries;
    entries.reserve(members.size());
    for (const LocalGroupMembersInfo3& m : members)
      entries.push_back(LOCALGROUP_MEMBERS_INFO_3{Arg(m.domain_and_name)});
    // Both functions have the same signature.
    return As<decltype(::NetLocalGroupAddMembers)>(fn)(
        nullptr, Arg(group), level, reinterpret_cast<LPBYTE>(entries.data()), static_cast<DWORD>(entries.size()));
  }

  // Guards `missing_`, which Missing writes and ErrorText reads.
  std::mutex mutex_;
  std::set<std::string> missing_;
};

}  // namespace

std::unique_ptr<WinAccountApi> NewSystemWinAccountApi() { return std::make_unique<SystemWinAccountApi>(); }

}  // namespace q9::platform
