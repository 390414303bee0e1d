// What a sign-in came to, and the PAM result each outcome gives.
#pragma once

#include <string_view>

namespace q9::pam {

enum class Outcome {
  kSuccess,
  kWrongPassword,     // the agent refused the proof: PAM_AUTH_ERR
  kWrongCode,         // the one-time code was missing, wrong or already used: PAM_AUTH_ERR
  kAgentNotProved,    // the agent's own proof did not match: PAM_AUTH_ERR, never a fallback
  kUnknownUser,       // the agent does not know the user (or refuses the name): PAM_USER_UNKNOWN
  kInactiveUser,      // known, but not "Active": PAM_USER_UNKNOWN
  kUnavailable,       // no agent, no answer in time, not enrolled, no master key, unknown method,
                      // a broken exchange: PAM_AUTHINFO_UNAVAIL
};

// The outcome of a handshake that failed at `step` (1 to 4) with the agent's error `code`.
Outcome OutcomeOfRefusal(int step, int code);

// The PAM result of an outcome.
int PamResult(Outcome outcome);

// A short word for the system log: names the outcome, never a secret.
std::string_view Describe(Outcome outcome);

// Whether the outcome is a sign-in attempt the activity log records as failed: someone tried a
// user the agent knows and was refused. Unknown names and an absent agent are not recorded.
bool IsRecordedFailure(Outcome outcome);

}  // namespace q9::pam
