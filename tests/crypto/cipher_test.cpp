/*
 * Exercises Encrypt and Decrypt as a pair: text sealed under a key must open again under that key,
 * and failures come back as a Result carrying an exact message instead of an exception. The tests
 * fix the size of sealed data, its byte layout, the accepted key lengths and the refusal of
 * altered, cut or wrongly keyed input. Key builds a key of a chosen length and Hex turns written
 * digits into raw bytes for the fixed vectors.
 */
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <string>

namespace q9::crypto {
namespace {

// Consumes two digits per step, so "0388" gives the bytes 0x03 and 0x88. The bound i + 1 < size
// drops an unpaired last digit, and std::stoi throws if a pair does not start with a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Key(size_t n) { return std::string(n, '\x5a'); }

TEST(Cipher, RoundTripsForEveryKeyLength) {
  for (size_t key_size : {16, 24, 32}) {
    for (size_t n : {0, 1, 15, 16, 17, 1000, 65536}) {
      std::string plain(n, 'p');
      // Multiplying by 7 and keeping the low byte makes the longer texts run through every byte
      // value, zero included; i = 37 gives 259, stored as 3.
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
      Result<std::string> sealed = Encrypt(plain, Key(key_size));
      ASSERT_TRUE(sealed.ok()) << sealed.error().message();
      // The 28 extra bytes are a 12-byte nonce and a 16-byte tag; the ciphertext is as long as the
      // plaintext, with no padding.
      EXPECT_EQ(sealed->size(), n + 28);
      Result<std::string> opened = Decrypt(*sealed, Key(key_size));
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(Cipher, OtherKeyLengthsAreRefused) {
  for (size_t key_size : {0, 1, 15, 17, 23, 25, 31, 33, 64}) {
    Result<std::string> sealed = Encrypt("x", Key(key_size));
    ASSERT_FALSE(sealed.ok());
    EXPECT_EQ(sealed.error().message(), "Failed to new cipher (invalid key size " + std::to_string(key_size) + ")");
    // Forty bytes exceed the 28-byte minimum, so the refusal must come from the key length and not
    // from short input.
    Result<std::string> opened = Decrypt(std::string(40, 'x'), Key(key_size));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), sealed.error().message());
  }
}

TEST(Cipher, EmptyPlaintextSealsTo28Bytes) {
  Result<std::string> sealed = Encrypt("", Key(16));
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 28u);
  Result<std::string> opened = Decrypt(*sealed, Key(16));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");
}

TEST(Cipher, EveryEncryptionHasAFreshNonce) {
  Result<std::string> a = Encrypt("same text", Key(32));
  Result<std::string> b = Encrypt("same text", Key(32));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
}

// The layout is nonce || ciphertext || tag: a sealed text built from the published GCM test case
// (AES-128, zero key, zero 96-bit nonce, 16 zero bytes) opens.
TEST(Cipher, OpensTheLayoutOfAKnownVector) {
  std::string sealed =
      std::string(12, '\0') + Hex("0388dace60b6a392f328c2b971b2fe78") + Hex("ab6e47d42cec13bdf53a67b21257bddf");
  Result<std::string> opened = Decrypt(sealed, std::string(16, '\0'));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, std::string(16, '\0'));

  // With no plaintext nothing stands between nonce and tag, so the input is exactly 28 bytes.
  std::string empty_seal = std::string(12, '\0') + Hex("58e2fccefa7e3061367f1d57a4e7455a");
  Result<std::string> empty = Decrypt(empty_seal, std::string(16, '\0'));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST(Cipher, AnyFlippedBitIsDetected) {
  Result<std::string> sealed = Encrypt("tamper with me", Key(16));
  ASSERT_TRUE(sealed.ok());
  // The 14-character text seals to 42 bytes, so 336 bits are tried across nonce, ciphertext and
  // tag. Bit 100 is byte 12, mask 16: the first ciphertext byte.
  for (size_t bit = 0; bit < sealed->size() * 8; ++bit) {
    std::string damaged = *sealed;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    Result<std::string> opened = Decrypt(damaged, Key(16));
    ASSERT_FALSE(opened.ok()) << "bit " << bit;
    EXPECT_EQ(opened.error().message(), "Failed to decrypt (cipher: message authentication failed)");
  }
}

TEST(Cipher, ShortOrForeignDataIsADecryptionFailure) {
  Result<std::string> sealed = Encrypt("abc", Key(16));
  ASSERT_TRUE(sealed.ok());
  for (size_t n = 0; n < 28; ++n) {
    Result<std::string> opened = Decrypt(sealed->substr(0, n), Key(16));
    ASSERT_FALSE(opened.ok()) << n;
    EXPECT_EQ(opened.error().message().rfind("Failed to decrypt (", 0), 0u) << n;
  }
  // The cut leaves 30 of 31 bytes, still above the minimum, so this has to fail at authentication.
  Result<std::string> truncated = Decrypt(sealed->substr(0, sealed->size() - 1), Key(16));
  EXPECT_FALSE(truncated.ok());
  Result<std::string> wrong_key = Decrypt(*sealed, Key(24));
  EXPECT_FALSE(wrong_key.ok());
  Result<std::string> other_key = Decrypt(*sealed, std::string(16, 'k'));
  EXPECT_FALSE(other_key.ok());
}

}  // namespace
}  // namespace q9::crypto
