/*
 * Checks that LoadTrustedRoots fills an OpenSSL store from the machine's authorities and adds
 * those of the file named by SSL_CERT_FILE. The first test loads once without the variable and
 * once with it, pointing at a freshly made root, and compares the number of certificates. The
 * second expects an error when the named file is missing.
 */
#include "platform/trusted_roots.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace q9::platform {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// Counts certificates only, since a store can hold revocation lists as well. The object list is
// borrowed from the store and must not be freed.
int CountCertificates(X509_STORE* store) {
  int count = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++count;
  }
  return count;
}

// A self-signed authority written as PEM to `path`.
void WriteSelfSignedRoot(const std::string& path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASSERT_NE(cert, nullptr);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("q9 test root"), -1,
                             -1, 0);
  // The issuer equals the subject, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  // Signing comes last because the signature covers all the fields set above.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  PEM_write_X509(out, cert);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST(TrustedRoots, TheMachineStoreLoadsAndAFileNamedBySslCertFileIsAdded) {
  // A variable inherited from the environment would add its certificates to the first count and
  // spoil the comparison.
  testing::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  Store machine(X509_STORE_new());
  ASSERT_FALSE(LoadTrustedRoots(machine.get()));
  const int from_machine = CountCertificates(machine.get());
  EXPECT_GT(from_machine, 0) << "the machine's ROOT store holds authorities (Wine copies the host's)";

  testing::TempDir dir;
  const std::string pem = dir.file("dev-root.pem");
  WriteSelfSignedRoot(pem);
  testing::ScopedEnv file("SSL_CERT_FILE", pem);
  Store with_file(X509_STORE_new());
  ASSERT_FALSE(LoadTrustedRoots(with_file.get()));
  // Exactly one more: the file adds to the machine's authorities and does not replace them.
  EXPECT_EQ(CountCertificates(with_file.get()), from_machine + 1);
}

TEST(TrustedRoots, AMissingSslCertFileIsAnError) {
  testing::TempDir dir;
  testing::ScopedEnv file("SSL_CERT_FILE", dir.file("missing.pem"));
  Store store(X509_STORE_new());
  Error err = LoadTrustedRoots(store.get());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("missing.pem"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace q9::platform
