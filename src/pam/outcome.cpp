#include "outcome.h"

#include <security/_pam_types.h>

namespace q9::pam {

namespace {
// The agent's error codes on the pipe.
constexpr int kCodeChallengeFailed = 3;
constexpr int kCodeUserForbidden = 5;
constexpr int kCodeUnknownStatus = 7;
constexpr int kCodePasswordExpired = 11;
}  // namespace

Outcome OutcomeOfRefusal(int step, int code) {
  if (step == 1) {
    if (code == kCodeUserForbidden) return Outcome::kUnknownUser;
    if (code >= kCodeUnknownStatus && code <= kCodePasswordExpired) return Outcome::kInactiveUser;
    // 6: neither the server nor local records could answer (for instance not enrolled yet); 1,
    // 2: the agent could not serve the request.
    return Outcome::kUnavailable;
  }
  if (step == 3 && code == kCodeChallengeFailed) return Outcome::kWrongPassword;
  // Step 4 fails only when this side refused the agent's proof.
  if (step == 4) return Outcome::kAgentNotProved;
  return Outcome::kUnavailable;
}

int PamResult(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return PAM_SUCCESS;
    case Outcome::kWrongPassword:
    case Outcome::kWrongCode:
    case Outcome::kAgentNotProved:
      return PAM_AUTH_ERR;
    case Outcome::kUnknownUser:
    case Outcome::kInactiveUser:
      return PAM_USER_UNKNOWN;
    case Outcome::kUnavailable:
      return PAM_AUTHINFO_UNAVAIL;
  }
  return PAM_AUTH_ERR;
}

std::string_view Describe(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSuccess:
      return "signed in";
    case Outcome::kWrongPassword:
      return "wrong password";
    case Outcome::kWrongCode:
      return "one-time code refused";
    case Outcome::kAgentNotProved:
      return "the agent failed to prove the password";
    case Outcome::kUnknownUser:
      return "user unknown to the agent";
    case Outcome::kInactiveUser:
      return "user not active";
    case Outcome::kUnavailable:
      return "agent unavailable";
  }
  return "refused";
}

bool IsRecordedFailure(Outcome outcome) {
  return outcome == Outcome::kWrongPassword || outcome == Outcome::kWrongCode || outcome == Outcome::kInactiveUser;
}

}  // namespace q9::pam
