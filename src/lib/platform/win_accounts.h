// The local account database and terminal sessions as Windows offers them (netapi32 and
// wtsapi32), reduced to the calls, levels, flags and status codes the account logic uses.
//
// Every call is local: the server-name argument is always null and the terminal-server handle
// the current server, so neither appears here. Texts are UTF-16 (the W functions), session user
// names too. Buffers the system
// allocates are represented by a handle and must be given back with NetApiBufferFree or
// WTSFreeMemory on every path, exactly as with the real libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/builtin_groups.h"

namespace q9::platform {

// NET_API_STATUS values and Win32 error codes the logic tells apart.
inline constexpr uint32_t kNerrSuccess = 0;
inline constexpr uint32_t kNerrUserNotFound = 2221;
inline constexpr uint32_t kNerrUserExists = 2224;
inline constexpr uint32_t kErrorMemberNotInAlias = 1377;
inline constexpr uint32_t kErrorMemberInAlias = 1378;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorAccessDenied = 5;

// Account flags (USER_INFO_1.usri1_flags, USER_INFO_1008.usri1008_flags).
inline constexpr uint32_t kUfScript = 0x1;
inline constexpr uint32_t kUfAccountDisable = 0x2;
inline constexpr uint32_t kUfPasswdCantChange = 0x40;
inline constexpr uint32_t kUfNormalAccount = 0x200;
inline constexpr uint32_t kUfDontExpirePasswd = 0x10000;

inline constexpr uint32_t kUserPrivUser = 1;                 // USER_PRIV_USER
inline constexpr uint32_t kFilterNormalAccount = 2;          // FILTER_NORMAL_ACCOUNT
inline constexpr uint32_t kMaxPreferredLength = 0xFFFFFFFF;  // MAX_PREFERRED_LENGTH
inline constexpr uint32_t kLgIncludeIndirect = 1;            // LG_INCLUDE_INDIRECT
inline constexpr uint32_t kWtsUserName = 5;                  // WTS_INFO_CLASS WTSUserName
inline constexpr uint32_t kComputerNamePhysicalNetBios = 4;  // ComputerNamePhysicalNetBIOS

// A buffer allocated by the system; 0 is the null pointer.
using SysBuffer = uint64_t;

// USER_INFO_0
struct UserInfo0 {
  std::u16string name;
};

// USER_INFO_1
struct UserInfo1 {
  std::u16string name;
  std::u16string password;
  uint32_t password_age = 0;
  uint32_t priv = 0;
  std::u16string home_dir;
  std::u16string comment;
  uint32_t flags = 0;
  std::u16string script_path;
};

// USER_INFO_10
struct UserInfo10 {
  std::u16string name;
  std::u16string comment;
  std::u16string usr_comment;
  std::u16string full_name;
};

// USER_INFO_1008
struct UserInfo1008 {
  uint32_t flags = 0;
};

// USER_INFO_1011
struct UserInfo1011 {
  std::u16string full_name;
};

// LOCALGROUP_USERS_INFO_0
struct LocalGroupUsersInfo0 {
  std::u16string name;
};

// LOCALGROUP_MEMBERS_INFO_3
struct LocalGroupMembersInfo3 {
  std::u16string domain_and_name;
};

// WTS_SESSION_INFOW
struct WtsSessionInfoW {
  uint32_t session_id = 0;
  std::u16string station_name;
  int state = 0;
};

// Result of a call that returns BOOL and reports its failure through GetLastError.
struct WinBool {
  bool ok = false;
  uint32_t last_error = 0;
};

class WinAccountApi {
 public:
  virtual ~WinAccountApi() = default;

  // netapi32. Level-specific buffers come back as copies; `*buf` is the handle to free.
  virtual uint32_t NetUserEnum(uint32_t level, uint32_t filter, uint32_t prefmaxlen, SysBuffer* buf,
                               std::vector<UserInfo1>* entries, uint32_t* entries_read, uint32_t* total_entries) = 0;
  virtual uint32_t NetUserAdd(uint32_t level, const UserInfo1& info, uint32_t* parm_err) = 0;
  virtual uint32_t NetUserDel(const std::u16string& username) = 0;
  // Levels 1 and 10; the entry of the asked level is filled.
  virtual uint32_t NetUserGetInfo(const std::u16string& username, uint32_t level, SysBuffer* buf, UserInfo1* info1,
                                  UserInfo10* info10) = 0;
  virtual uint32_t NetUserSetInfo0(const std::u16string& username, const UserInfo0& info, uint32_t* parm_err) = 0;
  virtual uint32_t NetUserSetInfo1008(const std::u16string& username, const UserInfo1008& info, uint32_t* parm_err) = 0;
  virtual uint32_t NetUserSetInfo1011(const std::u16string& username, const UserInfo1011& info, uint32_t* parm_err) = 0;
  virtual uint32_t NetUserGetLocalGroups(const std::u16string& username, uint32_t level, uint32_t flags,
                                         uint32_t prefmaxlen, SysBuffer* buf, std::vector<LocalGroupUsersInfo0>* groups,
                                         uint32_t* entries_read, uint32_t* total_entries) = 0;
  virtual uint32_t NetLocalGroupAddMembers(const std::u16string& group, uint32_t level,
                                           const std::vector<LocalGroupMembersInfo3>& members) = 0;
  virtual uint32_t NetLocalGroupDelMembers(const std::u16string& group, uint32_t level,
                                           const std::vector<LocalGroupMembersInfo3>& members) = 0;
  virtual uint32_t NetApiBufferFree(SysBuffer buf) = 0;

  // wtsapi32, UTF-16 variants.
  virtual WinBool WTSEnumerateSessionsW(uint32_t reserved, uint32_t version, SysBuffer* buf,
                                        std::vector<WtsSessionInfoW>* sessions) = 0;
  // `*text` is the returned UTF-16 text including its terminating zero; `*bytes_returned` its size
  // in bytes, as the system counts it.
  virtual WinBool WTSQuerySessionInformationW(uint32_t session_id, uint32_t info_class, SysBuffer* buf,
                                              std::u16string* text, uint32_t* bytes_returned) = 0;
  virtual WinBool WTSLogoffSession(uint32_t session_id, bool wait) = 0;
  virtual void WTSFreeMemory(SysBuffer buf) = 0;

  // kernel32. `*size` is the buffer's capacity in UTF-16 units on entry; on success the length
  // written (without terminator), on ERROR_MORE_DATA the size needed.
  virtual WinBool GetComputerNameExW(uint32_t name_type, char16_t* buffer, uint32_t* size) = 0;

  // The system's wording of a Win32 error code (what FormatMessage gives).
  virtual std::string ErrorText(uint32_t code) = 0;

  // advapi32. The local name of a built-in group (LookupAccountSidW of its well-known SID).
  virtual Result<std::string> BuiltinGroupName(WellKnownGroup group) = 0;
  // The local name of the built-in administrator account (relative identifier 500 of the
  // machine's account domain, LookupAccountSidW), whatever it was renamed to.
  virtual Result<std::string> BuiltinAdministratorName() = 0;
};

// The binding over the system's libraries (Windows build only). netapi32 and wtsapi32 are loaded
// on first use; a function the system lacks answers ERROR_CALL_NOT_IMPLEMENTED (FALSE with that
// last error for the BOOL calls) and hands back no buffer; ErrorText of that code names the
// function.
std::unique_ptr<WinAccountApi> NewSystemWinAccountApi();

}  // namespace q9::platform
