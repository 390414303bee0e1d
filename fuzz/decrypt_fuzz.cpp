// Arbitrary sealed data through Decrypt under fixed keys of each length: it must refuse anything
// it did not seal itself (no crash, no partial plaintext), and what Encrypt seals opens again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  // The first byte picks the key length, including lengths that must be refused.
  size_t key_size = size > 0 ? bytes[0] % 40 : 16;
  std::string key(key_size, '\x42');
  bool valid_key = key_size == 16 || key_size == 24 || key_size == 32;

  q9::Result<std::string> opened = q9::crypto::Decrypt(data, key);
  if (opened.ok()) std::abort();  // forging a tag by chance is not expected
  if (opened.error().message().rfind(valid_key ? "Failed to decrypt (" : "Failed to new cipher (", 0) != 0) {
    std::abort();
  }

  if (valid_key) {
    q9::Result<std::string> sealed = q9::crypto::Encrypt(data, key);
    if (!sealed.ok() || sealed->size() != size + 28) std::abort();
    q9::Result<std::string> again = q9::crypto::Decrypt(*sealed, key);
    if (!again.ok() || *again != data) std::abort();
  }
  return 0;
}
