/*
 * Turns errors into the numeric codes sent to clients. SetError always marks the response as
 * failed, even for an empty Error, whose code is 0.
 */
#include "ipc/protocol.h"

#include "login_manager/login_manager.h"

namespace q9::ipc {

int CodeOf(const Error& err) {
  if (!err) return kCodeOK;
  if (Is(err, login_manager::ErrUserForbidden)) return kCodeUserForbidden;
  if (Is(err, login_manager::ErrLoginRequestTimeout)) return kCodeRequestTimeout;
  return kCodeOther;
}

void ResponseWithError::SetError(const Error& err, std::string reason) {
  success = false;
  error.reason = std::move(reason);
  error.code = CodeOf(err);
}

}  // namespace q9::ipc
