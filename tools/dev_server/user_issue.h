// The development server's users with passwords: a "--users" record (or a provisioned user) may
// give its password in clear text instead of a verifier, and ask for a one-time-password key.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "signin/password_method.h"

namespace q9::tools {

// The one-time-password keys handed out, as (username, Base32 key), for the operator to enrol.
using IssuedTotpKeys = std::vector<std::pair<std::string, std::string>>;

// Returns `users` with every record that has a "password" completed: "hashType" (the record's own
// when given, else `default_method`), "hashMeta", "srpSalt" and "srpVerifier" made for a fresh
// salt; and every record with "totp": true given a new "totpKey". Both request fields are
// removed. Records without them are kept as they are. Fails on a record that is not an object,
// a "password" that is not a string, a "totp" that is not a boolean, or an unknown "hashType".
Result<nlohmann::ordered_json> IssueUsers(const nlohmann::ordered_json& users, signin::Method default_method,
                                          IssuedTotpKeys* totp_keys = nullptr);

}  // namespace q9::tools
