/*
 * Keeps failed sign-outs in a JSON file and tries them again later. The file is the only state:
 * each operation loads the whole list and, where needed, writes the whole list back. Remembering
 * and forgetting share update(), which saves only when its callback reports a change, while the
 * retry builds a new list of what failed again. Since loading and saving are separate steps, two
 * callers at once could lose each other's change, so calls must not overlap.
 */
#include "handler/pending_signouts.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "activity/activity.h"
#include "handler/log.h"
#include "handler/user_sync.h"
#include "user/user_interface.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::handler {

namespace {

// Wraps the list so that the file holds an object with the key "pending", not a bare array.
struct PendingSignOutsFile {
  std::vector<PendingSignOut> pending;
};
Q9_JSON_FIELDS(PendingSignOutsFile, Q9_FIELD("pending", pending))

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<std::string> storePath() { return utils::GetDataFolder(kPendingSignOutsFile); }

Result<std::vector<PendingSignOut>> load() {
  Result<std::string> path = storePath();
  if (!path.ok()) return path.error();
  return ReadPendingSignOuts(*path);
}

void save(const std::vector<PendingSignOut>& pending) {
  Result<std::string> path = storePath();
  Error err = path.ok() ? WritePendingSignOuts(*path, pending) : path.error();
  if (err) LOG_ERROR(log, "Failed to write the pending sign-outs ({})", err);
}

// Applies `change` to the stored list and writes it back when `change` says it changed.
template <class Change>
void update(Change change) {
  Result<std::vector<PendingSignOut>> pending = load();
  if (!pending.ok()) {
    LOG_ERROR(log, "Failed to read the pending sign-outs ({})", pending.error());
    // An unreadable list is replaced rather than left to stop every later sign-out from being kept.
    pending = std::vector<PendingSignOut>{};
  }
  // After a failed read the callback works on an empty list. Remembering then writes a new file,
  // while forgetting finds nothing to erase and leaves the unreadable file in place.
  if (change(*pending)) save(*pending);
}

// The predicate holds a reference to `user_id`, so it must not outlive that string.
auto sameUser(const std::string& user_id) {
  return [&user_id](const PendingSignOut& e) { return e.user_id == user_id; };
}

}  // namespace

Result<std::vector<PendingSignOut>> ReadPendingSignOuts(const std::string& path) {
  std::error_code ec;
  // A missing file returns false with `ec` clear, whereas a failed check sets `ec`. This keeps "no
  // list yet" apart from "cannot tell".
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return Errorf("unable to read '{}' ({})", path, ec.message());
    return std::vector<PendingSignOut>{};
  }
  PendingSignOutsFile file;
  if (Error err = utils::ReadFileToStruct(path, file)) return Errorf("unable to read '{}' ({})", path, err);
  return std::move(file.pending);
}

Error WritePendingSignOuts(const std::string& path, const std::vector<PendingSignOut>& pending) {
  PendingSignOutsFile file{pending};
  return utils::WriteFile(path, json::ToJson(file));
}

void RememberFailedSignOut(const std::string& user_id, const std::string& username, std::string_view reason,
                           const Error& err) {
  // The identifier is the key of the list, so entries with an empty one would be taken for the
  // same user.
  if (user_id.empty() || isReservedName(username)) return;
  LOG_INFO(log, "The sign-out of {} is tried again at the next synchronisation", username);
  update([&](std::vector<PendingSignOut>& pending) {
    auto it = std::find_if(pending.begin(), pending.end(), sameUser(user_id));
    const int64_t now = NowSeconds();
    if (it == pending.end()) {
      // Attempts start at 0 because the shared lines below add one: a first failure is stored with
      // 1, a second with 2 and `since` unchanged. The push_back may move the elements, so `it` has
      // to be set again afterwards.
      pending.push_back(PendingSignOut{user_id, username, std::string(reason), now, 0, 0, {}});
      it = pending.end() - 1;
    }
    it->username = username;
    it->reason = std::string(reason);
    it->attempts += 1;
    it->last_attempt = now;
    it->last_error = err.message();
    return true;
  });
}

void ForgetPendingSignOut(const std::string& user_id) {
  update([&](std::vector<PendingSignOut>& pending) { return std::erase_if(pending, sameUser(user_id)) > 0; });
}

void RetryPendingSignOuts(user::UserInterface& accounts) {
  Result<std::vector<PendingSignOut>> pending = load();
  if (!pending.ok()) {
    LOG_ERROR(log, "Failed to read the pending sign-outs ({})", pending.error());
    // Unlike update(), a failed read here leaves the file as it is.
    return;
  }
  if (pending->empty()) return;
  std::vector<PendingSignOut> left;
  for (PendingSignOut& e : *pending) {
    // Skipped entries are not copied to `left`, so the final save drops them.
    if (e.user_id.empty() || isReservedName(e.username)) continue;
    LOG_INFO(log, "Retry the sign-out of {} ({})", e.username, e.reason);
    Error err = accounts.Logout(e.username);
    if (!err) {
      activity::AddUserSignedOut(e.username);
      continue;
    }
    // There was no session to end, so the entry goes without a signed-out event.
    if (Is(err, user::ErrUserAlreadyLoggedOut)) continue;
    LOG_ERROR(log, "Failed to logout user {} ({})", e.username, err);
    e.attempts += 1;
    e.last_attempt = NowSeconds();
    e.last_error = err.message();
    left.push_back(std::move(e));
  }
  // Saved once, after the loop: if the process stops midway, the old list remains and its entries
  // are tried again.
  save(left);
}

}  // namespace q9::handler
