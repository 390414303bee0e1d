// The configuration store: one file per key in the data folder, cached after the first read.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace q9::utils {

// The value of `key`, untrimmed: the whole file content. Cached once read; never re-read.
Result<std::string> GetConfig(const std::string& key);
// The value parsed as a whole signed decimal integer, or `fallback`.
int64_t GetIntConfig(const std::string& key, int64_t fallback);
// Writes the file (mode 0600) and, on success, the cache.
Error SetConfig(const std::string& key, const std::string& value);
// Empties the cache (tests only; the agent never does).
void ResetConfigCacheForTest();

}  // namespace q9::utils
