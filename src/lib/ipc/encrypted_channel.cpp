/*
 * Seals and opens single frames with AES-GCM through OpenSSL's EVP interface. The factory accepts
 * a key only when its length selects a cipher, so Write and Read can pick the cipher again from
 * the length of the stored key. Each call builds its own cipher context and shares nothing with
 * other calls but that key. The nonce travels at the front of the frame, so Read needs no state
 * from earlier frames.
 */
#include "ipc/encrypted_channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace q9::ipc {

namespace {

// Null for any other length, which is how NewEncryptedChannel tells a bad key.
const EVP_CIPHER* CipherFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

}  // namespace

Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::string_view key) {
  if (CipherFor(key.size()) == nullptr) return Errorf("crypto/aes: invalid key size {}", key.size());
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(key));
}

Result<std::string> EncryptedChannel::Write(std::string_view plaintext) {
  // Sized once for all three parts: a 5-byte payload gives 12 + 5 + 16 = 33 bytes, with the
  // ciphertext at offset 12 and the tag at 17.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, kNonceSize) != 1) return Error::New("failed to read random nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce loaded, so
  // the nonce is read at the right length. GCM ciphertext is as long as its plaintext, and the tag
  // exists only after the final step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), CipherFor(block_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(block_.data()), bytes) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), bytes + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes + kNonceSize + plaintext.size()) != 1) {
    return Error::New("cipher: seal failed");
  }
  return out;
}

Result<std::string> EncryptedChannel::Read(std::string_view frame) {
  // Also keeps the unsigned subtraction below from wrapping. A frame of exactly 28 bytes passes
  // and holds an empty payload.
  if (frame.size() < kNonceSize + kTagSize) return Error::New("cipher: message authentication failed");
  const auto* in = reinterpret_cast<const unsigned char*>(frame.data());
  size_t body = frame.size() - kNonceSize - kTagSize;
  std::string out(body, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  std::string tag(frame.substr(kNonceSize + body));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag has to be set before the final step, which is where it is compared.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), CipherFor(block_.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(block_.data()), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain, &len, in + kNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) != 1) {
    // The update step has already written plaintext into `out` before the tag is checked, so
    // unverified text is wiped before the error is returned.
    OPENSSL_cleanse(out.data(), out.size());
    return Error::New("cipher: message authentication failed");
  }
  return out;
}

}  // namespace q9::ipc
