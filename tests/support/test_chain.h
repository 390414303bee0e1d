// A certificate authority and a TLS server certificate it issued, made on the spot: for the tests
// of the server chain check.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <initializer_list>
#include <string>

namespace q9::testing {

class TestChain {
 public:
  // A new authority (its own key, a serial number of its own) and a server certificate for
  // `dns_name` (subject alternative name, server authentication) that it signed.
  explicit TestChain(const std::string& dns_name) {
    ca_key_ = EVP_EC_gen("P-256");
    leaf_key_ = EVP_EC_gen("P-256");
    unsigned char tag[4] = {};
    (void)RAND_bytes(tag, sizeof tag);
    char name[64];
    std::snprintf(name, sizeof name, "Q9 test authority %02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);
    ca_ = Make(name, ca_key_, nullptr, ca_key_,
               {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    leaf_ = Make(dns_name, leaf_key_, ca_, ca_key_,
                 {{NID_basic_constraints, "CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, "DNS:" + dns_name}});
  }
  ~TestChain() {
    X509_free(leaf_);
    X509_free(ca_);
    EVP_PKEY_free(leaf_key_);
    EVP_PKEY_free(ca_key_);
  }
  TestChain(const TestChain&) = delete;
  TestChain& operator=(const TestChain&) = delete;

  [[nodiscard]] X509* ca() const { return ca_; }
  [[nodiscard]] X509* leaf() const { return leaf_; }
  [[nodiscard]] std::string CaDer() const { return Der(ca_); }
  [[nodiscard]] std::string LeafDer() const { return Der(leaf_); }

 private:
  struct Extension {
    int nid;
    std::string value;
  };

  static std::string Der(X509* cert) {
    unsigned char* bytes = nullptr;
    const int n = i2d_X509(cert, &bytes);
    std::string out(reinterpret_cast<const char*>(bytes), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(bytes);
    return out;
  }

  static X509* Make(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                    const std::initializer_list<Extension>& extensions) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    // Serial numbers differ between runs too: Wine's machine store keeps what a test once added.
    unsigned char random[8] = {1};
    if (RAND_bytes(random, sizeof random) == 1) {
      BIGNUM* bn = BN_bin2bn(random, sizeof random, nullptr);
      BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
      BN_free(bn);
    }
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const Extension& e : extensions) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.nid, e.value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }

  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* leaf_key_ = nullptr;
  X509* ca_ = nullptr;
  X509* leaf_ = nullptr;
};

}  // namespace q9::testing
