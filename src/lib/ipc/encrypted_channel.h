// The stage that protects every frame of an authenticated connection: AES-GCM under the session
// key, laid out as nonce (12) ‖ ciphertext ‖ tag (16), with a fresh random nonce per frame.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "ipc/channel.h"

namespace q9::ipc {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class EncryptedChannel final : public IPipe {
 public:
  ~EncryptedChannel() override = default;
  EncryptedChannel(const EncryptedChannel&) = delete;
  EncryptedChannel& operator=(const EncryptedChannel&) = delete;

  // Opens one frame; fails on a frame shorter than nonce and tag or one whose tag does not verify.
  Result<std::string> Read(std::string_view frame) override;
  // Seals one payload under a fresh nonce.
  Result<std::string> Write(std::string_view plaintext) override;

 private:
  friend Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key);
  explicit EncryptedChannel(std::string_view key) : block_(key) {}
  SecretString block_;  // the AES key
};

// An EncryptedChannel keyed with `key` (16, 24 or 32 bytes: AES-128, -192 or -256).
Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key);

}  // namespace q9::ipc
