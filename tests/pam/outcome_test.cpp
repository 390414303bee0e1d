#include "outcome.h"

#include <gtest/gtest.h>
#include <security/_pam_types.h>

namespace q9::pam {
namespace {

// Every refusal the agent can send maps to the PAM result a stack expects; only a wrong password
// (or code, or an agent that could not prove the password) is an authentication failure, and
// nothing but a full success is PAM_SUCCESS.
TEST(Outcome, AgentRefusalsMapToPamResults) {
  struct Case {
    int step;
    int code;
    int pam;
  } cases[] = {
      {1, 5, PAM_USER_UNKNOWN},  {1, 7, PAM_USER_UNKNOWN},      {1, 8, PAM_USER_UNKNOWN},
      {1, 9, PAM_USER_UNKNOWN},  {1, 10, PAM_USER_UNKNOWN},     {1, 11, PAM_USER_UNKNOWN},
      {1, 6, PAM_AUTHINFO_UNAVAIL}, {1, 1, PAM_AUTHINFO_UNAVAIL}, {1, 2, PAM_AUTHINFO_UNAVAIL},
      {2, 1, PAM_AUTHINFO_UNAVAIL}, {2, 2, PAM_AUTHINFO_UNAVAIL}, {3, 1, PAM_AUTHINFO_UNAVAIL},
      {3, 3, PAM_AUTH_ERR},      {4, 1, PAM_AUTH_ERR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PamResult(OutcomeOfRefusal(c.step, c.code)), c.pam) << c.step << "/" << c.code;
  }
  EXPECT_EQ(PamResult(Outcome::kSuccess), PAM_SUCCESS);
  EXPECT_EQ(PamResult(Outcome::kWrongCode), PAM_AUTH_ERR);
  EXPECT_EQ(PamResult(Outcome::kUnavailable), PAM_AUTHINFO_UNAVAIL);
}

TEST(Outcome, OnlyRefusalsOfKnownUsersAreRecordedAsFailedSignIns) {
  EXPECT_TRUE(IsRecordedFailure(Outcome::kWrongPassword));
  EXPECT_TRUE(IsRecordedFailure(Outcome::kWrongCode));
  EXPECT_TRUE(IsRecordedFailure(Outcome::kInactiveUser));
  EXPECT_FALSE(IsRecordedFailure(Outcome::kUnknownUser)) << "any name typed at a prompt would reach the server";
  EXPECT_FALSE(IsRecordedFailure(Outcome::kUnavailable));
  EXPECT_FALSE(IsRecordedFailure(Outcome::kSuccess));
}

}  // namespace
}  // namespace q9::pam
