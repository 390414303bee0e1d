// The one record that describes a user of the identity service everywhere inside the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace q9::user::context {

// Account states of `UserCtx::UserStatus` that the agent acts on (compared exactly).
inline constexpr std::string_view kStatusActive = "Active";
inline constexpr std::string_view kStatusDisabled = "Disabled";
inline constexpr std::string_view kStatusPasswordExpired = "PasswordExpired";
inline constexpr std::string_view kStatusPasswordPending = "PasswordPending";
inline constexpr std::string_view kStatusStaged = "Staged";

// Privilege words: the server sends one, the account layer reports "administrator" or "general".
inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeGeneral = "general";
inline constexpr std::string_view kPrivilegeSudo = "sudo";
inline constexpr std::string_view kPrivilegeLocalAdmin = "local_admin";

// A plain value, copied freely. It holds the SRP verifier and the one-time-password key, so a
// whole record is never written to a log line, and those two are wiped wherever a copy is freed.
struct UserCtx {
  std::string UserID;        // the server's stable identifier; compared byte for byte
  std::string Username;      // sign-in name = local account name; compared with SameUsername
  std::string DisplayName;   // full name of the local account; may be empty
  std::string HashType;      // password-hash scheme, opaque, handed to the sign-in component
  std::string HashMeta;      // parameters of that scheme, opaque
  SecretString SrpVerifier;  // SRP-6a verifier v, hexadecimal
  std::string SrpSalt;       // SRP salt, hexadecimal
  std::string UserStatus;    // "Active", "Disabled", "PasswordExpired", ... (any text is carried)
  int64_t UID = 0;
  int64_t GID = 0;
  SecretString TOTPKey;   // secret, never logged
  std::string Privilege;  // "administrator", "general", "sudo", "local_admin", ...
  int64_t Version = 0;    // the server's version of this record

  // True unless the status is exactly "Disabled": the enabled state that applying the record
  // gives the local account.
  [[nodiscard]] bool IsEnabled() const { return UserStatus != kStatusDisabled; }

  bool operator==(const UserCtx&) const = default;
};

}  // namespace q9::user::context
