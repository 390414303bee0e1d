/*
 * Pins the one-time code functions to fixed inputs, so every expectation is exact and no clock is
 * read. A time becomes a step number, a key and a step become a code, and CheckTotp goes the other
 * way: it looks for the step near the given time whose code matches and returns that step. The
 * last step already used is passed in as an argument, which lets the window tests describe replay
 * without stored state. The last test covers the Base32 text form of keys in both directions.
 */
#include "signin/totp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q9::signin {
namespace {

// RFC 6238 appendix B: 8 digits, T0 = 0, X = 30, one key per hash.
TEST(Totp, Rfc6238Vectors) {
  const std::string sha1_key = "12345678901234567890";
  const std::string sha256_key = "12345678901234567890123456789012";
  const std::string sha512_key = "1234567890123456789012345678901234567890123456789012345678901234";
  struct Case {
    int64_t time;
    std::string sha1, sha256, sha512;
  };
  // Two neighbouring rows straddle a step boundary: 1111111109 is 29 s into step 37037036 and
  // 1111111111 is 1 s into step 37037037, so rounding the division the wrong way fails here.
  const std::vector<Case> cases = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Case& c : cases) {
    auto step = TotpStep(c.time);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(*TotpCode(sha1_key, *step, {TotpHash::kSha1, 8}), c.sha1) << c.time;
    EXPECT_EQ(*TotpCode(sha256_key, *step, {TotpHash::kSha256, 8}), c.sha256) << c.time;
    EXPECT_EQ(*TotpCode(sha512_key, *step, {TotpHash::kSha512, 8}), c.sha512) << c.time;
  }
  // Six digits are the last six of the eight.
  EXPECT_EQ(*TotpCode(sha1_key, *TotpStep(59)), "287082");
}

TEST(Totp, WindowDriftAndReplay) {
  const std::string key = "12345678901234567890";
  const int64_t now = 1111111111;  // step 37037037, 1 s into it
  const uint64_t current = *TotpStep(now);
  auto code_of = [&](uint64_t step) { return *TotpCode(key, step); };
  // In an accepted case the expected value is the step that matched, not the current one. A caller
  // needs exactly that number as the next last_used. The error pointer is read only when accepted
  // is empty.
  struct Case {
    const char* what;
    uint64_t code_step;
    std::optional<uint64_t> last_used;
    std::optional<uint64_t> accepted;  // nothing: refused
    const Sentinel* error;
  };
  // Two rules meet here: the step must lie within one of the current step, and it must be later
  // than last_used. With last_used = current, the code of current - 1 is inside the window but
  // still refused, and as a replay rather than a mismatch.
  const std::vector<Case> cases = {
      {"current step", current, std::nullopt, current, nullptr},
      {"one step behind", current - 1, std::nullopt, current - 1, nullptr},
      {"one step ahead", current + 1, std::nullopt, current + 1, nullptr},
      {"two steps behind", current - 2, std::nullopt, std::nullopt, &ErrTotpMismatch},
      {"two steps ahead", current + 2, std::nullopt, std::nullopt, &ErrTotpMismatch},
      {"the same code again", current, current, std::nullopt, &ErrTotpReplayed},
      {"an older code after a newer one", current - 1, current, std::nullopt, &ErrTotpReplayed},
      {"the previous step after it", current, current - 1, current, nullptr},
      {"a future code spent already", current + 1, current + 1, std::nullopt, &ErrTotpReplayed},
  };
  for (const Case& c : cases) {
    auto step = CheckTotp(key, code_of(c.code_step), now, c.last_used);
    if (c.accepted) {
      ASSERT_TRUE(step.ok()) << c.what << ": " << step.error().message();
      EXPECT_EQ(*step, *c.accepted) << c.what;
    } else {
      ASSERT_FALSE(step.ok()) << c.what;
      EXPECT_TRUE(Is(step.error(), *c.error)) << c.what << ": " << step.error().message();
    }
  }
}

TEST(Totp, MalformedCodesAreRefused) {
  const std::string key = "12345678901234567890";
  const int64_t now = 1111111111;
  std::string good = *TotpCode(key, *TotpStep(now));
  // Six bytes is the right length, so the space, the letter and the NUL byte must be caught by
  // their content. The explicit length 6 keeps the NUL in the string; without it the literal would
  // end after five digits and only repeat the length case.
  for (std::string code : {std::string(), good.substr(1), good + "0", " " + good.substr(1), std::string("12345a"),
                           std::string("12345\0", 6)}) {
    auto step = CheckTotp(key, code, now, std::nullopt);
    ASSERT_FALSE(step.ok()) << "'" << code << "'";
    EXPECT_TRUE(Is(step.error(), ErrTotpMismatch));
  }
  // The code itself is good, so the refusal can only come from the negative time.
  EXPECT_FALSE(CheckTotp(key, good, -1, std::nullopt).ok()) << "a clock before the epoch";
}

TEST(Totp, KeyEncodingIsStrictBase32) {
  const std::string key = "12345678901234567890";
  const std::string text = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // RFC 4648 Base32 of the key
  EXPECT_EQ(EncodeTotpKey(key), text);
  EXPECT_EQ(*DecodeTotpKey(text), key);
  // 16 bytes need padding to complete the last group; with it or without it, the same key.
  const std::string key16 = "0123456789abcdef";
  std::string text16 = EncodeTotpKey(key16);
  // 16 bytes are 128 bits, which take 26 characters of 5 bits with 2 bits left over; six '=' would
  // fill the last group up to 32.
  EXPECT_EQ(text16.size(), 26U);
  EXPECT_EQ(*DecodeTotpKey(text16), key16);
  EXPECT_EQ(*DecodeTotpKey(text16 + "======"), key16);

  // Each entry breaks one rule, and all give the same error. In the "B" case the 26th character
  // holds 3 key bits and 2 spare bits; B has the value 1, which sets a spare bit, so two texts
  // would otherwise stand for one key.
  const std::vector<std::string> bad = {
      "",
      "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",  // lower case
      "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",  // 1 is not in the alphabet
      "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ8",
      text16 + "=",                        // wrong padding
      text16 + "=======",
      text + "========",                   // padding after a full group
      text16.substr(0, 25) + "B",          // bits past the key's end set
      EncodeTotpKey("0123456789abcde"),    // 15 bytes: too short
      EncodeTotpKey(std::string(65, 'k')),  // too long
      text.substr(0, 25),                  // a length no bytes encode to
  };
  for (const std::string& t : bad) {
    auto decoded = DecodeTotpKey(t);
    ASSERT_FALSE(decoded.ok()) << "'" << t << "'";
    EXPECT_TRUE(Is(decoded.error(), ErrBadTotpKey)) << decoded.error().message();
  }
  auto fresh = NewTotpKey();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(DecodeTotpKey(*fresh)->size(), 20U);
}

}  // namespace
}  // namespace q9::signin
