/*
 * Turns a password into the SRP exponent x and issues salts and verifiers for new records. Both
 * uses pass one gate: CheckRecord maps the method name, tests it against the caller's set and
 * validates the parameters before DeriveX hashes anything. IssueVerifier sends the very text it is
 * about to return through that path, so an issued record has met the same parameter bounds that a
 * reader applies.
 */
#include "signin/password_method.h"

#ifndef Q9_SIGNIN_NO_ARGON2
#include <argon2.h>
#endif
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "signin/srp_client.h"

namespace q9::signin {

namespace {

Result<std::string> SrpSha256X(std::string_view salt, std::string_view user_id, std::string_view password) {
  SecretString identity;
  // The exact length is reserved so that the appends need not regrow the buffer holding the
  // password: id "u1" and password "abc" take 2 + 1 + 3 = 6 bytes.
  identity.reserve(user_id.size() + 1 + password.size());
  identity.append(user_id);
  identity.push_back(':');
  identity.append(password);
  std::string inner = Sha256(identity.view());
  SecretString outer;
  outer.reserve(salt.size() + inner.size());
  outer.append(salt);
  outer.append(inner);
  WipeString(inner);
  return Sha256(outer.view());
}

// Unlike in SrpSha256X, the user id is no input here: x depends on the password, the salt and the
// parameters.
Result<std::string> Argon2idX(const Argon2Params& params, std::string_view salt, std::string_view password) {
  if (salt.size() < kArgon2SaltMin) return Errorf("argon2id needs a salt of at least {} bytes", kArgon2SaltMin);
#ifdef Q9_SIGNIN_NO_ARGON2
  (void)params;
  (void)password;
  return Error::New("argon2id is not available in this build");
#else
  std::string tag(kArgon2TagSize, '\0');
  // The password is only read; libargon2 takes a non-const pointer but leaves it untouched
  // because ARGON2_FLAG_CLEAR_PASSWORD is not set.
  SecretString pwd(password);
  // Zero-initialised, so the secret and the associated data stay null with length 0; a value in
  // either would change the tag.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(tag.data());
  ctx.outlen = static_cast<uint32_t>(tag.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  std::string salt_copy(salt);
  ctx.salt = reinterpret_cast<uint8_t*>(salt_copy.data());
  ctx.saltlen = static_cast<uint32_t>(salt_copy.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  // The lane count is an input of the hash and changes x, whereas the thread count below affects
  // only how it is computed.
  ctx.lanes = params.lanes;
  ctx.threads = 1;  // lanes one after another: no threads in the host process
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_FLAG_CLEAR_SECRET;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    WipeString(tag);
    return Errorf("argon2id failed: {}", argon2_error_message(rc));
  }
  return tag;
#endif
}

// A decimal field of hash_meta: digits only, no leading zero, fits 32 bits.
Result<uint32_t> ParseField(std::string_view text) {
  // UINT32_MAX, 4294967295, has ten digits. The length limit keeps the sum below at 9999999999 or
  // less, which uint64_t holds. A single "0" passes here and is left to CheckBound.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return Errorf("{}: '{}' is not a plain decimal number", ErrBadHashMeta, text);
  }
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Errorf("{}: '{}' is not a plain decimal number", ErrBadHashMeta, text);
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return Errorf("{}: {} is too large", ErrBadHashMeta, text);
  return static_cast<uint32_t>(value);
}

Error CheckBound(std::string_view what, uint32_t value, uint32_t low, uint32_t high) {
  if (value < low || value > high) {
    return Errorf("{}: {} {} is out of bounds ({} to {})", ErrBadHashMeta, what, value, low, high);
  }
  return {};
}

}  // namespace

Result<Method> ParseMethod(std::string_view hash_type, MethodSet allowed) {
  Method method;
  if (hash_type == kSrpSha256Name) {
    method = Method::kSrpSha256;
  } else if (hash_type == kArgon2idName) {
    method = Method::kArgon2id;
  } else {
    return Errorf("{} '{}'", ErrUnknownMethod, hash_type);
  }
  // Methods are single bits: with allowed = 1, argon2id (2) gives 1 & 2 = 0 and is refused.
  if ((allowed & static_cast<MethodSet>(method)) == 0) return Errorf("{} '{}'", ErrMethodRefused, hash_type);
  return method;
}

Result<Method> CheckRecord(std::string_view hash_type, std::string_view hash_meta, MethodSet allowed) {
  Method method = TRY(ParseMethod(hash_type, allowed));
  if (method == Method::kArgon2id) {
    // Run only for its checks; DeriveX parses the text again when it needs the values.
    TRY(ParseArgon2Meta(hash_meta));
  } else if (!hash_meta.empty()) {
    return Errorf("{}: srp-sha256 takes no parameters", ErrBadHashMeta);
  }
  return method;
}

std::string_view MethodName(Method method) {
  return method == Method::kArgon2id ? kArgon2idName : kSrpSha256Name;
}

Result<Argon2Params> ParseArgon2Meta(std::string_view hash_meta) {
  Argon2Params params;
  bool seen_m = false, seen_t = false, seen_p = false;
  std::string_view rest = hash_meta;
  for (;;) {
    size_t comma = rest.find(',');
    // With no comma left, the count is npos and takes the whole rest. An empty text or a trailing
    // comma yields an empty item, which fails for want of '='.
    std::string_view item = rest.substr(0, comma);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Errorf("{}: '{}' is not name=value", ErrBadHashMeta, item);
    std::string_view name = item.substr(0, eq);
    uint32_t value = TRY(ParseField(item.substr(eq + 1)));
    bool* seen = nullptr;
    uint32_t* target = nullptr;
    if (name == "m") {
      seen = &seen_m, target = &params.memory_kib;
    } else if (name == "t") {
      seen = &seen_t, target = &params.passes;
    } else if (name == "p") {
      seen = &seen_p, target = &params.lanes;
    } else {
      return Errorf("{}: unknown field '{}'", ErrBadHashMeta, name);
    }
    if (*seen) return Errorf("{}: field '{}' given twice", ErrBadHashMeta, name);
    *seen = true;
    *target = value;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!seen_m || !seen_t || !seen_p) {
    return Errorf("{}: '{}' lacks field {}", ErrBadHashMeta, hash_meta, !seen_m ? "m" : !seen_t ? "t" : "p");
  }
  // Bounds, inclusive at both ends, come after the missing-field check, so an absent field is
  // reported as absent and not as a 0 out of bounds.
  TRY(CheckBound("memory (KiB)", params.memory_kib, kArgon2Min.memory_kib, kArgon2Max.memory_kib));
  TRY(CheckBound("passes", params.passes, kArgon2Min.passes, kArgon2Max.passes));
  TRY(CheckBound("lanes", params.lanes, kArgon2Min.lanes, kArgon2Max.lanes));
  return params;
}

std::string FormatArgon2Meta(const Argon2Params& params) {
  return fmt::format("m={},t={},p={}", params.memory_kib, params.passes, params.lanes);
}

Result<std::string> DeriveX(std::string_view hash_type, std::string_view hash_meta, std::string_view salt,
                            std::string_view user_id, std::string_view password, MethodSet allowed) {
  // Repeated even if the caller already ran CheckRecord, so no hashing starts on a refused method
  // or unchecked parameters.
  Method method = TRY(CheckRecord(hash_type, hash_meta, allowed));
  if (method == Method::kArgon2id) return Argon2idX(TRY(ParseArgon2Meta(hash_meta)), salt, password);
  return SrpSha256X(salt, user_id, password);
}

Result<IssuedVerifier> IssueVerifier(Method method, std::string_view user_id, std::string_view password,
                                     const Argon2Params& params) {
  std::array<unsigned char, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Error::New("random source failed");
  // A random first byte of 0x05 becomes 0x85. A leading zero byte would be dropped from the
  // shortest form, leaving the client 15 bytes and a different x.
  salt[0] |= 0x80;  // the agent hands the salt over in its shortest form: keep every byte
  std::string salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  IssuedVerifier out;
  out.hash_type = std::string(MethodName(method));
  out.hash_meta = method == Method::kArgon2id ? FormatArgon2Meta(params) : std::string();
  if (method == Method::kArgon2id) TRY(ParseArgon2Meta(out.hash_meta));  // the same bounds as a reader's
  out.salt_hex = BytesToHex(salt_bytes);
  std::string x = TRY(DeriveX(out.hash_type, out.hash_meta, salt_bytes, user_id, password, kLoginMethods));
  // Held as a Result so that x is wiped before a failure is passed on; TRY on this line would
  // return first.
  Result<std::string> verifier = VerifierHex(x);
  WipeString(x);
  out.verifier_hex = TRY(std::move(verifier));
  return out;
}

}  // namespace q9::signin
