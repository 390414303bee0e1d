// The publisher's signature of an installer package: a detached Ed25519 signature (64 raw bytes,
// as "openssl pkeyutl -sign -rawin" writes it) of the package's bytes, published beside the
// package, and checked against public keys installed with the agent, which the management server
// cannot change. Nothing is installed without it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::auto_update {

// Size of an Ed25519 signature.
inline constexpr size_t kSignatureSize = 64;

// Names another publisher key file, for tests and development runs; refused while the agent runs
// as the system's service.
inline constexpr const char* kPublisherKeyVariable = "Q9_PUBLISHER_KEY";

// The publisher key file: $Q9_PUBLISHER_KEY when set and the agent does not run as the system's
// service, else the file installed with the agent.
Result<std::string> PublisherKeyFile();

// The Ed25519 public keys the agent accepts packages from (more than one while keys change).
class PublisherKeys {
 public:
  // Every PEM "PUBLIC KEY" block of the file. Fails when the file cannot be read, when a block is
  // anything but an Ed25519 public key, or when there is no block at all: a damaged key file
  // trusts nobody.
  static Result<PublisherKeys> Load(const std::string& path);

  // Whether `signature` is an Ed25519 signature of `message` by one of the keys.
  [[nodiscard]] bool Verify(std::string_view message, std::string_view signature) const;

 private:
  std::vector<std::shared_ptr<EVP_PKEY>> keys_;
};

// Succeeds when the package file at `path` carries `signature` by one of `keys`; otherwise an
// error that says why the package is refused.
Error VerifyPackage(const PublisherKeys& keys, const std::string& path, std::string_view signature);

// Where a package's signature is published: ".sig" appended to the path of `package_url`, its
// query kept ("https://h/a.deb?x=1" → "https://h/a.deb.sig?x=1"); a fragment is dropped.
std::string SignatureUrl(const std::string& package_url);

}  // namespace q9::auto_update
