// What an issued record must satisfy: the password's x under the record's own fields gives its
// verifier, another password does not, and the salt keeps all its bytes on the way to the client.
#pragma once

#include <gtest/gtest.h>

#include "signin/password_method.h"
#include "signin/srp_client.h"

namespace q9::signin {

inline void ExpectIssuedVerifierFits(Method method) {
  const Argon2Params cheap{8192, 1, 1};
  auto issued = IssueVerifier(method, "u-alice", "correct horse", cheap);
  ASSERT_TRUE(issued.ok()) << issued.error().message();
  EXPECT_EQ(issued->hash_type, MethodName(method));
  EXPECT_EQ(issued->hash_meta, method == Method::kArgon2id ? "m=8192,t=1,p=1" : "");
  auto salt = HexToBytes(issued->salt_hex);
  ASSERT_TRUE(salt.ok());
  EXPECT_EQ(salt->size(), 16U);
  auto x = DeriveX(issued->hash_type, issued->hash_meta, *salt, "u-alice", "correct horse");
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_EQ(*VerifierHex(*x), issued->verifier_hex);
  auto other = DeriveX(issued->hash_type, issued->hash_meta, *salt, "u-alice", "correct horsf");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*VerifierHex(*other), issued->verifier_hex);
}

}  // namespace q9::signin
