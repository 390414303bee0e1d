// AES-GCM sealing: a 12-byte random nonce, the ciphertext and a 16-byte tag, no additional data.
// The key length picks the variant: 16, 24 or 32 bytes (AES-128, AES-192, AES-256).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::aes_gcm {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// nonce || ciphertext || tag, 28 bytes longer than `plaintext`. Errors: "Failed to new cipher (...)"
// for a key of another length, "Failed to new GCM (...)", or the random source's failure.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key);

// Opens what Encrypt sealed. Any damage, a wrong key or data too short fails with
// "Failed to decrypt (...)"; no partial plaintext is returned.
Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

}  // namespace q9::aes_gcm
