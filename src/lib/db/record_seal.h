// What the agent keeps of each verifier-store row it writes, where only the agent can write: the
// row's digest. The verifier store is shared with another account, so a row read back counts as
// the agent's own only when its digest is the one kept; any other row is not acted on.
#pragma once

#include <string>

#include "user/context/user_ctx.h"

namespace q9::db {

// The SHA-256 digest of every field of `user`, each one length-prefixed so that no two different
// records share an encoding.
std::string RecordSeal(const user::context::UserCtx& user);

// Compares two seals in time independent of where they differ.
bool SameSeal(const std::string& a, const std::string& b);

}  // namespace q9::db
