// AES-GCM sealing of the agent's stored secrets: the same sealing as the sign-in channel's, from
// the one implementation in the sign-in library.
#pragma once

#include "signin/aes_gcm.h"

namespace q9::crypto {

using signin::Decrypt;
using signin::Encrypt;
using signin::kNonceSize;
using signin::kTagSize;

}  // namespace q9::crypto
