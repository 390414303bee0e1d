#include "base/secret.h"

#include <openssl/crypto.h>

namespace q9 {

void WipeBytes(void* data, size_t size) noexcept {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void WipeString(std::string& text) noexcept {
  // Growing to the capacity never reallocates, so the whole buffer, inline or not, is zeroed.
  text.resize(text.capacity());
  WipeBytes(text.data(), text.size());
  text.clear();
}

SecretString SecretString::Take(std::string& text) {
  SecretString out(text);
  WipeString(text);
  return out;
}

}  // namespace q9
