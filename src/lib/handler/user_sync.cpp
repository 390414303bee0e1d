#include "handler/user_sync.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <unordered_map>
#include <utility>

#include "activity/activity.h"
#include "db/base_db.h"
#include "db/random_db.h"
#include "db/verifier_db.h"
#include "handler/log.h"
#include "handler/pending_signouts.h"
#include "handler/sync_name_index.h"
#include "login_manager/login_manager.h"
#include "protocol/message.h"
#include "srp/srp.h"
#include "user/context/user_info.h"
#include "user/user_interface.h"
#include "utils/critical_section.h"

namespace q9::handler {

using user::context::UserCtx;

namespace {

constexpr std::chrono::seconds kCriticalTimeout{5};
constexpr std::string_view kStatusActive = "Active";

// The local account names (reserved ones left out) seen by the last SyncUser. Read and written
// only inside the critical section.
std::vector<std::string>& previousLocalList() {
  static std::vector<std::string> names;
  return names;
}

// The server's fields of a user's random-key row; the rest (password-dirty flag, last sign-in)
// is the caller's.
void fillRandomRow(db::RandomDbUserCtx& row, const protocol::UserInfo& u) {
  row.UserID = u.id;
  row.Username = u.username;
  row.FullName = u.displayName;
  row.HashType = u.hashType;
  row.HashMeta = u.hashMeta;
}

// The verifier store's row of a server record. A verifier that the SRP engine would refuse is
// never stored: the row keeps an empty verifier, which no sign-in from the stores gets past.
UserCtx storedRow(const protocol::UserInfo& u) {
  UserCtx row = user::context::FromUserInfo(u);
  if (!row.SrpVerifier.empty() && !srp::IsVerifierTextValid(row.SrpVerifier.view())) {
    LOG_WARNING(log, "{} has no usable SRP verifier; it is stored without one", u.username);
    row.SrpVerifier = SecretString();
  }
  return row;
}

// Enters the critical section of account changes, logging a failure; true when entered.
bool enterCritical() {
  Error err = utils::EnterCritical(utils::SyncCritical(), kCriticalTimeout);
  if (!err) return true;
  if (Is(err, utils::ErrServiceAborted)) {
    LOG_ERROR(log, "lock user.SyncCritical, service aborted");
  } else {
    LOG_ERROR(log, "lock user.SyncCritical, {}", err);
  }
  return false;
}

// Leaves the critical section on every way out.
class CriticalGuard {
 public:
  CriticalGuard() = default;
  ~CriticalGuard() {
    if (Error err = utils::SyncCritical().Unlock()) LOG_ERROR(log, "unlock user.SyncCritical, {}", err);
  }
  CriticalGuard(const CriticalGuard&) = delete;
  CriticalGuard& operator=(const CriticalGuard&) = delete;
};

// Completions of waiting sign-ins, run last registered first when the guard goes.
class Completions {
 public:
  Completions() = default;
  ~Completions() {
    for (auto& step : std::views::reverse(steps_)) step();
  }
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

websocket::Conversation& conversation() {
  websocket::Conversation* c = userSyncLinks().conversation;
  return c != nullptr ? *c : websocket::GetConversation();
}

login_manager::ILoginManager& loginManager() {
  login_manager::ILoginManager* m = userSyncLinks().loginManager;
  return m != nullptr ? *m : login_manager::GetLoginManager();
}

Error sendGetUsers(const protocol::GetUsers& request) {
  if (Error err = conversation().BufferResponse(protocol::kChannelUser, request)) {
    LOG_ERROR(log, "Failed to buffer response '{}'", err);
    return err;
  }
  return {};
}

// A privilege change that signs the user out.
bool lowersPrivilege(std::string_view current, std::string_view wanted) {
  return (current == "administrator" && (wanted == "sudo" || wanted == "general")) ||
         (current == "sudo" && wanted == "general") || (current == "local_admin" && wanted == "general");
}

// Whether the account still has the privilege `was`; an account whose privilege cannot be read
// counts as changed, so that a demotion is never left with a session open.
bool privilegeKept(user::UserInterface& accounts, const std::string& name, const std::string& was) {
  Result<std::string> now = accounts.GetPrivilege(name);
  return now.ok() && *now == was;
}

// Re-applies a stored record to its account from the stores alone, with no server answer behind
// it. The verifier store is shared with another local account, so what a row says may only take
// rights away: the account is disabled or demoted when the row says so and then signed out;
// it is never enabled, promoted or renamed, and its display name stays as the server last set it.
Error restrictToStored(const UserCtx& s, user::UserInterface& accounts) {
  const std::string& name = s.Username;
  bool sign_out = false;
  std::string_view reason = "demoted";
  if (!s.IsEnabled()) {
    reason = "disabled";
    Result<bool> enabled = accounts.GetEnabled(name);
    if (!enabled.ok()) return enabled.error();
    if (*enabled) TRY(accounts.SetEnabled(name, false));
    sign_out = true;  // a disabled person keeps no session
  }
  Result<std::string> current = accounts.GetPrivilege(name);
  if (!current.ok()) return current.error();
  if (*current != user::context::kPrivilegeGeneral && s.Privilege != user::context::kPrivilegeAdministrator) {
    TRY(accounts.SetPrivilege(name, s.Privilege));
    sign_out = sign_out || !privilegeKept(accounts, name, *current);
  }
  if (!sign_out) return {};
  Error logout = accounts.Logout(name);
  if (logout && !Is(logout, user::ErrUserAlreadyLoggedOut)) {
    RememberFailedSignOut(s.UserID, name, reason, logout);
    return logout;
  }
  ForgetPendingSignOut(s.UserID);
  return {};
}

// Removes the user's rows from both stores.
Error removeFromStores(const UserCtx& user) {
  if (Error err = db::GetVerifierDb().Delete({user})) {
    LOG_ERROR(log, "VerifierDb Delete failed {} {}", user.UserID, err);
    return err;
  }
  db::RandomDbUserCtx row;
  row.UserID = user.UserID;
  if (Error err = db::GetRandomDb().DeleteUser(row)) {
    LOG_ERROR(log, "RandomDb Delete failed {} {}", user.UserID, err);
    return err;
  }
  return {};
}

// Phase 1 for one entry the server does not know or refuses.
void removeGone(const std::string& name, const UserCtx& matched, user::UserInterface& accounts) {
  LOG_INFO(log, "Remove account {} from db", name);
  if (Error err = db::GetVerifierDb().Delete({matched})) {
    LOG_ERROR(log, "VerifierDb Delete failed {} {}", matched.UserID, err);
    return;
  }
  db::RandomDbUserCtx row;
  row.UserID = matched.UserID;
  if (Error err = db::GetRandomDb().DeleteUser(row)) {
    LOG_ERROR(log, "RandomDb Delete failed {} {}", matched.UserID, err);
    return;
  }
  Result<bool> present = accounts.IsExists(name);
  if (!present.ok()) {
    LOG_ERROR(log, "user.IsExists {} {}", matched.UserID, present.error());
    return;
  }
  if (!*present) return;
  // Disabled first, then signed out, so that a sign-out that fails does not leave the account
  // open and a session ended is not followed by a new sign-in.
  Result<bool> enabled = accounts.GetEnabled(name);
  if (!enabled.ok()) {
    LOG_ERROR(log, "user.GetEnabled {} {}", matched.UserID, enabled.error());
  } else if (*enabled) {
    if (Error err = accounts.SetEnabled(name, false)) {
      LOG_ERROR(log, "user.SetEnabled {} {}", name, err);
    } else {
      activity::AddUserDisabled(name);
    }
  }
  Error logout = accounts.Logout(name);
  if (logout && !Is(logout, user::ErrUserAlreadyLoggedOut)) {
    LOG_ERROR(log, "user.Logout {} {}", name, logout);
    RememberFailedSignOut(matched.UserID, name, "removed", logout);
    return;
  }
  ForgetPendingSignOut(matched.UserID);
  if (!logout) activity::AddUserSignedOut(name);
}

// Phase 2 for one record the server sent: what its store writes are and what the account
// steps need to know. Store writes of one answer go out in one batch per store.
struct PlannedRecord {
  const protocol::UserInfo* u = nullptr;
  bool known = false;  // stored before this answer
  UserCtx stored;      // the stored record when known
  // The account's name as the agent last set it, when both stores agree on it: the verifier
  // store is writable by the sign-in component's account, the random-key store only by the agent,
  // so a row pointed at another account never makes that account the one renamed or signed out.
  std::optional<std::string> previousName;
  bool changed = false;
  UserCtx verifierRow;
  db::RandomDbUserCtx randomRow;
  bool skip = false;
};

// Looks the record up and works out its store rows. `verifierPlan` and `randomPlan` hold the rows
// planned earlier in the same answer, which later lookups see as if they were written already.
void planRecord(PlannedRecord& p, std::unordered_map<std::string, UserCtx>& verifierPlan,
                std::unordered_map<std::string, db::RandomDbUserCtx>& randomPlan) {
  const protocol::UserInfo& u = *p.u;
  if (auto it = verifierPlan.find(u.id); it != verifierPlan.end()) {
    p.known = true;
    p.stored = it->second;
  } else {
    Result<UserCtx> found = db::GetVerifierDb().GetByUserID(u.id);
    if (!found.ok() && !Is(found.error(), db::ErrUserNotFound)) {
      LOG_ERROR(log, "Update account (GetByUsername) failed {}, {}", u.username, found.error());
      p.skip = true;
      return;
    }
    p.known = found.ok();
    if (p.known) p.stored = std::move(found).value();
  }
  if (isReservedName(u.username)) {
    p.skip = true;
    return;
  }
  p.verifierRow = storedRow(u);
  bool dirty = true;  // a new user's password counts as changed
  if (p.known) {
    p.changed = p.stored.SrpSalt != u.srpSalt || p.stored.SrpVerifier != p.verifierRow.SrpVerifier;
    if (p.changed) LOG_INFO(log, "{} password changed", u.username);
    dirty = p.changed;
  }
  std::optional<db::RandomDbUserCtx> previous;
  if (p.known) {
    if (auto it = randomPlan.find(u.id); it != randomPlan.end()) {
      previous = it->second;
    } else {
      auto [existing, err] = db::GetRandomDb().GetUser(u.id, "");
      if (err && !Is(err, db::ErrUserNotFound)) {
        LOG_ERROR(log, "Failed to GetUser {}", err);
        LOG_ERROR(log, "fail to insert into random db ({})", err);
        p.skip = true;
        return;
      }
      if (!err) previous = std::move(existing);
    }
    if (previous && user::SameUsername(previous->Username, p.stored.Username)) p.previousName = p.stored.Username;
  }
  db::RandomDbUserCtx row;
  if (dirty) {
    row.PwDirty = true;
  } else if (previous) {
    row = *previous;
  }
  fillRandomRow(row, u);
  p.randomRow = row;
  randomPlan[u.id] = std::move(row);
  verifierPlan[u.id] = p.verifierRow;
}

// Writes the planned rows of both stores: one batch per store, and record by record only when a
// batch fails, so that one bad record does not hold back the others. A record whose random-key
// row cannot be written gets no verifier row.
void writePlanned(std::vector<PlannedRecord>& plan) {
  std::vector<db::RandomDbUserCtx> rows;
  for (const PlannedRecord& p : plan) {
    if (!p.skip) rows.push_back(p.randomRow);
  }
  if (!rows.empty() && db::GetRandomDb().InsertUser(rows)) {
    for (PlannedRecord& p : plan) {
      if (p.skip) continue;
      if (Error err = db::GetRandomDb().InsertUser({p.randomRow})) {
        LOG_ERROR(log, "Failed to InsertUser {}", err);
        LOG_ERROR(log, "fail to insert into random db ({})", err);
        p.skip = true;
      }
    }
  }
  std::vector<UserCtx> users;
  for (const PlannedRecord& p : plan) {
    if (!p.skip) users.push_back(p.verifierRow);
  }
  if (!users.empty() && db::GetVerifierDb().Insert(users)) {
    for (PlannedRecord& p : plan) {
      if (p.skip) continue;
      if (Error err = db::GetVerifierDb().Insert({p.verifierRow})) {
        LOG_ERROR(log, "fail to insert into verifier db ({})", err);
        p.skip = true;
      }
    }
  }
}

// Display name, privilege and enabled state of the record's account, if it exists. True when
// the record lowered the account's privilege and that took effect.
bool applyAccount(const protocol::UserInfo& u, user::UserInterface& accounts) {
  Result<bool> present = accounts.IsExists(u.username);
  if (!present.ok() || !*present) return false;
  Result<std::string> current = accounts.GetPrivilege(u.username);
  if (!current.ok()) {
    LOG_ERROR(log, "Failed to GetPrivilege for '{}' ({})", u.username, current.error());
    return false;
  }
  Result<bool> was_enabled = accounts.GetEnabled(u.username);
  if (!was_enabled.ok()) return false;
  UserCtx wanted = user::context::FromUserInfo(u);
  if (Error err = accounts.Modify(wanted)) {
    LOG_ERROR(log, "Update account (Modify) failed {}, {}", u.username, err);
  } else {
    if (*was_enabled != wanted.IsEnabled()) {
      if (*was_enabled) {
        activity::AddUserDisabled(u.username);
      } else {
        activity::AddUserEnabled(u.username);
      }
    }
    if (*current != u.privilege) activity::AddUserPrivilegeChanged(u.username, *current, u.privilege);
  }
  // A demotion that the account layer cannot make would sign the user out again at every pass.
  if (lowersPrivilege(*current, u.privilege) && !privilegeKept(accounts, u.username, *current)) {
    LOG_INFO(log, "{} privilege lower {} => {}", u.username, *current, u.privilege);
    return true;
  }
  return false;
}

// The account steps of one record whose stores were written. Sign-outs come last, once the
// record's restrictions have taken effect: a sign-out before them would let the user sign in
// again with the old rights, and a sign-out that fails must not keep the account from being
// disabled or demoted.
void applyRecord(const PlannedRecord& p, user::UserInterface& accounts) {
  const protocol::UserInfo& u = *p.u;
  bool must_sign_out = false;
  std::string_view reason;  // why a sign-out is due, for one that has to be tried again
  std::string signed_out_name = u.username;
  if (p.known) {
    const UserCtx& s = p.stored;
    LOG_INFO(log, "Check need logout for {}", s.Username);
    if (!p.previousName) {
      if (!accounts.SameUsername(s.Username, u.username)) {
        LOG_WARNING(log, "The stores disagree on the account name of {}: it is not renamed", u.username);
      }
    } else if (!accounts.SameUsername(s.Username, u.username)) {
      LOG_INFO(log, "User rename from {} to {}", s.Username, u.username);
      Error logout = accounts.LogoutWithoutCheck(s.Username);
      if (logout && !Is(logout, user::ErrUserAlreadyLoggedOut)) {
        LOG_ERROR(log, "Failed to logout user {} ({})", s.Username, logout);
        return;
      }
      ForgetPendingSignOut(u.id);  // nothing is left under the old name
      if (Error err = accounts.ForceRename(s.Username, u.username, kConflictFormat, kConflictMaxAttempts)) {
        LOG_ERROR(log, "Failed to rename user '{}' to '{}' ({})", s.Username, u.username, err);
        return;
      }
      activity::AddUserRenamed(s.Username, u.username);
    }
    must_sign_out = p.changed;
    if (p.changed) reason = "password changed";
    if (u.userStatus != kStatusActive) {
      LOG_INFO(log, "{} status not active", u.username);
      must_sign_out = true;
      reason = user::context::FromUserInfo(u).IsEnabled() ? "status not active" : "disabled";
    }
    if (p.previousName) signed_out_name = s.Username;
  } else {
    // A user met for the first time whose record disables the account keeps no session either.
    must_sign_out = !user::context::FromUserInfo(u).IsEnabled();
    reason = "disabled";
  }

  const bool lowered = applyAccount(u, accounts);
  if (!must_sign_out && !lowered) return;
  Error logout = accounts.Logout(u.username);
  if (logout && !Is(logout, user::ErrUserAlreadyLoggedOut)) {
    LOG_ERROR(log, "Failed to logout user {} ({})", u.username, logout);
    RememberFailedSignOut(u.id, u.username, must_sign_out ? reason : "demoted", logout);
    return;
  }
  ForgetPendingSignOut(u.id);
  // No activity is recorded for a sign-out that only the lowered privilege asked for.
  if (!logout && must_sign_out) activity::AddUserSignedOut(signed_out_name);
}

}  // namespace

bool isReservedName(std::string_view name) {
  return user::SameUsername(name, kReservedGuest) || user::SameUsername(name, kReservedServiceAccount);
}

bool exists(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (user::SameUsername(name, n)) return true;
  }
  return false;
}

UserSyncLinks& userSyncLinks() {
  static UserSyncLinks links;
  return links;
}

void ResetPreviousLocalListForTest() { previousLocalList().clear(); }

Error insertToVerifierDb(const protocol::UserInfo& user) {
  return db::GetVerifierDb().Insert({storedRow(user)});
}

Error insertToRandomDb(bool dirty, const protocol::UserInfo& user) {
  db::RandomDbUserCtx row;
  if (dirty) {
    row.PwDirty = true;
  } else {
    auto [stored, err] = db::GetRandomDb().GetUser(user.id, "");
    if (err && !Is(err, db::ErrUserNotFound)) {
      LOG_ERROR(log, "Failed to GetUser {}", err);
      return err;
    }
    if (!err) row = std::move(stored);
  }
  fillRandomRow(row, user);
  if (Error err = db::GetRandomDb().InsertUser({row})) {
    LOG_ERROR(log, "Failed to InsertUser {}", err);
    return err;
  }
  return {};
}

Error SyncUser(bool locally) {
  LOG_INFO(log, "Sync locally = {}", locally);
  if (!enterCritical()) return {};
  CriticalGuard guard;
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  RetryPendingSignOuts(*accounts);

  Result<std::vector<std::string>> listed = accounts->List();
  if (!listed.ok()) {
    LOG_ERROR(log, "Failed to List local usernames, {}", listed.error());
    return listed.error();
  }
  std::vector<std::string> local;
  local.reserve(listed->size());
  for (std::string& name : *listed) {
    if (!isReservedName(name)) local.push_back(std::move(name));
  }

  if (locally && !local.empty()) {
    NameIndex previous(previousLocalList());
    for (const std::string& name : local) {
      if (!previous.Contains(name)) {
        LOG_INFO(log, "user '{}' is a new user, sync remotely", name);
        locally = false;
        break;
      }
    }
  }
  previousLocalList() = local;
  NameIndex local_index(local);

  auto [stored, list_err] = db::GetVerifierDb().ListUsers();
  if (list_err) {
    LOG_ERROR(log, "Failed to List db users, {}", list_err);
    return list_err;
  }
  bool removed = false;
  for (const UserCtx& s : stored) {
    if (local_index.Contains(s.Username)) continue;
    LOG_DEBUG(log, "Remove account {} from db", s.Username);
    if (Error err = removeFromStores(s)) return err;
    removed = true;
  }
  if (removed) {
    auto [again, again_err] = db::GetVerifierDb().ListUsers();
    if (again_err) {
      LOG_ERROR(log, "Failed to List db users, {}", again_err);
      return again_err;
    }
    stored = std::move(again);
  }

  if (!locally) {
    if (!stored.empty()) {
      protocol::GetUsers by_id;
      by_id.idType = std::string(protocol::kIdTypeID);
      by_id.users.reserve(stored.size());
      for (const UserCtx& s : stored) by_id.users.push_back(protocol::GetSingleUser{s.UserID, s.Version});
      if (Error err = sendGetUsers(by_id)) return err;
    }
    NameIndex stored_index;
    for (size_t i = 0; i < stored.size(); ++i) stored_index.Add(stored[i].Username, i);
    protocol::GetUsers by_name;
    by_name.idType = std::string(protocol::kIdTypeUsername);
    for (const std::string& name : local) {
      if (!stored_index.Contains(name)) by_name.users.push_back(protocol::GetSingleUser{name, 0});
    }
    if (!by_name.users.empty()) {
      if (Error err = sendGetUsers(by_name)) return err;
    }
    return {};
  }

  Error last;
  for (const UserCtx& s : stored) {
    last = restrictToStored(s, *accounts);
    if (last) LOG_ERROR(log, "Modify user {} failed {}", s.Username, last);
  }
  return last;
}

void syncUsers(const std::vector<UserCtx>& stored, const std::vector<std::string>& notFound,
               const std::vector<std::string>& forbidden, const std::vector<protocol::UserInfo>& users,
               const std::string& idType) {
  if (!enterCritical()) return;
  CriticalGuard guard;      // released last,
  Completions completions;  // after the completions have run
  std::shared_ptr<user::UserInterface> accounts = user::UserInstance();
  login_manager::ILoginManager& logins = loginManager();
  RetryPendingSignOuts(*accounts);

  // Phase 1: entries the server does not know or refuses. The last matching stored record wins.
  const bool by_id = idType == protocol::kIdTypeID;
  const bool by_name = idType == protocol::kIdTypeUsername;
  std::unordered_map<std::string, size_t> id_index;
  NameIndex name_index;
  if (by_id) {
    id_index.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) id_index[stored[i].UserID] = i;
  } else if (by_name) {
    for (size_t i = 0; i < stored.size(); ++i) name_index.Add(stored[i].Username, i);
  }
  std::vector<const std::string*> gone;
  gone.reserve(notFound.size() + forbidden.size());
  for (const std::string& e : notFound) gone.push_back(&e);
  for (const std::string& e : forbidden) gone.push_back(&e);
  for (const std::string* entry : gone) {
    std::string name = by_name ? *entry : std::string();
    const UserCtx* matched = nullptr;
    if (by_id) {
      auto it = id_index.find(*entry);
      if (it != id_index.end()) matched = &stored[it->second];
    } else if (by_name) {
      std::vector<size_t> hits = name_index.Find(*entry);
      if (!hits.empty()) matched = &stored[hits.back()];
    }
    if (matched != nullptr) name = matched->Username;
    completions.Register([&logins, name] {
      if (name.empty()) return;
      UserCtx only_name;
      only_name.Username = name;
      logins.Done(only_name, true);
    });
    if (isReservedName(name) || matched == nullptr) continue;
    removeGone(name, *matched, *accounts);
  }

