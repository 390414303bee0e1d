// The password methods: how a user's password becomes the SRP exponent x, named by the record's
// "hash_type" and parameterised by its "hash_meta". One definition serves every side: the
// development server and the provisioning tool that issue verifiers, the sign-in client, the PAM
// module and the tests.
//
//   "srp-sha256"  x = SHA-256(salt ‖ SHA-256(user_id ‖ ":" ‖ password)), the RFC 5054 form with
//                 I = the user identifier; "hash_meta" is empty.
//   "argon2id"    x = Argon2id (version 1.3, RFC 9106) of the password with the salt, the
//                 parameters of "hash_meta", no secret and no associated data, 32 bytes long;
//                 the salt is at least 8 bytes. "hash_meta" is "m=<KiB>,t=<passes>,p=<lanes>".
//
// The salt is always the bytes the agent hands over ("s_base64"): the shortest big-endian form of
// the stored salt, so an issuer draws salts whose first byte is not zero.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace q9::signin {

enum class Method : unsigned { kSrpSha256 = 1U << 0, kArgon2id = 1U << 1 };

// A set of methods a caller accepts.
using MethodSet = unsigned;
inline constexpr MethodSet kLoginMethods =
    static_cast<MethodSet>(Method::kSrpSha256) | static_cast<MethodSet>(Method::kArgon2id);

// The "hash_type" names no method this library knows (also when it is empty).
inline const Sentinel ErrUnknownMethod{"unknown password method"};
// The method is known but the caller does not accept it.
inline const Sentinel ErrMethodRefused{"password method not accepted"};
// "hash_meta" does not fit the method: malformed, unknown, duplicate or missing fields, or
// parameters out of bounds.
inline const Sentinel ErrBadHashMeta{"invalid hash_meta"};

inline constexpr std::string_view kSrpSha256Name = "srp-sha256";
inline constexpr std::string_view kArgon2idName = "argon2id";

// Argon2id's cost: memory in KiB, passes over it, lanes (computed one after another here: the
// library starts no threads).
struct Argon2Params {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
  bool operator==(const Argon2Params&) const = default;
};

// The bounds a record's parameters must keep. The upper ones stop a hostile record from taking
// the machine's memory or time at the sign-in prompt; the lower ones refuse a record weakened
// below a useful cost.
inline constexpr Argon2Params kArgon2Min{8192, 1, 1};         // 8 MiB
inline constexpr Argon2Params kArgon2Max{1048576, 10, 16};    // 1 GiB
// What issuers use: 64 MiB, 2 passes, 1 lane (about 0.3 s of one core).
inline constexpr Argon2Params kArgon2Default{65536, 2, 1};
inline constexpr size_t kArgon2SaltMin = 8;
inline constexpr size_t kArgon2TagSize = 32;

// The method named `hash_type`, when it is known and in `allowed`.
Result<Method> ParseMethod(std::string_view hash_type, MethodSet allowed = kLoginMethods);
std::string_view MethodName(Method method);

// The method of a record after checking both fields, without deriving anything: what a sign-in
// does before it spends any work on the record.
Result<Method> CheckRecord(std::string_view hash_type, std::string_view hash_meta, MethodSet allowed = kLoginMethods);

// "m=<KiB>,t=<passes>,p=<lanes>": each field exactly once, in any order, decimal digits without
// sign, spaces or leading zeros, within the bounds above.
Result<Argon2Params> ParseArgon2Meta(std::string_view hash_meta);
std::string FormatArgon2Meta(const Argon2Params& params);

// The method's x for `password` (a big-endian number). `allowed` limits the methods taken.
// The returned bytes are secret: the caller wipes them after use (WipeString).
Result<std::string> DeriveX(std::string_view hash_type, std::string_view hash_meta, std::string_view salt,
                            std::string_view user_id, std::string_view password, MethodSet allowed = kLoginMethods);

// What an issuer stores for a user of `method`: a fresh salt (hexadecimal, first byte not zero),
// "hash_meta" (`params` for argon2id, empty for srp-sha256) and the verifier g^x mod N
// (hexadecimal).
struct IssuedVerifier {
  std::string hash_type;
  std::string hash_meta;
  std::string salt_hex;
  std::string verifier_hex;
};
Result<IssuedVerifier> IssueVerifier(Method method, std::string_view user_id, std::string_view password,
                                     const Argon2Params& params = kArgon2Default);

}  // namespace q9::signin
