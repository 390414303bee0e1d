// The server side's own cryptography: certificates, sealing the master key, checking signatures.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::tools {

// AES-GCM with a fresh 12-byte nonce: nonce, ciphertext, 16-byte tag.
Result<std::string> SealAesGcm(std::string_view plaintext, std::string_view key);

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `data` under the PEM key.
Result<bool> VerifyRsaSha256(const std::string& public_key_pem, std::string_view data, std::string_view signature);

// A new RSA key: the Base64 text of its PKCS#1 DER private form and its public PEM.
struct RsaKeyPair {
  std::string private_pkcs1_base64;
  std::string public_pem;
};
Result<RsaKeyPair> GenerateRsaKey(int bits);

// A new Ed25519 key in PEM: the private form ("PRIVATE KEY") and the public one ("PUBLIC KEY"),
// a throw-away publisher key for tests and demonstrations.
struct Ed25519KeyPair {
  std::string private_pem;
  std::string public_pem;
};
Result<Ed25519KeyPair> GenerateEd25519Key();

// The 64 raw bytes of an Ed25519 signature of `data` by the PEM private key (a package's detached
// signature, as "openssl pkeyutl -sign -rawin" makes it).
Result<std::string> SignEd25519(const std::string& private_key_pem, std::string_view data);

// Lower-case hexadecimal MD5 and SHA-256 digests (a package's checksum, a secret's fingerprint).
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);

// Random bytes from OpenSSL's generator.
Result<std::string> RandomBytes(size_t n);

// Writes ca.pem, ca.key, server.pem and server.key into `dir` (which must exist).
Error MakeCertificates(const std::string& dir);

// A self-signed certificate for `account` as the machine's certificate store holds an account's
// file-encryption certificate: subject common name `account`, extended key usage EFS. PEM text.
Result<std::string> MakeFileEncryptionCertificate(const std::string& account);

}  // namespace q9::tools
