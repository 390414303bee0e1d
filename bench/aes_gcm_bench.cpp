// bench-deps: q9_crypto
// AES-GCM seal and open of 64 KiB frames through crypto::Encrypt / crypto::Decrypt, next to the
// same work done directly with OpenSSL EVP (fresh context and nonce per frame, output buffers
// reused). Goal: at least 0.9 of the raw throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "crypto/cipher.h"

namespace {

// Times sealing plus opening of one random frame per pass, through the library and through direct
// EVP calls. Both loops share the key and frame size and count bytes alike, so their throughput
// figures can be divided directly. The library calls return new strings on each pass, while the
// raw loop rewrites two buffers allocated before timing starts.
constexpr size_t kFrame = 64 * 1024;
// 32 bytes, the AES-256 key length; the raw calls take only a pointer and read that many.
const std::string kKey(32, 'k');

std::string Frame() {
  std::string out(kFrame, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

void BM_EncryptDecrypt64K(benchmark::State& state) {
  const std::string frame = Frame();
  for (auto _ : state) {
    q9::Result<std::string> sealed = q9::crypto::Encrypt(frame, kKey);
    q9::Result<std::string> opened = q9::crypto::Decrypt(*sealed, kKey);
    if (!opened.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame * 2));
}
BENCHMARK(BM_EncryptDecrypt64K);

void BM_RawEvpSealOpen64K(benchmark::State& state) {
  const std::string frame = Frame();
  // Nonce, ciphertext, tag: 12 + 65536 + 16 = 65564 bytes, with the tag at offset 65548. GCM
  // ciphertext is as long as its plaintext.
  std::string sealed(12 + kFrame + 16, '\0');
  std::string opened(kFrame, '\0');
  auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  for (auto _ : state) {
    auto* s = reinterpret_cast<unsigned char*>(sealed.data());
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    RAND_bytes(s, 12);
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, s);
    EVP_EncryptUpdate(ctx, s + 12, &n, reinterpret_cast<const unsigned char*>(frame.data()), kFrame);
    EVP_EncryptFinal_ex(ctx, s + 12 + n, &n);
    // The tag can be read only after the final call has completed it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s + 12 + kFrame);
    EVP_CIPHER_CTX_free(ctx);

    ctx = EVP_CIPHER_CTX_new();
    auto* o = reinterpret_cast<unsigned char*>(opened.data());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, s);
    EVP_DecryptUpdate(ctx, o, &n, s + 12, kFrame);
    // The expected tag must be set before the final call, which returns 1 only if it matches.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, s + 12 + kFrame);
    if (EVP_DecryptFinal_ex(ctx, o + n, &n) != 1) state.SkipWithError("open failed");
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrame * 2));
}
BENCHMARK(BM_RawEvpSealOpen64K);

}  // namespace
