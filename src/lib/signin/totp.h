// One-time codes (TOTP, RFC 6238, over HOTP, RFC 4226): pure functions of a key, a time and the
// last step a user already spent; keeping that step is the caller's job.
//
// The key is carried as the record's "totpKey": RFC 4648 Base32 (upper case, the '=' padding
// optional but exact when present, no spaces), as authenticator apps take it, of 16 to 64 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::signin {

// "totpKey" is not a key of this encoding or size.
inline const Sentinel ErrBadTotpKey{"invalid one-time-password key"};
// The code matches no step of the window (also when it is not `digits` digits).
inline const Sentinel ErrTotpMismatch{"wrong one-time code"};
// The code matches only a step at or before the last one used: it was spent already.
inline const Sentinel ErrTotpReplayed{"one-time code already used"};

enum class TotpHash { kSha1, kSha256, kSha512 };

struct TotpParams {
  TotpHash hash = TotpHash::kSha1;
  int digits = 6;             // 6 to 8
  int64_t step_seconds = 30;  // X of RFC 6238
  int64_t t0 = 0;             // T0 of RFC 6238, in Unix seconds
  int drift_steps = 1;        // steps accepted on either side of the current one
};

inline constexpr size_t kTotpKeyMin = 16;
inline constexpr size_t kTotpKeyMax = 64;

// Strict RFC 4648 Base32 (see above); the decoded bytes, 16 to 64 of them.
Result<std::string> DecodeTotpKey(std::string_view text);
// Base32 without padding, upper case.
std::string EncodeTotpKey(std::string_view key);
// A fresh random key of 20 bytes (the HMAC-SHA1 block's worth RFC 4226 recommends), encoded.
Result<std::string> NewTotpKey();

// The step of `unix_seconds`: floor((unix_seconds - t0) / step_seconds); none before t0.
std::optional<uint64_t> TotpStep(int64_t unix_seconds, const TotpParams& params = {});
// The code of `step` for the raw `key`: `digits` decimal digits.
Result<std::string> TotpCode(std::string_view key, uint64_t step, const TotpParams& params = {});

// Checks `code` against the steps around `now` (± drift_steps). Every candidate is computed and
// compared in constant time. Returns the latest matching step after `last_used_step`;
// ErrTotpReplayed when the code matches only spent steps, ErrTotpMismatch when it matches none.
Result<uint64_t> CheckTotp(std::string_view key, std::string_view code, int64_t now,
                           std::optional<uint64_t> last_used_step, const TotpParams& params = {});

}  // namespace q9::signin
