/*
 * Turns a shared key and a clock reading into one-time codes and checks a submitted code against
 * them. Base32 text is decoded to raw key bytes, the time becomes a step number, and an HMAC over
 * that step is cut down to decimal digits. The check recomputes the code for each step in a window
 * around the current one and reports which step matched. No state is kept here: the caller must
 * store the returned step and pass it back as the last used one, or a code could be accepted
 * twice.
 */
#include "signin/totp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/secret.h"

namespace q9::signin {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kNewKeySize = 20;

int Base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// There is no default label, so a compiler can warn when a new enumerator is not handled; SHA-1
// leaves the switch and uses the final return.
const EVP_MD* Digest(TotpHash hash) {
  switch (hash) {
    case TotpHash::kSha256:
      return EVP_sha256();
    case TotpHash::kSha512:
      return EVP_sha512();
    case TotpHash::kSha1:
      break;
  }
  return EVP_sha1();
}

// These limits protect the arithmetic below: at most 8 digits keeps the power of ten within 32
// bits, a positive step avoids division by zero, and a drift of at most 10 bounds a check to 21
// HMACs.
Error CheckParams(const TotpParams& params) {
  if (params.digits < 6 || params.digits > 8) return Errorf("one-time codes have 6 to 8 digits, not {}", params.digits);
  if (params.step_seconds <= 0) return Errorf("invalid one-time-code step of {} seconds", params.step_seconds);
  if (params.drift_steps < 0 || params.drift_steps > 10) return Errorf("invalid drift of {} steps", params.drift_steps);
  return {};
}

}  // namespace

Result<std::string> DecodeTotpKey(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  size_t padding = text.size() - body.size();
  if (padding > 0) {
    // Padding, when present, completes the last 8-character group exactly.
    size_t expected = (8 - body.size() % 8) % 8;
    // A 16-byte key takes 26 characters, 2 of them in the last group, so exactly 6 '=' are
    // expected. Text with no '=' at all skips this test.
    if (padding != expected) return Errorf("{}: wrong padding", ErrBadTotpKey);
  }
  // Lengths that no byte string encodes to (1, 3 or 6 characters in the last group).
  size_t tail = body.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) return Errorf("{}: truncated Base32", ErrBadTotpKey);
  SecretString out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = Base32Value(body[i]);
    // Reports the position, counted from 1, and not the character, which is part of the key.
    if (v < 0) return Errorf("{}: character {} is not upper-case Base32", ErrBadTotpKey, i + 1);
    // Each character adds 5 bits and a byte is taken out once 8 are waiting, so at most 12 bits
    // matter at a time; older ones shift harmlessly off the top. After 26 characters (130 bits),
    // 16 bytes are out and 2 bits remain.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // The bits left over must be zero: one key has one spelling.
  if ((buffer & ((1U << bits) - 1)) != 0) return Errorf("{}: non-canonical Base32", ErrBadTotpKey);
  buffer = 0;
  if (out.size() < kTotpKeyMin || out.size() > kTotpKeyMax) {
    return Errorf("{}: {} bytes (expected {} to {})", ErrBadTotpKey, out.size(), kTotpKeyMin, kTotpKeyMax);
  }
  return std::string(out.view());
}

std::string EncodeTotpKey(std::string_view key) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : key) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(buffer >> bits) & 31]);
    }
  }
  // Fills the last character with zero bits on the right, as DecodeTotpKey demands. 16 bytes make
  // 25 characters with 3 bits left, shifted by 2 for the 26th; 20 bytes fill 32 characters
  // exactly.
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::string> NewTotpKey() {
  std::array<unsigned char, kNewKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Error::New("random source failed");
  std::string text = EncodeTotpKey(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  OPENSSL_cleanse(key.data(), key.size());
  return text;
}

std::optional<uint64_t> TotpStep(int64_t unix_seconds, const TotpParams& params) {
  // Times before t0 need their own test because integer division rounds toward zero: with t0 = 0,
  // second -1 would otherwise land in step 0.
  if (params.step_seconds <= 0 || unix_seconds < params.t0) return std::nullopt;
  return static_cast<uint64_t>((unix_seconds - params.t0) / params.step_seconds);
}

Result<std::string> TotpCode(std::string_view key, uint64_t step, const TotpParams& params) {
  TRY(CheckParams(params));
  std::array<unsigned char, 8> counter{};
  // The HMAC input is the step as 8 big-endian bytes, filled from the last byte backwards.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[static_cast<size_t>(i)] = static_cast<unsigned char>(step & 0xff);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  if (HMAC(Digest(params.hash), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(),
           &mac_size) == nullptr) {
    return Error::New("cannot compute the one-time code");
  }
  // Dynamic truncation (RFC 4226 section 5.3).
  size_t offset = mac[mac_size - 1] & 0x0f;
  uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  OPENSSL_cleanse(mac.data(), mac.size());
  uint32_t modulus = 1;
  for (int i = 0; i < params.digits; ++i) modulus *= 10;
  uint32_t value = binary % modulus;
  std::string code(static_cast<size_t>(params.digits), '0');
  // Writes from the right over a string of zeros to keep leading ones: 1000042 with 6 digits
  // leaves 42 and gives "000042".
  for (size_t i = code.size(); i-- > 0; value /= 10) code[i] = static_cast<char>('0' + value % 10);
  return code;
}

Result<uint64_t> CheckTotp(std::string_view key, std::string_view code, int64_t now,
                           std::optional<uint64_t> last_used_step, const TotpParams& params) {
  TRY(CheckParams(params));
  std::optional<uint64_t> current = TotpStep(now, params);
  if (!current) return Errorf("{}: the clock is before the code's epoch", ErrTotpMismatch);
  // The code's shape is not secret: refuse anything but exactly `digits` digits at once.
  if (code.size() != static_cast<size_t>(params.digits) ||
      code.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrTotpMismatch;
  }
  std::optional<uint64_t> fresh;
  bool spent = false;
  const uint64_t drift = static_cast<uint64_t>(params.drift_steps);
  // Clamped at 0 because the steps are unsigned: at step 0 with a drift of 1 the subtraction would
  // wrap to a huge number and the loop would not run.
  const uint64_t first = *current >= drift ? *current - drift : 0;
  for (uint64_t step = first; step <= *current + drift; ++step) {
    std::string expected = TRY(TotpCode(key, step, params));
    bool match = CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
    WipeString(expected);
    if (!match) continue;
    // With 100 as the last used step and 101 as the current one, a code for 100 counts as spent,
    // while codes for 101 and 102 are still good.
    if (last_used_step && step <= *last_used_step) {
      spent = true;
    } else {
      fresh = step;  // the latest wins: steps rise in this loop
    }
  }
  if (fresh) return *fresh;
  return spent ? Error(ErrTotpReplayed) : Error(ErrTotpMismatch);
}

}  // namespace q9::signin
