// Arbitrary record fields through the sign-in library's strict parsers: the text before the first
// newline as an argon2id "hash_meta", the rest as a "totpKey". Accepted parameters are within the
// bounds and spelled back the same way; an accepted key is the canonical Base32 of its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signin/password_method.h"
#include "signin/totp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  size_t cut = input.find('\n');
  std::string_view meta = input.substr(0, cut);
  std::string_view key = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  using namespace q9::signin;
  auto params = ParseArgon2Meta(meta);
  if (params.ok()) {
    if (params->memory_kib < kArgon2Min.memory_kib || params->memory_kib > kArgon2Max.memory_kib ||
        params->passes < kArgon2Min.passes || params->passes > kArgon2Max.passes ||
        params->lanes < kArgon2Min.lanes || params->lanes > kArgon2Max.lanes) {
      std::abort();
    }
    auto again = ParseArgon2Meta(FormatArgon2Meta(*params));
    if (!again.ok() || !(*again == *params)) std::abort();
    if (meta.size() != FormatArgon2Meta(*params).size()) std::abort();  // no spelling but the fields'
  }
  auto decoded = DecodeTotpKey(key);
  if (decoded.ok()) {
    std::string_view unpadded = key.substr(0, key.find('='));
    if (decoded->size() < kTotpKeyMin || decoded->size() > kTotpKeyMax) std::abort();
    if (EncodeTotpKey(*decoded) != unpadded) std::abort();
  }
  return 0;
}
