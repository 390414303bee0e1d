// AES-GCM sealing of the agent's stored secrets: the same sealing as the sign-in channel's, from
// its one implementation in base.
#pragma once

#include "base/aes_gcm.h"

namespace q9::crypto {

using aes_gcm::Decrypt;
using aes_gcm::Encrypt;
using aes_gcm::kNonceSize;
using aes_gcm::kTagSize;

}  // namespace q9::crypto
