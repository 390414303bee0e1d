/*
 * Lets a caller block until another thread delivers the record of a named user. Request registers
 * a pending entry, queues the query and waits on the entry's queue; Done, called from elsewhere,
 * fills matching entries and wakes their waiters. The set of pending entries is shared under
 * lock_, which is not held during the wait.
 */
#include "login_manager/login_manager.h"

#include "login_manager/log.h"
#include "protocol/payloads.h"
#include "user/user_interface.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::login_manager {

using user::context::UserCtx;

websocket::Conversation& loginManager::conversation() {
  return conversation_ != nullptr ? *conversation_ : websocket::GetConversation();
}

std::shared_ptr<loginRequest> loginManager::newRequest(const std::string& username) {
  auto request = std::make_shared<loginRequest>(username);
  std::lock_guard guard(lock_);
  LOG_DEBUG(log, "loginManager newRequest {}", username);
  requests_.insert(request);
  return request;
}

void loginManager::removeRequest(const std::shared_ptr<loginRequest>& request) {
  std::lock_guard guard(lock_);
  requests_.erase(request);
}

size_t loginManager::Pending() {
  std::lock_guard guard(lock_);
  return requests_.size();
}

Result<UserCtx> loginManager::waitRequest(const std::shared_ptr<loginRequest>& request,
                                          std::chrono::nanoseconds timeout) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  std::optional<bool> done = request->DoneQueue.Receive({}, deadline);
  // Needed after a timeout, or the abandoned entry would stay in the set. After an answer Done has
  // already erased it, and this erase finds nothing.
  removeRequest(request);
  if (!done) {
    LOG_DEBUG(log, "loginManager wait {} timeout", request->Username);
    return Error(ErrLoginRequestTimeout);
  }
  LOG_DEBUG(log, "loginManager wait {} done", request->Username);
  if (request->Forbidden) return Error(ErrUserForbidden);
  return request->Ctx;
}

void loginManager::Done(const UserCtx& record, bool forbidden) {
  std::lock_guard guard(lock_);
  // The whole set is walked because several callers may wait for the same name; each gets its own
  // copy of the record.
  for (auto it = requests_.begin(); it != requests_.end();) {
    const std::shared_ptr<loginRequest>& request = *it;
    if (!user::SameUsername(request->Username, record.Username)) {
      ++it;
      continue;
    }
    request->Ctx = record;
    request->Forbidden = forbidden;
    // The queue holds one value and each request is completed once, so this never waits.
    request->DoneQueue.Send(true);
    // Erasing drops the set's reference, so the alias `request` must not be used after this; the
    // waiter's own shared pointer keeps the entry alive.
    it = requests_.erase(it);
  }
}

Result<UserCtx> loginManager::Request(const std::string& username, std::chrono::nanoseconds timeout) {
  // Without a connection the caller gets the timeout error at once instead of waiting out
  // `timeout`.
  if (!utils::AgentFlags().Get(utils::WebsocketConnected)) return Error(ErrLoginRequestTimeout);
  // Registered before the query is queued, since a quick answer would otherwise reach Done with no
  // entry to complete.
  std::shared_ptr<loginRequest> request = newRequest(username);

  protocol::GetUsers query;
  query.users.push_back(protocol::GetSingleUser{username, 0});
  query.idType = std::string(protocol::kIdTypeUsername);
  if (Error err = conversation().BufferResponse(protocol::kChannelUser, query)) {
    removeRequest(request);
    if (Is(err, websocket::ErrWebsocketTimeout)) return Error(ErrLoginRequestTimeout);
    LOG_ERROR(log, "failed to buffer response {}", err);
    return Error(ErrInternal);
  }

  Result<UserCtx> result = waitRequest(request, timeout);
  // Only a timeout closes the connection; a forbidden user is a real answer and leaves it open.
  if (!result.ok() && Is(result.error(), ErrLoginRequestTimeout)) {
    // A server that does not answer a user query in time is treated as a dead link; the
    // websocket worker connects again.
    (void)conversation().CloseConnection();
  }
  return result;
}

ILoginManager& GetLoginManager() {
  static loginManager instance;
  return instance;
}

}  // namespace q9::login_manager
