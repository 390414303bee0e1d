// User synchronisation: keeps the local accounts, the verifier store and the random-key store's
// user rows in step with the server's users. The population follows the local accounts: a user
// is synchronised only while a local account of that name exists; accounts are never created.
//
// Every change of accounts or stores happens inside the critical section of account changes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_codec.h"
#include "protocol/payloads.h"
#include "user/context/user_ctx.h"
#include "websocket/conversation.h"

namespace q9::login_manager {
class ILoginManager;
}

namespace q9::handler {

// Never synchronised: never stored, modified, renamed, disabled or signed out.
inline constexpr std::string_view kReservedGuest = "guest";
inline constexpr std::string_view kReservedServiceAccount = "velsq9iaaccount";
bool isReservedName(std::string_view name);

// Conflict renames move the holder of a name to "<name>-<n>", n up to 999.
inline constexpr const char* kConflictFormat = "%s-%d";
inline constexpr int kConflictMaxAttempts = 999;

// Reconciles the local accounts with the stores, then asks the server about every stored user
// and every local account not stored yet (locally false), or re-applies the stored records to
// the local accounts (locally true; remote anyway when a local account appeared since the last
// call). Re-applied records only restrict: they disable, demote and sign out, and never enable,
// promote or rename, since the verifier store is shared with another account. Sign-outs that
// failed before are tried again first (pending_signouts.h). Success without doing anything when
// the critical section cannot be entered.
Error SyncUser(bool locally);

// "user": applies the server's answer to a user query.
class User final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "userChangedEvent": asks the server for the one changed user.
class UserChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// "groupChangedEvent": a full sync that asks the server.
class GroupChange final : public websocket::MessageHandlerInterface {
 public:
  void Handle(const json::Raw& data) override;
};

// Applies one server answer: removals of the entries the server does not know or refuses,
// updates of the records it sent, then the completions of waiting sign-ins (last registered
// first), all inside the critical section. Sign-outs that failed before are tried again first;
// one that fails here is remembered for the next pass.
void syncUsers(const std::vector<user::context::UserCtx>& stored, const std::vector<std::string>& notFound,
               const std::vector<std::string>& forbidden, const std::vector<protocol::UserInfo>& users,
               const std::string& idType);

// Writes the user's random-key store row; `dirty` marks the password as changed. An existing
// row keeps its password-dirty flag and last-login time.
Error insertToRandomDb(bool dirty, const protocol::UserInfo& user);
// Writes the user's verifier store row; a verifier the SRP engine refuses is stored as empty.
Error insertToVerifierDb(const protocol::UserInfo& user);
// Whether `name` names the same account as any element of `names`.
bool exists(std::string_view name, const std::vector<std::string>& names);

// Where user synchronisation sends its queries and completes waiting sign-ins. Null members are
// the process-wide instances; tests put their own in place.
struct UserSyncLinks {
  websocket::Conversation* conversation = nullptr;
  login_manager::ILoginManager* loginManager = nullptr;
};
UserSyncLinks& userSyncLinks();

// Forgets the local account list of the last SyncUser (tests: a fresh process).
void ResetPreviousLocalListForTest();

}  // namespace q9::handler
