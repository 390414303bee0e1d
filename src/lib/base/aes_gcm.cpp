/*
 * Seals and opens byte strings with AES-GCM through OpenSSL. Both directions start in newGcm,
 * which picks the cipher by key length and prepares a context without a key; Encrypt and Decrypt
 * then supply key and nonce in a second init call. Encrypt writes nonce, ciphertext and tag into
 * one buffer, and Decrypt cuts the same layout apart and returns the plaintext only once the tag
 * has matched. Output buffers are wiped on failure.
 */
#include "base/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace q9::aes_gcm {

namespace {

// Lets CipherCtx free its context on every return path, the early ones made by TRY included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The text of the newest OpenSSL error on this thread, or `fallback`.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<const EVP_CIPHER*> cipherFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Errorf("Failed to new cipher ({})", Error::New(fmt::format("invalid key size {}", key.size())));
  }
}

// The cipher for the key and a fresh context with 12-byte nonces.
Result<CipherCtx> newGcm(std::string_view key, bool encrypt) {
  const EVP_CIPHER* cipher = TRY(cipherFor(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The first init sets only cipher and direction; the nonce length has to be settled before the
  // nonce itself is passed in.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return Errorf("Failed to new GCM ({})", Error::New(opensslError("cipher context unavailable")));
  }
  return ctx;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> Encrypt(std::string_view plaintext, std::string_view key) {
  CipherCtx ctx = TRY(newGcm(key, true));

  // Sized once, so OpenSSL writes in place. Five bytes of plaintext give 33: nonce at 0 to 11,
  // ciphertext at 12 to 16, tag at 17 to 32.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  // A new nonce for each call: repeating one under the same key would break both the secrecy and
  // the authentication of GCM.
  if (RAND_bytes(u8(out), static_cast<int>(kNonceSize)) != 1) {
    return Error::New(opensslError("random source failed"));
  }
  int n = 0;
  int tail = 0;
  unsigned char* body = u8(out) + kNonceSize;
  // The null cipher keeps the one newGcm chose. Empty plaintext skips the update and leaves n at
  // 0, and the result is then just nonce and tag. The tag exists only after the final call, so it
  // is fetched last.
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(out), 1) != 1 ||
      (!plaintext.empty() &&
       EVP_CipherUpdate(ctx.get(), body, &n, u8(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(ctx.get(), body + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plaintext.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error::New(opensslError("failed to seal"));
  }
  return out;
}

Result<std::string> Decrypt(std::string_view sealed, std::string_view key) {
  CipherCtx ctx = TRY(newGcm(key, false));

  // Short data, damage and a wrong key of valid length share this one message; a key of invalid
  // length has already failed in newGcm with its own.
  auto failed = [] {
    ERR_clear_error();
    return Errorf("Failed to decrypt ({})", Error::New("cipher: message authentication failed"));
  };
  // Also keeps the length subtraction below from wrapping around. Exactly 28 bytes pass and stand
  // for an empty plaintext.
  if (sealed.size() < kNonceSize + kTagSize) return failed();

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  std::string out(body.size(), '\0');
  int n = 0;
  int tail = 0;
  // The tag must be set before the final call, which is the step that compares it; the bytes the
  // update wrote are unverified until then.
  bool ok = EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce), 0) == 1 &&
            (body.empty() || EVP_CipherUpdate(ctx.get(), u8(out), &n, u8(body), static_cast<int>(body.size())) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), u8(out) + n, &tail) == 1;
  if (!ok) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(out.data(), out.size());
    return failed();
  }
  return out;
}

}  // namespace q9::aes_gcm
