#include "crypto/master_key.h"

#include "base/json_codec.h"
#include "crypto/cipher.h"
#include "crypto/keys.h"
#include "crypto/log.h"
#include "crypto/memory.h"

namespace q9::crypto {

namespace {

struct MasterKeyState {
  std::mutex mutex;  // held around every use of `key`
  Protector key;
};

MasterKeyState& state() {
  // Never destroyed: threads may still use the key while the process ends.
  static auto* s = new MasterKeyState();
  return *s;
}

bool isAesKeyLength(size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

MasterKeyAccess MasterKey() {
  MasterKeyState& s = state();
  return MasterKeyAccess(s.mutex, s.key);
}

Error DecryptMasterKey(std::string_view device_meta_key) {
  std::string sealed = TRY(json::Base64Decode(device_meta_key));
  std::string device_key = TRY(GetKey2());
  Result<std::string> plain = Decrypt(sealed, device_key);
  clearBytes(device_key.data(), device_key.size());
  if (!plain.ok()) return plain.error();

  std::string& master = *plain;
  // The master key opens AES-GCM data: a key of another length could never be used, and once kept
  // it would stop the agent from asking the server for a usable one.
  if (!isAesKeyLength(master.size())) {
    size_t size = master.size();
    clearBytes(master.data(), master.size());
    return Errorf("invalid master key length {}", size);
  }
  Error err = MasterKey()->Set(master);
  clearBytes(master.data(), master.size());  // already zero unless Set could not allocate
  return err;
}

Result<std::shared_ptr<Protector>> MasterDecrypt(std::string_view sealed) {
  Result<std::string> plain = Error::New("unreachable");
  {
    MasterKeyAccess master = MasterKey();
    (void)master->allowAccess();
    plain = Decrypt(sealed, master->bytes());
    if (master->denyAccess()) LOG_ERROR(log, "Failed to protect master");
  }
  if (!plain.ok()) return plain.error();

  auto protector = std::make_shared<Protector>();
  Error err = protector->Set(*plain);
  clearBytes(plain->data(), plain->size());
  if (err) return err;
  return protector;
}

}  // namespace q9::crypto