  // Phase 2: records the server sent. Every record completes its waiters, skipped ones too.
  std::vector<PlannedRecord> plan(users.size());
  std::unordered_map<std::string, UserCtx> verifier_plan;
  std::unordered_map<std::string, db::RandomDbUserCtx> random_plan;
  for (size_t i = 0; i < users.size(); ++i) {
    completions.Register([&logins, record = user::context::FromUserInfo(users[i])] { logins.Done(record, false); });
    plan[i].u = &users[i];
    planRecord(plan[i], verifier_plan, random_plan);
  }
  writePlanned(plan);
  for (const PlannedRecord& p : plan) {
    if (!p.skip) applyRecord(p, *accounts);
  }
  // Phase 3 runs as `completions` goes, before the critical section is released.
}

void User::Handle(const json::Raw& data) {
  protocol::UserInfos infos;
  if (Error err = protocol::DecodePayload(data, infos)) {
    LOG_ERROR(log, "fail to parse user ({})", err);
    return;
  }
  auto [stored, err] = db::GetVerifierDb().ListUsers();
  if (err) {
    LOG_ERROR(log, "fail to ListUsers ({})", err);
    return;
  }
  syncUsers(stored, infos.notFound, infos.forbidden, infos.users, infos.idType);
}

void UserChange::Handle(const json::Raw& data) {
  protocol::UserChangeMessage change;
  if (Error err = protocol::DecodePayload(data, change)) {
    LOG_ERROR(log, "Fail to parse user change: {}", err);
    return;
  }
  protocol::GetUsers request;
  Result<UserCtx> found = db::GetVerifierDb().GetByUserID(change.id);
  if (found.ok()) {
    request.idType = std::string(protocol::kIdTypeID);
    request.users.push_back(protocol::GetSingleUser{found->UserID, found->Version});
  } else if (!Is(found.error(), db::ErrUserNotFound)) {
    LOG_ERROR(log, "GetByUserID failed {}", found.error());
    return;
  } else {
    if (user::SameUsername(change.username, kReservedGuest)) return;
    Result<bool> present = user::UserInstance()->IsExists(change.username);
    if (!present.ok()) {
      LOG_ERROR(log, "user IsExists failed {}", present.error());
      return;
    }
    if (!*present) return;
    request.idType = std::string(protocol::kIdTypeUsername);
    request.users.push_back(protocol::GetSingleUser{change.username, 0});
  }
  (void)sendGetUsers(request);
}

void GroupChange::Handle(const json::Raw& data) {
  protocol::GroupChangeMessage change;
  if (Error err = protocol::DecodePayload(data, change)) {
    LOG_ERROR(log, "Fail to parse group change: {}", err);
    return;
  }
  if (Error err = SyncUser(false)) LOG_ERROR(log, "Fail to do Sync, {}", err);
}

}  // namespace q9::handler
