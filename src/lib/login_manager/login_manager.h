// Joins a sign-in that wants a user's current record to the server's answer: the sign-in
// registers a pending request and queues a "user" query; user synchronisation, once it has
// applied an answer, hands each record (or each refused name) to Done, which completes every
// pending request for that name.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "user/context/user_ctx.h"

namespace q9::websocket {
class Conversation;
}

namespace q9::login_manager {

inline const Sentinel ErrLoginRequestTimeout{"login request timeout"};
inline const Sentinel ErrUserForbidden{"user forbidden"};
inline const Sentinel ErrInternal{"Internal error"};

class ILoginManager {
 public:
  virtual ~ILoginManager() = default;
  // Completes the pending requests whose name matches `record.Username` (case-insensitively).
  virtual void Done(const user::context::UserCtx& record, bool forbidden) = 0;
  // Asks the server for the user's record and waits at most `timeout`. The error is one of
  // ErrLoginRequestTimeout, ErrUserForbidden and ErrInternal; the record is then empty.
  virtual Result<user::context::UserCtx> Request(const std::string& username, std::chrono::nanoseconds timeout) = 0;
};

// One pending request. Done writes Ctx and Forbidden before it puts the one value into the
// queue; the waiter reads them only after taking that value.
struct loginRequest {
  explicit loginRequest(std::string name) : Username(std::move(name)) {}
  std::string Username;
  user::context::UserCtx Ctx;
  bool Forbidden = false;
  Channel<bool> DoneQueue{1};
};

class loginManager : public ILoginManager {
 public:
  // `conversation` carries the queries; null means the process-wide conversation.
  explicit loginManager(websocket::Conversation* conversation = nullptr) : conversation_(conversation) {}

  void Done(const user::context::UserCtx& record, bool forbidden) override;
  Result<user::context::UserCtx> Request(const std::string& username, std::chrono::nanoseconds timeout) override;

  std::shared_ptr<loginRequest> newRequest(const std::string& username);
  Result<user::context::UserCtx> waitRequest(const std::shared_ptr<loginRequest>& request,
                                             std::chrono::nanoseconds timeout);
  void removeRequest(const std::shared_ptr<loginRequest>& request);
  // Number of pending requests (tests).
  size_t Pending();

 private:
  websocket::Conversation& conversation();

  websocket::Conversation* conversation_;
  std::mutex lock_;  // guards requests_
  std::set<std::shared_ptr<loginRequest>> requests_;
};

// The process-wide login manager, created on first use.
ILoginManager& GetLoginManager();

}  // namespace q9::login_manager
