// A user as the development server hands it out, whose verifier belongs to a known password.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "signin/srp_client.h"

namespace q9::testing {

inline const std::string kPassword = "correct horse battery staple";

// The server's record of `username` with status `status`, its verifier made from kPassword.
inline nlohmann::ordered_json Record(const std::string& username, const std::string& status) {
  const std::string salt_hex = "0a1b2c3d4e5f";
  std::string id = "u-" + username;
  auto salt = signin::HexToBytes(salt_hex);
  auto x = signin::DeriveX("srp-sha256", "", *salt, id, kPassword);
  auto verifier = signin::VerifierHex(*x);
  return {{"id", id},
          {"username", username},
          {"displayName", username},
          {"hashType", "srp-sha256"},
          {"hashMeta", ""},
          {"srpVerifier", *verifier},
          {"srpSalt", salt_hex},
          {"userStatus", status},
          {"uid", 0},
          {"gid", 0},
          {"totpKey", ""},
          {"privilege", "general"},
          {"version", 1}};
}

}  // namespace q9::testing
