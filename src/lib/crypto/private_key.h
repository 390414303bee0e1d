// The device's private key text, kept in the data folder's "private.key" sealed under the device
// key.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::crypto {

// Seals the text under the device key and replaces "private.key" (permission bits 0600).
Error SetPrivateKey(std::string_view plain_private_key);

// Reads and opens "private.key".
Result<std::string> GetPrivateKey();

}  // namespace q9::crypto
