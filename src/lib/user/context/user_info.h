// The server's user record and the agent's: the same thirteen fields in the same order.
#pragma once

#include "protocol/payloads.h"
#include "user/context/user_ctx.h"

namespace q9::user::context {

UserCtx FromUserInfo(const protocol::UserInfo& info);
protocol::UserInfo ToUserInfo(const UserCtx& user);

}  // namespace q9::user::context
