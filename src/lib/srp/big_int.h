// A non-negative big integer over OpenSSL's BIGNUM, with value semantics.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace q9::srp {

class BigInt {
 public:
  BigInt();  // zero
  explicit BigInt(uint64_t value);
  BigInt(const BigInt& other);
  BigInt& operator=(const BigInt& other);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;
  ~BigInt() = default;

  // An unsigned big-endian byte string; leading zero bytes do not change the value.
  static BigInt FromBytes(std::string_view big_endian);
  // Takes ownership of `bn`.
  static BigInt Adopt(BIGNUM* bn);

  // The shortest unsigned big-endian form: no leading zero bytes, empty for zero.
  [[nodiscard]] std::string Bytes() const;
  // Bytes() for a value that is a secret.
  [[nodiscard]] SecretString SecretBytes() const;
  // Upper-case hexadecimal digits of whole bytes (so perhaps one leading "0"); "0" for zero.
  [[nodiscard]] std::string Hex() const;
  [[nodiscard]] bool IsZero() const;
  [[nodiscard]] int Bits() const;

  [[nodiscard]] const BIGNUM* get() const { return bn_.get(); }
  [[nodiscard]] BIGNUM* get() { return bn_.get(); }

  friend bool operator==(const BigInt& a, const BigInt& b) { return BN_cmp(a.get(), b.get()) == 0; }

 private:
  struct Free {
    void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
  };
  std::unique_ptr<BIGNUM, Free> bn_;
};

}  // namespace q9::srp
