// Argon2id through Debian's libargon2 (the Windows build has no libargon2 yet).
#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

#include "signin/issued_check.h"
#include "signin/password_method.h"
#include "signin/srp_client.h"

namespace q9::signin {
namespace {

std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// RFC 9106 section 5.3: Argon2id, version 0x13, 32 KiB, 3 passes, 4 lanes, with a secret and
// associated data. Computed with one thread, as the library computes its lanes.
TEST(Argon2id, Rfc9106TestVectorWithLanesComputedInOneThread) {
  uint8_t password[32], salt[16], secret[8], ad[12], tag[32];
  std::fill(std::begin(password), std::end(password), 0x01);
  std::fill(std::begin(salt), std::end(salt), 0x02);
  std::fill(std::begin(secret), std::end(secret), 0x03);
  std::fill(std::begin(ad), std::end(ad), 0x04);
  argon2_context ctx{};
  ctx.out = tag;
  ctx.outlen = sizeof tag;
  ctx.pwd = password;
  ctx.pwdlen = sizeof password;
  ctx.salt = salt;
  ctx.saltlen = sizeof salt;
  ctx.secret = secret;
  ctx.secretlen = sizeof secret;
  ctx.ad = ad;
  ctx.adlen = sizeof ad;
  ctx.t_cost = 3;
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(BytesToHex(Bytes(tag, sizeof tag)), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The "argon2id" method's x is libargon2's plain Argon2id tag of the password and salt.
TEST(Argon2id, MethodXIsTheArgon2idTag) {
  const std::string salt = "\x81saltsalt-salt!";
  const std::string password = "correct horse";
  uint8_t tag[32];
  ASSERT_EQ(argon2id_hash_raw(2, 8192, 2, password.data(), password.size(), salt.data(), salt.size(), tag, sizeof tag),
            ARGON2_OK);
  auto x = DeriveX("argon2id", "m=8192,t=2,p=2", salt, "u-alice", password);
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_EQ(*x, Bytes(tag, sizeof tag));
  // Every parameter takes part.
  EXPECT_NE(*x, *DeriveX("argon2id", "m=8192,t=2,p=1", salt, "u-alice", password));
  EXPECT_NE(*x, *DeriveX("argon2id", "m=8192,t=1,p=2", salt, "u-alice", password));
  EXPECT_NE(*x, *DeriveX("argon2id", "m=8200,t=2,p=2", salt, "u-alice", password));
}

TEST(Argon2id, IssuedVerifierBelongsToThePassword) { ExpectIssuedVerifierFits(Method::kArgon2id); }

TEST(Argon2id, ShortSaltIsRefused) {
  auto x = DeriveX("argon2id", "m=8192,t=1,p=1", "1234567", "u-alice", "pw");
  ASSERT_FALSE(x.ok());
  EXPECT_NE(x.error().message().find("salt"), std::string::npos) << x.error().message();
}

}  // namespace
}  // namespace q9::signin
