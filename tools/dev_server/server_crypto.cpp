/*
 * Wraps OpenSSL for the server: sealing, signing and verifying, key pairs, certificates and
 * digests. Keys, certificates, BIOs and contexts sit in unique_ptr aliases, so every early error
 * return releases them. Both certificate makers keep one order: NewCert fills in key, subject and
 * validity, the caller sets the issuer name, AddExt adds extensions, and X509_sign comes last
 * because the signature covers all the rest. No state is kept between calls.
 */
#include "server_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "base/json_codec.h"

namespace q9::tools {
namespace {

// The free function is a template argument, so the deleter holds no data and each alias calls the
// right OpenSSL function for its type.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// Works on memory BIOs only. The pointer leads into the BIO's own buffer, so the text is copied
// before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

Error WritePem(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return Errorf("cannot write '{}'", path);
  size_t n = std::fwrite(text.data(), 1, text.size(), f);
  // fclose comes first in the condition so that the file is closed even after a short write; its
  // result counts because buffered data may fail only at that point.
  bool ok = std::fclose(f) == 0 && n == text.size();
  return ok ? Error{} : Errorf("cannot write '{}'", path);
}

PKey NewEcKey() { return PKey(EVP_EC_gen("P-256")); }

// The result is unfinished: issuer name, extensions and signature are left to the caller.
Cert NewCert(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a client whose clock runs slightly behind still
  // accepts a new certificate; it ends 825 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Q9 development"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies the certificates that "hash" (the subject's public key) and
// "keyid" (the issuer's key identifier) are computed from, so the subject's key must be set
// beforehand.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("random source failed");
  }
  return out;
}

// The key length picks AES-128, AES-192 or AES-256; any other length is an error. A 32-byte
// plaintext gives 12 + 32 + 16 = 60 bytes, with the ciphertext at offset 12 and the tag at offset
// 44.
Result<std::string> SealAesGcm(std::string_view plaintext, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return Errorf("invalid AES key length {}", key.size());
  }
  // GCM loses both secrecy and integrity if a nonce repeats under one key, so each call draws a
  // new one and gives up when the random source fails.
  auto nonce = RandomBytes(12);
  if (!nonce.ok()) return nonce.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce->data());
  std::string out = *nonce;
  out.resize(12 + plaintext.size() + 16);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + 12);
  // GCM ciphertext is as long as the plaintext and the final step writes no bytes, but it
  // completes the tag, which can therefore be fetched only afterwards. The 12-byte nonce is
  // OpenSSL's default length for GCM, so no length is set.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, k, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()) != 1) {
    return Error::New("AES-GCM sealing failed");
  }
  return out;
}

// An error means the check could not be made, such as an unreadable key; a signature that does not
// match is a successful result holding false. Callers must test both.
Result<bool> VerifyRsaSha256(const std::string& public_key_pem, std::string_view data, std::string_view signature) {
  Bio bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New("cannot read the device's public key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return Error::New("cannot start verification");
  }
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // OpenSSL may return 0 or a negative number for a bad signature; anything but 1 counts as a
  // mismatch.
  return rc == 1;
}

Result<RsaKeyPair> GenerateRsaKey(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) return Error::New("RSA key generation failed");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key.get(), &der);  // PKCS#1 RSAPrivateKey for an RSA key
  if (n <= 0) return Error::New("cannot encode the private key");
  std::string der_text(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // i2d_PrivateKey allocated this buffer because `der` was null, so it is freed here, its private
  // key bytes cleared first.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return Error::New("cannot encode the public key");
  RsaKeyPair out;
  out.private_pkcs1_base64 = json::Base64Encode(der_text);
  out.public_pem = BioText(bio.get());
  return out;
}

// Both certificates are complete before the first file is written, so a failure in making them
// leaves `dir` untouched. A failed write, however, leaves the files written before it.
Error MakeCertificates(const std::string& dir) {
  PKey ca_key = NewEcKey();
  PKey server_key = NewEcKey();
  if (!ca_key || !server_key) return Error::New("key generation failed");
  Cert ca = NewCert(ca_key.get(), "Q9 development CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The subject key identifier has to be on the CA by now, since the server certificate's "keyid"
  // extension copies it.
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return Error::New("cannot make the CA certificate");
  }
  auto serial = RandomBytes(4);
  long serial_number = 2;
  // The first two random bytes form the serial: 0x01 and 0x02 give 2 + (65536 | 2) = 65540.
  // Starting at 2 keeps it apart from the CA's serial 1, and plain 2 is used when no random bytes
  // could be had.
  if (serial.ok())
    serial_number = 2 + (static_cast<unsigned char>((*serial)[0]) << 16 | static_cast<unsigned char>((*serial)[1]));
  Cert server = NewCert(server_key.get(), "localhost", serial_number);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // Clients match the host they dialled against the subject alternative names, so reaching the
  // server by any name or address not listed here fails host verification.
  if (!AddExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !AddExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return Error::New("cannot make the server certificate");
  }
  auto pem_of_cert = [](X509* c) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c);
    return BioText(bio.get());
  };
  auto pem_of_key = [](EVP_PKEY* k) {
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
  };
  if (Error e = WritePem(dir + "/ca.pem", pem_of_cert(ca.get()))) return e;
  if (Error e = WritePem(dir + "/ca.key", pem_of_key(ca_key.get()))) return e;
  if (Error e = WritePem(dir + "/server.pem", pem_of_cert(server.get()))) return e;
  return WritePem(dir + "/server.key", pem_of_key(server_key.get()));
}

// The private key is freed on return and never handed out; only the certificate survives.
Result<std::string> MakeFileEncryptionCertificate(const std::string& account) {
  PKey key = NewEcKey();
  if (!key) return Error::New("key generation failed");
  Cert cert = NewCert(key.get(), account.c_str(), 1);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // 1.3.6.1.4.1.311.10.3.4: encrypting file system.
  if (!AddExt(cert.get(), cert.get(), NID_ext_key_usage, "1.3.6.1.4.1.311.10.3.4") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Error::New("cannot make the file-encryption certificate");
  }
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioText(bio.get());
}

namespace {
std::string DigestHex(const EVP_MD* md, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High four bits first, so byte 0xA5 becomes "a5" and the text is twice the digest's length: 32
  // characters for MD5, 64 for SHA-256.
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}
}  // namespace

Result<Ed25519KeyPair> GenerateEd25519Key() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Error::New("Ed25519 key generation failed");
  Bio private_bio(BIO_new(BIO_s_mem()));
  Bio public_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1) {
    return Error::New("cannot encode the Ed25519 key");
  }
  return Ed25519KeyPair{BioText(private_bio.get()), BioText(public_bio.get())};
}

Result<std::string> SignEd25519(const std::string& private_key_pem, std::string_view data) {
  Bio bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Other key types are turned away here, because the signing below passes no digest, as Ed25519
  // requires.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return Error::New("not an Ed25519 private key");
  MdCtx ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  size_t len = signature.size();
  // Ed25519 signs the whole message in one call, with no separate update steps. `len` goes in as
  // the buffer's capacity and comes back as the length written.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error::New("Ed25519 signing failed");
  }
  signature.resize(len);
  return signature;
}

std::string Md5Hex(std::string_view data) { return DigestHex(EVP_md5(), data); }
std::string Sha256Hex(std::string_view data) { return DigestHex(EVP_sha256(), data); }

}  // namespace q9::tools
