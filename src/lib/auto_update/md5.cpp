/*
 * Wraps an OpenSSL digest context behind a ready flag: Update feeds it and HexDigest finishes it,
 * after which both return errors.
 */
#include "auto_update/md5.h"

namespace q9::auto_update {

Md5::Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  // A constructor returns no error, so a failed start is reported by the first Update or
  // HexDigest.
  ready_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
}

Error Md5::Update(std::string_view bytes) {
  if (!ready_) return Error::New("md5: cannot start");
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) return Error::New("md5: cannot hash");
  return {};
}

Result<std::string> Md5::HexDigest() {
  if (!ready_) return Error::New("md5: cannot start");
  ready_ = false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return Error::New("md5: cannot finish");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0x0a becomes "0a".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

}  // namespace q9::auto_update
