#include "signin/srp_client.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/srp.h>

#include <string>

namespace q9::signin {
namespace {

// The RFC 5054 2048-bit group's N, taken from OpenSSL's (deprecated) table apart from the client.
std::string GroupN(int multiple) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const SRP_gN* gn = SRP_get_default_gN("2048");
#pragma GCC diagnostic pop
  BIGNUM* n = BN_dup(gn->N);
  BN_mul_word(n, static_cast<BN_ULONG>(multiple));
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(n);
  return out;
}

// A server that sends B = 0 mod N makes S independent of the password; the client stops there.
TEST(SrpClient, RefusesAServerValueThatIsZeroModuloN) {
  for (const std::string& B : {std::string(1, '\0'), GroupN(1), GroupN(2)}) {
    SrpClient client;
    ASSERT_FALSE(client.Start());
    Error err = client.Finish(std::string(32, 'x'), B, "salt-bytes", "u-alice");
    EXPECT_TRUE(err) << "B of " << B.size() << " bytes";
    EXPECT_TRUE(client.Proof().empty());
  }
}

}  // namespace
}  // namespace q9::signin
