/*
 * Supplies the device key, either from the "k2" file or by hashing the build's prefix, the volume
 * identifier and the build's suffix with MD5. The file takes precedence, and the provider is asked
 * only when there is none to read. SetSystemVolumeUuid must have run before a key can be derived;
 * the mutex guards just the provider pointer.
 */
#include "crypto/keys.h"

#include <openssl/evp.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "crypto/log.h"
#include "crypto/memory.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

#ifndef Q9_KEY2_PREFIX
#error "Q9_KEY2_PREFIX must be set by the build"
#endif
#ifndef Q9_KEY2_SUFFIX
#error "Q9_KEY2_SUFFIX must be set by the build"
#endif

namespace q9::crypto {

namespace {

constexpr std::string_view kPrefix = Q9_KEY2_PREFIX;
constexpr std::string_view kSuffix = Q9_KEY2_SUFFIX;
// A build with texts of another shape would derive a different key, so it is stopped at compile
// time.
static_assert(kPrefix.size() == 24, "the device-key prefix has 24 characters");
static_assert(kSuffix.size() == 9 && kSuffix[0] == '-', "the device-key suffix is a hyphen and eight digits");

std::mutex providerMutex;
std::shared_ptr<ISystemVolumeUuid> volumeProvider;  // guarded by providerMutex

// Hands out a copy of the pointer, so the provider is queried without the lock and stays alive
// even if another one is bound meanwhile.
std::shared_ptr<ISystemVolumeUuid> boundProvider() {
  std::lock_guard lock(providerMutex);
  return volumeProvider;
}

Result<std::string> md5(std::string_view data) {
  // The key is the 16 raw digest bytes, not their hexadecimal text.
  std::string digest(16, '\0');
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_md5(),
                 nullptr) != 1 ||
      size != digest.size()) {
    return Error::New("md5 digest failed");
  }
  return digest;
}

}  // namespace

std::string_view Key2Prefix() { return kPrefix; }
std::string_view Key2Suffix() { return kSuffix; }

void SetSystemVolumeUuid(std::shared_ptr<ISystemVolumeUuid> provider) {
  std::lock_guard lock(providerMutex);
  volumeProvider = std::move(provider);
}

Result<std::string> GetKey2() {
  // An unknown data folder leaves no "k2" to look at; the key is then derived.
  if (Result<std::string> path = utils::GetDataFolder("k2"); path.ok()) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(*path, ec);
    // Once "k2" exists, a failure to read it is returned as it is and no key is derived in its
    // place.
    if (!ec && status.type() != std::filesystem::file_type::not_found) return utils::ReadFileToBytes(*path);
  }

  std::shared_ptr<ISystemVolumeUuid> provider = boundProvider();
  Result<std::string> uuid =
      provider ? provider->GetSystemVolumeUuid() : Result<std::string>(Error::New("no system volume provider"));
  if (!uuid.ok()) {
    LOG_ERROR(log, "GetSystemVolumeUuid failed, {}", uuid.error());
    return uuid.error();
  }

  std::string text;
  // Reserving the full length, 24 + 36 + 9 = 69 for a 36-character identifier, avoids a
  // reallocation that would leave a copy beyond the reach of clearBytes.
  text.reserve(kPrefix.size() + uuid->size() + kSuffix.size());
  text.append(kPrefix).append(*uuid).append(kSuffix);
  Result<std::string> key = md5(text);
  clearBytes(text.data(), text.size());
  return key;
}

}  // namespace q9::crypto
