// The local account database as the files under a root folder hold it: etc/passwd, etc/group,
// etc/shadow and the user-id range of etc/login.defs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace q9::user::linux_accounts {

struct PasswdEntry {
  std::string name;
  std::string password;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string gecos;
  std::string home;
  std::string shell;
};

struct GroupEntry {
  std::string name;
  int64_t gid = -1;
  std::vector<std::string> members;
};

struct ShadowEntry {
  std::string name;
  std::string password;
  std::optional<int64_t> expire;  // days since 1970-01-01; absent when the field is empty
};

struct LoginDefs {
  int64_t uid_min = 1000;
  int64_t uid_max = 60000;
  std::string encrypt_method;  // empty when not set
};

// Whether `entry` is a person's account: a user id within UID_MIN..UID_MAX, never root's 0.
// Every other account (root and the system's service accounts) is the system's own: the agent
// never lists, looks up, changes, renames or signs it out.
bool IsPeopleAccount(const PasswdEntry& entry, const LoginDefs& defs);

// Parsers skip comments, blank, malformed and NIS ("+", "-") lines.
std::vector<PasswdEntry> ParsePasswd(std::string_view text);
std::vector<GroupEntry> ParseGroup(std::string_view text);
std::vector<ShadowEntry> ParseShadow(std::string_view text);
LoginDefs ParseLoginDefs(std::string_view text);

// The full-name part of a GECOS field (up to the first comma).
std::string GecosFullName(std::string_view gecos);
// `gecos` with its full-name part replaced by `full_name`; the other parts are kept.
std::string GecosWithFullName(std::string_view gecos, std::string_view full_name);

// Reads <root>/etc/<name>.
Result<std::string> ReadEtcFile(const std::string& root, std::string_view name);

}  // namespace q9::user::linux_accounts
