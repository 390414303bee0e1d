// Access lists of files and account security identifiers, in the shape of the Windows calls
// (GetNamedSecurityInfo, SetEntriesInAcl, SetNamedSecurityInfo, LookupAccountName): the values
// below are the Windows ones, and each platform maps them onto what it has.
//
// On Linux an access list is the file's POSIX ACL, a trustee name is a user (or group) name, and
// a security identifier is the Unix id in the S-1-22 form ("S-1-22-1-<uid>").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

// Access rights (ACCESS_MASK).
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericAll = 0x10000000;

// ACCESS_MODE.
inline constexpr uint32_t kGrantAccess = 1;
inline constexpr uint32_t kSetAccess = 2;
inline constexpr uint32_t kDenyAccess = 3;
inline constexpr uint32_t kRevokeAccess = 4;

// Inheritance flags.
inline constexpr uint32_t kNoInheritance = 0;
inline constexpr uint32_t kSubContainersAndObjectsInherit = 3;

// MULTIPLE_TRUSTEE_OPERATION, TRUSTEE_FORM, TRUSTEE_TYPE.
inline constexpr uint32_t kNoMultipleTrustee = 0;
inline constexpr uint32_t kTrusteeIsSid = 0;
inline constexpr uint32_t kTrusteeIsName = 1;
inline constexpr uint32_t kTrusteeIsUnknown = 0;
inline constexpr uint32_t kTrusteeIsUser = 1;
inline constexpr uint32_t kTrusteeIsGroup = 2;

// SE_OBJECT_TYPE and SECURITY_INFORMATION.
inline constexpr uint32_t kSeFileObject = 1;
inline constexpr uint32_t kDaclSecurityInformation = 0x4;
inline constexpr uint32_t kProtectedDaclSecurityInformation = 0x80000000;
inline constexpr uint32_t kUnprotectedDaclSecurityInformation = 0x20000000;

// ERROR_OBJECT_NOT_FOUND (4312): a security descriptor without a discretionary access list.
inline const Sentinel ErrObjectNotFound{"The object identifier does not represent a valid object."};
// ERROR_NONE_MAPPED (1332): no account of that name.
inline const Sentinel ErrNoneMapped{"No mapping between account names and security IDs was done."};

// TRUSTEE.
struct AccessTrustee {
  uint32_t MultipleTrusteeOperation = kNoMultipleTrustee;
  uint32_t TrusteeForm = kTrusteeIsName;
  uint32_t TrusteeType = kTrusteeIsUnknown;
  std::string Name;  // an account name (TrusteeForm kTrusteeIsName) or a SID text (kTrusteeIsSid)
};

// EXPLICIT_ACCESS.
struct ExplicitAccess {
  uint32_t AccessPermissions = 0;
  uint32_t AccessMode = kGrantAccess;
  uint32_t Inheritance = kNoInheritance;
  AccessTrustee Trustee;
};

// A discretionary access list in the platform's own text form, opaque above the seam.
struct AccessList {
  std::string text;
  bool operator==(const AccessList&) const = default;
};

// GetNamedSecurityInfo(path, kSeFileObject, kDaclSecurityInformation) and
// GetSecurityDescriptorDacl: the file's list, or none when the descriptor has none.
Result<std::optional<AccessList>> GetFileDacl(const std::string& path);

// SetEntriesInAcl: `old` (or no list) with `entries` merged in. Granting adds rights to an
// existing entry of the same trustee; setting replaces them; revoking removes the entry.
Result<AccessList> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const std::optional<AccessList>& old);

// SetNamedSecurityInfo(path, kSeFileObject, security_information, owner, group, list, system
// list) with owner, group and system list left unchanged.
Error SetFileDacl(const std::string& path, uint32_t security_information, const AccessList& list);

// LookupAccountName on the local machine: the account's security identifier as text.
Result<std::string> LookupAccountSid(const std::string& account);

// The security identifier of the local user account `user` of this machine, as text. On Windows
// the name is qualified with the computer's name and only a user account answers: a domain
// account, a group or an alias that happens to have the bare name is refused. A trustee named with
// kTrusteeIsUser is looked up this way too.
Result<std::string> LookupLocalUserSid(const std::string& user);

// The account database that trustee names resolve against. On Linux "/" (the default) asks the
// system (NSS); another folder is read from its etc/passwd and etc/group instead, which is how a
// throw-away copy of the accounts is used. Windows has one database and ignores it.
void SetAccountDatabaseRoot(std::string root);

}  // namespace q9::platform
