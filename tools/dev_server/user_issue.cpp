/*
 * Prepares user records for the server by replacing two input-only members with what they stand
 * for: "password" becomes a verifier with its salt and hash details, and "totp": true becomes a
 * new key. IssueUsers works on a copy of each record, and one with neither member passes through
 * unchanged. The first bad record ends the run with an error naming its username, and no partial
 * list is returned.
 */
#include "user_issue.h"

#include "base/secret.h"
#include "signin/totp.h"

namespace q9::tools {

namespace {

std::string TextOf(const nlohmann::ordered_json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Error IssuePassword(nlohmann::ordered_json& record, signin::Method default_method) {
  auto field = record.find("password");
  if (field == record.end()) return {};
  if (!field->is_string()) return Error::New("\"password\" is not a string");
  std::string password = field->get<std::string>();
  // The text is copied out first because erasing invalidates `field`; the issued record must not
  // carry the password.
  record.erase("password");
  std::string named = TextOf(record, "hashType");
  Result<signin::Method> method = named.empty() ? Result<signin::Method>(default_method) : signin::ParseMethod(named);
  if (!method.ok()) {
    WipeString(password);
    return method.error();
  }
  Result<signin::IssuedVerifier> issued = signin::IssueVerifier(*method, TextOf(record, "id"), password);
  // Wiped before the result is examined, so the failure path is covered too.
  WipeString(password);
  if (!issued.ok()) return issued.error();
  record["hashType"] = issued->hash_type;
  record["hashMeta"] = issued->hash_meta;
  record["srpVerifier"] = issued->verifier_hex;
  record["srpSalt"] = issued->salt_hex;
  return {};
}

Error IssueTotp(nlohmann::ordered_json& record, IssuedTotpKeys* totp_keys) {
  auto field = record.find("totp");
  if (field == record.end()) return {};
  if (!field->is_boolean()) return Error::New("\"totp\" is not a boolean");
  bool wanted = field->get<bool>();
  record.erase("totp");
  // A false flag is just removed; a "totpKey" already in the record stays.
  if (!wanted) return {};
  std::string key = TRY(signin::NewTotpKey());
  record["totpKey"] = key;
  if (totp_keys != nullptr) totp_keys->emplace_back(TextOf(record, "username"), key);
  return {};
}

}  // namespace

Result<nlohmann::ordered_json> IssueUsers(const nlohmann::ordered_json& users, signin::Method default_method,
                                          IssuedTotpKeys* totp_keys) {
  if (!users.is_array()) return Error::New("expected a JSON array of user records");
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& user : users) {
    if (!user.is_object()) return Error::New("a user record is not a JSON object");
    nlohmann::ordered_json record = user;
    if (Error err = IssuePassword(record, default_method)) {
      return Errorf("user '{}': {}", TextOf(user, "username"), err);
    }
    // Keys noted for earlier users remain in `totp_keys` when a later record fails.
    if (Error err = IssueTotp(record, totp_keys)) return Errorf("user '{}': {}", TextOf(user, "username"), err);
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace q9::tools
