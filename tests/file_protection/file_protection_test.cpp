/*
 * Checks two decisions that need neither a certificate store nor a protected file: whether an
 * object identifier is in a list, and whether a DER certificate can serve an account for file
 * encryption. Certificates are made in memory by MakeCertDer from a short specification and handed
 * to IsFileEncryptCertFor, so each rule can be tried by changing one property.
 */
#include "crypto/file_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_protection/test_certs.h"

namespace q9::crypto {
namespace {

using q9::testing::CertSpec;
using q9::testing::MakeCertDer;

constexpr const char* kEfs = "1.3.6.1.4.1.311.10.3.4";

TEST(KeyUsage, ComparedComponentByComponent) {
  Result<ObjectIdentifier> efs = ParseObjectIdentifier(kEfs);
  ASSERT_TRUE(efs.ok());
  EXPECT_EQ(*efs, (ObjectIdentifier{1, 3, 6, 1, 4, 1, 311, 10, 3, 4}));
  const std::vector<ObjectIdentifier> list = {{1, 3, 6, 1, 5, 5, 7, 3, 2}, *efs};
  EXPECT_TRUE(existsKeyUsage(list, *efs));
  // Neither a shorter identifier that is a prefix of the listed one nor a longer one that starts
  // with it counts as equal.
  EXPECT_FALSE(existsKeyUsage(list, {1, 3, 6, 1, 4, 1, 311, 10, 3}));
  EXPECT_FALSE(existsKeyUsage(list, {1, 3, 6, 1, 4, 1, 311, 10, 3, 4, 1}));
  EXPECT_FALSE(existsKeyUsage({}, *efs));
  for (const char* bad : {"", "1..2", "1.2.", "a.b", "1.-2"}) EXPECT_FALSE(ParseObjectIdentifier(bad).ok()) << bad;
}

TEST(CertMatch, Rules) {
  struct Case {
    CertSpec spec;
    bool matches;
  };
  const std::string efs_and_client = std::string(kEfs) + ",clientAuth";
  const Case cases[] = {
      {{"svcaccount", kEfs}, true},
      {{"svcaccount", efs_and_client}, true},
      {{"svcaccount", kEfs, 0, "Velistra"}, true},
      {{"SvcAccount", kEfs}, false},   // letter case matters
      {{"svcaccount2", kEfs}, false},  // the whole name
      {{"svcaccoun", kEfs}, false},
      {{"svcaccount", ""}, false},  // no extended key usage
      {{"svcaccount", "clientAuth,serverAuth"}, false},
      {{"svcaccount", "1.3.6.1.4.1.311.10.3.4.1"}, false},
      {{"", kEfs}, false},  // no common name
  };
  for (const Case& c : cases) {
    std::string der = MakeCertDer(c.spec);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(IsFileEncryptCertFor(der, "svcaccount"), c.matches)
        << c.spec.common_name << " / " << c.spec.extended_key_usage;
  }
  std::string der = MakeCertDer({"svcaccount", kEfs});
  // A parser that stops at the end of the first structure would accept this input, so the match
  // must also require that all bytes were used.
  EXPECT_FALSE(IsFileEncryptCertFor(der + "x", "svcaccount"));  // trailing bytes
  EXPECT_FALSE(IsFileEncryptCertFor(der.substr(0, der.size() - 1), "svcaccount"));
  EXPECT_FALSE(IsFileEncryptCertFor("not a certificate", "svcaccount"));
  EXPECT_FALSE(IsFileEncryptCertFor("", "svcaccount"));
}

}  // namespace
}  // namespace q9::crypto
