/*
 * Checks how a record's method name and parameters decide whether x is derived from a password,
 * salt and user id. DeriveX is compared with a digest computed here by other means, and tables of
 * bad names and parameter strings must each fail with a particular sentinel, so a refusal for the
 * wrong reason does not pass. Verifiers from IssueVerifier go back through DeriveX in the shared
 * ExpectIssuedVerifierFits. Argon2id appears here just in parsing and refusals, so no test needs
 * its hash.
 */
#include "signin/password_method.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "signin/issued_check.h"
#include "signin/srp_client.h"

namespace q9::signin {
namespace {

// Sixteen bytes, several above 0x7f, to show that the salt is handled as raw binary. It must hold
// no zero byte, because building a string from a literal stops at the first one.
const std::string kSalt = "\x9a\x17\xc0\xff\xee\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b";

// SHA-256 through the one-shot EVP call, written apart from the library's own hashing.
std::string Digest(const std::string& data) {
  // The buffer fits the largest digest OpenSSL offers; SHA-256 sets `size` to 32, which trims the
  // result.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &size, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(out), size);
}

// The inner digest enters the outer hash as 32 raw bytes, not as hex, so the outer input is 16 +
// 32 = 48 bytes.
TEST(PasswordMethod, SrpSha256IsTheRfc5054FormOverTheUserId) {
  auto x = DeriveX("srp-sha256", "", kSalt, "u-alice", "correct horse");
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_EQ(*x, Digest(kSalt + Digest("u-alice:correct horse")));
  // The user id is part of x: the same password and salt give another x for another user.
  EXPECT_NE(*x, *DeriveX("srp-sha256", "", kSalt, "u-bob", "correct horse"));
}

TEST(PasswordMethod, UnknownOrRefusedMethodsDeriveNothing) {
  struct Case {
    std::string hash_type;
    MethodSet allowed;
    const Sentinel* error;
  };
  // Names must match exactly: another case, a shortened name or a trailing space makes a method
  // unknown. The last two rows use valid names that the caller's set leaves out, which is a
  // separate error.
  const std::vector<Case> cases = {
      {"", kLoginMethods, &ErrUnknownMethod},  // once taken as srp-sha256
      {"hex", kLoginMethods, &ErrUnknownMethod},  // the password as x: never a login method
      {"SRP-SHA256", kLoginMethods, &ErrUnknownMethod},
      {"argon2", kLoginMethods, &ErrUnknownMethod},
      {"argon2id ", kLoginMethods, &ErrUnknownMethod},
      {"srp-sha256", static_cast<MethodSet>(Method::kArgon2id), &ErrMethodRefused},
      {"argon2id", static_cast<MethodSet>(Method::kSrpSha256), &ErrMethodRefused},
  };
  for (const Case& c : cases) {
    // Argon2id gets valid parameters so that its row fails on the allowed set and not on the
    // metadata. The password "00ff" is valid hex, so the "hex" row cannot fail merely because the
    // password is unreadable as hex.
    std::string meta = c.hash_type == "argon2id" ? "m=8192,t=1,p=1" : "";
    auto x = DeriveX(c.hash_type, meta, kSalt, "u-alice", "00ff", c.allowed);
    ASSERT_FALSE(x.ok()) << "'" << c.hash_type << "'";
    EXPECT_TRUE(Is(x.error(), *c.error)) << x.error().message();
  }
}

TEST(PasswordMethod, HashMetaParsing) {
  struct Case {
    std::string meta;
    bool ok;
    Argon2Params params;
  };
  // Expected values are in the order memory in KiB, passes, lanes, whatever the order in the text:
  // "p=4,t=3,m=8192" gives {8192, 3, 4}. Memory is accepted from 8192 to 1048576, and the rows
  // with 8191 and 1048577 sit just outside.
  const std::vector<Case> cases = {
      {"m=65536,t=2,p=1", true, {65536, 2, 1}},
      {"p=4,t=3,m=8192", true, {8192, 3, 4}},                // any order
      {"m=1048576,t=10,p=16", true, {1048576, 10, 16}},      // the upper bounds themselves
      {"m=65536,t=2,p=1,x=1", false, {}},                    // unknown field
      {"m=65536,t=2,p=1,m=65536", false, {}},                // duplicate
      {"m=65536,t=2", false, {}},                            // missing lanes
      {"m=65536,p=1", false, {}},                            // missing passes
      {"t=2,p=1", false, {}},                                // missing memory
      {"", false, {}},
      {"m=1048577,t=2,p=1", false, {}},                      // over 1 GiB
      {"m=4294967295,t=2,p=1", false, {}},
      {"m=4294967296,t=2,p=1", false, {}},                   // past 32 bits
      {"m=65536,t=11,p=1", false, {}},                       // too many passes
      {"m=65536,t=2,p=17", false, {}},                       // too many lanes
      {"m=8191,t=2,p=1", false, {}},                         // too little memory
      {"m=65536,t=0,p=1", false, {}},
      {"m=65536,t=2,p=0", false, {}},
      {"m=065536,t=2,p=1", false, {}},                       // leading zero
      {"m=+65536,t=2,p=1", false, {}},
      {"m=65536, t=2,p=1", false, {}},                       // space
      {"m=65536,t=2,p=1,", false, {}},                       // trailing comma
      {"m=65536;t=2;p=1", false, {}},
      {R"({"m":65536,"t":2,"p":1})", false, {}},
      {"m=,t=2,p=1", false, {}},
      {"m65536,t=2,p=1", false, {}},
  };
  for (const Case& c : cases) {
    auto params = ParseArgon2Meta(c.meta);
    // Stops the test on a mismatch, since the branches below read the value or the error that this
    // result promises.
    ASSERT_EQ(params.ok(), c.ok) << "'" << c.meta << "'";
    if (c.ok) {
      EXPECT_EQ(*params, c.params) << c.meta;
    } else {
      EXPECT_TRUE(Is(params.error(), ErrBadHashMeta)) << params.error().message();
    }
  }
  // Formatting writes m, t, p in that order, a form the first row shows the parser accepts.
  EXPECT_EQ(FormatArgon2Meta(kArgon2Default), "m=65536,t=2,p=1");
}

// Parameters for a method that has none are an error rather than being ignored.
TEST(PasswordMethod, SrpSha256TakesNoParameters) {
  auto x = DeriveX("srp-sha256", "{}", kSalt, "u-alice", "pw");
  ASSERT_FALSE(x.ok());
  EXPECT_TRUE(Is(x.error(), ErrBadHashMeta));
}

TEST(PasswordMethod, IssuedSrpSha256VerifierBelongsToThePassword) { ExpectIssuedVerifierFits(Method::kSrpSha256); }

// 2097152 KiB is 2 GiB, twice the upper bound, while passes and lanes are in range, so memory
// alone causes the refusal. Issuing keeps the parser's limit, or it could produce records that
// sign-in then rejects.
TEST(PasswordMethod, IssuingRefusesParametersOutOfBounds) {
  auto issued = IssueVerifier(Method::kArgon2id, "u-alice", "pw", Argon2Params{2097152, 2, 1});
  ASSERT_FALSE(issued.ok());
  EXPECT_TRUE(Is(issued.error(), ErrBadHashMeta));
}

}  // namespace
}  // namespace q9::signin
