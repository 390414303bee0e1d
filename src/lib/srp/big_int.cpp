/*
 * Wraps an OpenSSL BIGNUM as a C++ value that owns its number, copies it deeply and converts it to
 * and from big-endian bytes. Failed allocations of a number surface as std::bad_alloc.
 */
#include "srp/big_int.h"

#include <openssl/crypto.h>

#include <new>

namespace q9::srp {

namespace {
BIGNUM* newOrAbort() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}
}  // namespace

BigInt::BigInt() : bn_(newOrAbort()) {}

BigInt::BigInt(uint64_t value) : BigInt() { BN_set_word(bn_.get(), value); }

BigInt::BigInt(const BigInt& other) : bn_(BN_dup(other.get())) {
  if (!bn_) throw std::bad_alloc();
}

BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other) {
    // BN_copy needs an existing destination, and bn_ can be null, for instance after
    // Adopt(nullptr).
    if (!bn_) bn_.reset(newOrAbort());
    if (BN_copy(bn_.get(), other.get()) == nullptr) throw std::bad_alloc();
  }
  return *this;
}

BigInt BigInt::FromBytes(std::string_view big_endian) {
  BigInt out;
  BN_bin2bn(reinterpret_cast<const unsigned char*>(big_endian.data()), static_cast<int>(big_endian.size()), out.get());
  return out;
}

// Takes ownership of `bn`, so the caller must not free it; reset releases the number the default
// constructor made.
BigInt BigInt::Adopt(BIGNUM* bn) {
  BigInt out;
  out.bn_.reset(bn);
  return out;
}

std::string BigInt::Bytes() const {
  std::string out(static_cast<size_t>(BN_num_bytes(get())), '\0');
  BN_bn2bin(get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

SecretString BigInt::SecretBytes() const {
  SecretString out;
  out.resize(static_cast<size_t>(BN_num_bytes(get())));
  BN_bn2bin(get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BigInt::Hex() const {
  char* text = BN_bn2hex(get());
  if (text == nullptr) throw std::bad_alloc();
  std::string out(text);
  // BN_bn2hex allocates with OpenSSL's allocator, so its text has to go back through OPENSSL_free.
  OPENSSL_free(text);
  return out;
}

bool BigInt::IsZero() const { return BN_is_zero(get()) == 1; }

int BigInt::Bits() const { return BN_num_bits(get()); }

}  // namespace q9::srp
