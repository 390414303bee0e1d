// Sign-outs that failed after a person's rights were taken away (removed, disabled, demoted, a
// changed password or a status that is not "Active"), kept until a later pass of the user
// synchronisation finds nothing of the person left to sign out.
//
// The list lives in the file "pending_signouts" of the data folder, replaced whole on every
// change (a reader sees one list or the next), readable and writable by the agent's account only:
// the service account that shares the verifier store can neither add nor drop an entry. Entries
// are keyed by the server's user identifier: a later failure under a new name updates the entry
// of the same user, and an account is renamed only after its sign-out succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace q9::user {
class UserInterface;
}

namespace q9::handler {

inline constexpr const char* kPendingSignOutsFile = "pending_signouts";

// Times are seconds since 1970 (UTC).
struct PendingSignOut {
  std::string user_id;   // the server's identifier of the user
  std::string username;  // the local account's name as the agent last set it
  std::string reason;    // why the person had to be signed out
  int64_t since = 0;     // the first failed sign-out
  int64_t attempts = 0;  // failed sign-outs so far
  int64_t last_attempt = 0;
  std::string last_error;
};

Q9_JSON_FIELDS(PendingSignOut, Q9_FIELD("user_id", user_id), Q9_FIELD("username", username), Q9_FIELD("reason", reason),
               Q9_FIELD("since", since), Q9_FIELD("attempts", attempts), Q9_FIELD("last_attempt", last_attempt),
               Q9_FIELD("last_error", last_error))

// The list in the file `path`; empty when there is no file.
Result<std::vector<PendingSignOut>> ReadPendingSignOuts(const std::string& path);
// Replaces the file `path` with `pending` (mode 0600).
Error WritePendingSignOuts(const std::string& path, const std::vector<PendingSignOut>& pending);

// The agent's side, called inside the critical section of account changes. Each reads and writes
// the data folder's file; a failure to do so is logged, the pass goes on.

// Remembers that signing out `username` (the user `user_id`) failed with `err` because of
// `reason`; an entry of the same user is updated, its first failure kept.
void RememberFailedSignOut(const std::string& user_id, const std::string& username, std::string_view reason,
                           const Error& err);
// The user's sign-out succeeded (or found nothing to end): its entry, if any, goes.
void ForgetPendingSignOut(const std::string& user_id);
// Tries every remembered sign-out again. One that succeeds records the signed-out event and goes;
// one that finds nothing to end goes; one that fails again stays, with its count and error.
void RetryPendingSignOuts(user::UserInterface& accounts);

}  // namespace q9::handler
