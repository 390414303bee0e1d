// An MD5 digest fed piece by piece, so that a package is hashed while it is written.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::auto_update {

class Md5 {
 public:
  Md5();
  Error Update(std::string_view bytes);
  // The digest of everything fed so far, as 32 lower-case hexadecimal digits. Ends the digest.
  Result<std::string> HexDigest();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ready_ = false;
};

}  // namespace q9::auto_update
