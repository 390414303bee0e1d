/*
 * Checks how IssueUsers turns user records with a clear password into records with a salt and an
 * SRP verifier. One test recomputes each verifier through the signin code from the issued record's
 * own fields, so issuing and signing in must agree on the derivation. The other passes malformed
 * records and expects an error for each.
 */
#include "user_issue.h"

#include <gtest/gtest.h>

#include "signin/srp_client.h"
#include "signin/totp.h"

namespace q9::tools {
namespace {

using Json = nlohmann::ordered_json;

TEST(IssueUsers, PasswordsBecomeVerifiersOfTheNamedOrDefaultMethod) {
  Json users = Json::array({
      {{"id", "u-alice"}, {"username", "alice"}, {"password", "alice's pw"}, {"totp", true}},
      {{"id", "u-bob"}, {"username", "bob"}, {"hashType", "srp-sha256"}, {"password", "bob's pw"}},
      {{"id", "u-carol"}, {"username", "carol"}, {"hashType", "srp-sha256"}, {"srpVerifier", "0a"}},
  });
  IssuedTotpKeys keys;
  auto issued = IssueUsers(users, signin::Method::kArgon2id, &keys);
  ASSERT_TRUE(issued.ok()) << issued.error().message();
  ASSERT_EQ(issued->size(), 3U);
  const char* passwords[] = {"alice's pw", "bob's pw"};
  const char* methods[] = {"argon2id", "srp-sha256"};
  // Only the first two records carry a password; the third brings its own verifier and is compared
  // whole at the end.
  for (size_t i = 0; i < 2; ++i) {
    const Json& r = (*issued)[i];
    EXPECT_FALSE(r.contains("password")) << "the clear text is never served";
    EXPECT_EQ(r["hashType"].get<std::string>(), methods[i]);
    auto salt = signin::HexToBytes(r["srpSalt"].get<std::string>());
    ASSERT_TRUE(salt.ok());
    // DeriveX is given the record's id, not its username, so a verifier issued from the username
    // would not match here.
    auto x = signin::DeriveX(r["hashType"].get<std::string>(), r["hashMeta"].get<std::string>(), *salt,
                             r["id"].get<std::string>(), passwords[i]);
    ASSERT_TRUE(x.ok()) << x.error().message();
    EXPECT_EQ(*signin::VerifierHex(*x), r["srpVerifier"].get<std::string>());
  }
  EXPECT_EQ((*issued)[0]["hashMeta"].get<std::string>(), signin::FormatArgon2Meta(signin::kArgon2Default));
  EXPECT_FALSE((*issued)[0].contains("totp"));
  ASSERT_EQ(keys.size(), 1U);
  EXPECT_EQ(keys[0].first, "alice");
  // The key reported beside the username must be the one in the record, or codes made from it
  // would not match.
  EXPECT_EQ((*issued)[0]["totpKey"].get<std::string>(), keys[0].second);
  EXPECT_TRUE(signin::DecodeTotpKey(keys[0].second).ok());
  EXPECT_EQ((*issued)[2], users[2]) << "a record without a password is served as written";
}

TEST(IssueUsers, MalformedRequestsAreRefused) {
  const std::vector<Json> bad = {
      {{"id", "u-a"}, {"username", "a"}, {"hashType", "md5"}, {"password", "pw"}},
      {{"id", "u-a"}, {"username", "a"}, {"password", 12}},
      {{"id", "u-a"}, {"username", "a"}, {"totp", "yes"}},
      Json("not a record"),
  };
  for (const Json& record : bad) {
    // Each record goes in alone, so one refusal cannot hide that another was accepted.
    auto issued = IssueUsers(Json::array({record}), signin::Method::kSrpSha256);
    EXPECT_FALSE(issued.ok()) << record.dump();
  }
}

}  // namespace
}  // namespace q9::tools
