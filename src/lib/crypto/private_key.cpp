/*
 * Seals the private key text into a file and opens it again, fetching the key with GetKey2 on each
 * call and wiping that local copy when the call ends.
 */
#include "crypto/private_key.h"

#include "crypto/cipher.h"
#include "crypto/keys.h"
#include "crypto/memory.h"
#include "platform/file.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::crypto {

namespace {

// Wipes a key held in ordinary memory when the call that used it ends.
struct Wiped {
  // A reference, so the guard must be declared after its string: it is then destroyed first and
  // wipes bytes that still exist.
  std::string& bytes;
  ~Wiped() { clearBytes(bytes.data(), bytes.size()); }
};

}  // namespace

Error SetPrivateKey(std::string_view plain_private_key) {
  std::string path = TRY(utils::GetDataFolder("private.key"));
  std::string key = TRY(GetKey2());
  Wiped wipe_key{key};
  // Sealing finishes before the file is truncated, so a failed encryption leaves the stored text
  // intact.
  std::string sealed = TRY(Encrypt(plain_private_key, key));
  return utils::WriteFile(path, sealed, platform::kWrite | platform::kCreate | platform::kTruncate, 0600);
}

Result<std::string> GetPrivateKey() {
  std::string path = TRY(utils::GetDataFolder("private.key"));
  std::string sealed = TRY(utils::ReadFileToBytes(path));
  std::string key = TRY(GetKey2());
  Wiped wipe_key{key};
  return Decrypt(sealed, key);
}

}  // namespace q9::crypto
