// The machine's certificate store through the seam, with a certificate this test adds to the
// machine's "TrustedPeople" store itself. Windows (and Wine) keep a deleted certificate's entry in
// some cases, so each run adds a certificate of its own (its own key and name) and looks for it.
#include "platform/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/file_protection.h"
#include "file_protection/test_certs.h"
#include "platform_win32/machine_cert_store.h"

namespace q9::platform {
namespace {

constexpr const char* kEfs = "1.3.6.1.4.1.311.10.3.4";

std::string UniqueName() {
  unsigned char bytes[8];
  EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
  std::string name = "q9-test-";
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

void AddToTrustedPeople(const std::string& der) { ASSERT_EQ(testing::AddToMachineStore(L"TrustedPeople", der), ""); }

Result<std::unique_ptr<CertStoreHandle>> OpenTrustedPeople() {
  return CertOpenStore(kCertStoreProvSystemW, 0, kCertSystemStoreLocalMachine, "TrustedPeople");
}

TEST(CertStore, EnumeratesAnAddedCertificateWithItsBytesAndEndsWithNotFound) {
  const std::string name = UniqueName();
  const std::string der = testing::MakeCertDer({name, kEfs});
  ASSERT_FALSE(der.empty());
  AddToTrustedPeople(der);

  auto store = OpenTrustedPeople();
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<CertContext> all;
  Error end;
  for (size_t i = 0;; ++i) {
    Result<CertContext> cert = CertEnumCertificatesInStore(**store, i);
    if (!cert.ok()) {
      end = cert.error();
      break;
    }
    all.push_back(std::move(*cert));
  }
  EXPECT_TRUE(Is(end, ErrCryptNotFound)) << end.message();
  size_t found = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Encoded == der) found = i;
  }
  ASSERT_LT(found, all.size()) << "the added certificate among " << all.size();
  EXPECT_EQ(all[found].EncodedSize, der.size());
  EXPECT_EQ(all[found].CertEncodingType, kX509AsnEncoding);

  // Any index may be asked for again, and past the end stays the end.
  Result<CertContext> again = CertEnumCertificatesInStore(**store, found);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->Encoded, der);
  EXPECT_TRUE(Is(CertEnumCertificatesInStore(**store, all.size()).error(), ErrCryptNotFound));
  EXPECT_TRUE(Is(CertEnumCertificatesInStore(**store, all.size() + 5).error(), ErrCryptNotFound));
  EXPECT_FALSE(CertCloseStore(std::move(*store), 0));
}

TEST(CertStore, TheEfsCertificateWalkFindsTheAccountsCertificateInTheRealStore) {
  const std::string name = UniqueName();
  const std::string without_efs = testing::MakeCertDer({name, "clientAuth"});
  const std::string with_efs = testing::MakeCertDer({name, kEfs});
  AddToTrustedPeople(without_efs);
  AddToTrustedPeople(with_efs);

  auto store = OpenTrustedPeople();
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::vector<std::string> found;
  Error err = crypto::lookupFileEncryptCert(**store, name, [&](const CertContext& cert) {
    found.push_back(cert.Encoded);
    return false;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(found, std::vector<std::string>{with_efs});
  EXPECT_FALSE(CertCloseStore(std::move(*store), 0));
}

TEST(CertStore, OnlyTheSystemProviderOpens) {
  EXPECT_FALSE(CertOpenStore(2 /* CERT_STORE_PROV_MEMORY */, 0, kCertSystemStoreLocalMachine, "TrustedPeople").ok());
  EXPECT_FALSE(CertOpenStore(kCertStoreProvSystemW, 0, kCertSystemStoreLocalMachine, std::string("a\0b", 3)).ok());
}

}  // namespace
}  // namespace q9::platform
