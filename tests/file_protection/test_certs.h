// Small X.509 certificates made on the spot for the certificate lookup tests.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace q9::testing {

// The constructor's defaults let a test write just a name and a usage, as in {"svcaccount", kEfs}.
struct CertSpec {
  CertSpec(std::string cn, std::string eku, size_t pad = 0, std::string org = "")
      : common_name(std::move(cn)), extended_key_usage(std::move(eku)), padding(pad), organization(std::move(org)) {}
  std::string common_name;
  std::string extended_key_usage;  // as openssl config text, e.g. "1.3.6.1.4.1.311.10.3.4,clientAuth"; empty: none
  size_t padding = 0;              // bytes of an extra extension, to make large certificates
  std::string organization;        // optional second subject attribute
};

// The key is generated at the first call and kept until the process ends. Callers share the
// pointer and must not free it.
inline EVP_PKEY* TestKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

// The DER encoding of a self-signed certificate; empty on failure.
inline std::string MakeCertDer(const CertSpec& spec) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, TestKey());
  X509_NAME* name = X509_get_subject_name(cert);
  // The organization goes in ahead of the common name, so a reader that takes the first subject
  // attribute as the name would fail.
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0);
  }
  if (!spec.common_name.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  }
  // The issuer receives a copy of the name, so this must follow the last subject entry for both to
  // be equal.
  X509_set_issuer_name(cert, name);
  if (!spec.extended_key_usage.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, spec.extended_key_usage.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (spec.padding > 0) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    std::string filler(spec.padding, 'p');
    ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(filler.data()), static_cast<int>(filler.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, data);
    // X509_add_ext stores its own copy, so the extension and its parts are freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(oid);
  }
  std::string der;
  // Signing comes last because the signature covers everything set above.
  if (X509_sign(cert, TestKey(), EVP_sha256()) > 0) {
    unsigned char* out = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which must go back through
    // OPENSSL_free.
    int len = i2d_X509(cert, &out);
    if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  X509_free(cert);
  return der;
}

inline std::string DerToPem(const std::string& der) {
  // The parser moves this pointer forward, so it works on a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO and has to be copied before that is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

}  // namespace q9::testing
