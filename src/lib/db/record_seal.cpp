/*
 * Reduces a user record to a SHA-256 digest and compares such digests. RecordSeal feeds the fields
 * one by one into Digest, which remembers a failed step, so that only Finish has to report it, as
 * an empty string that SameSeal rejects.
 */
#include "db/record_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace q9::db {

namespace {

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Field(std::string_view bytes) {
    std::array<unsigned char, 8> size{};
    uint64_t n = bytes.size();
    // Writes the length lowest byte first on every machine. With it, the fields "ab", "c" and "a",
    // "bc" give different input.
    for (unsigned char& b : size) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), size.data(), size.size()) == 1 &&
          EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  void Field(int64_t value) { Field(std::to_string(value)); }
  // Empty when the digest could not be made: such a seal never matches a row.
  std::string Finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1) return {};
    return {reinterpret_cast<const char*>(out.data()), size};
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
  bool ok_ = false;
};

}  // namespace

std::string RecordSeal(const user::context::UserCtx& u) {
  // The order and choice of fields are part of the seal: changing either makes seals kept earlier
  // stop matching.
  Digest d;
  d.Field(u.UserID);
  d.Field(u.Username);
  d.Field(u.DisplayName);
  d.Field(u.HashType);
  d.Field(u.HashMeta);
  d.Field(u.SrpVerifier.view());
  d.Field(u.SrpSalt);
  d.Field(u.UserStatus);
  d.Field(u.UID);
  d.Field(u.GID);
  d.Field(u.TOTPKey.view());
  d.Field(u.Privilege);
  d.Field(u.Version);
  return d.Finish();
}

bool SameSeal(const std::string& a, const std::string& b) {
  // The empty check keeps two failed digests from counting as equal.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace q9::db
