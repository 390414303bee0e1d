/*
 * Serves configuration values from an in-memory map backed by one file per key. One mutex covers
 * both, so a read that fills the cache cannot interleave with a write and leave an older value
 * there.
 */
#include "utils/config.h"

#include <charconv>
#include <map>
#include <mutex>

#include "utils/data_folder.h"
#include "utils/file_routines.h"

namespace q9::utils {

namespace {
std::mutex g_config_mutex;  // guards the cache and the files together
std::map<std::string, std::string>& Cache() {
  // Allocated once and never deleted, so the map stays usable while other static objects are
  // destroyed at exit.
  static auto* cache = new std::map<std::string, std::string>();
  return *cache;
}
}  // namespace

Result<std::string> GetConfig(const std::string& key) {
  std::lock_guard guard(g_config_mutex);
  auto& cache = Cache();
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A failure here or in the read returns before anything is cached, so the next call tries the
  // file again.
  std::string path = TRY(GetDataFolder(key));
  std::string value = TRY(ReadFileToBytes(path));
  cache[key] = value;
  return value;
}

int64_t GetIntConfig(const std::string& key, int64_t fallback) {
  Result<std::string> value = GetConfig(key);
  if (!value.ok()) return fallback;
  const std::string& text = *value;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;  // Go's ParseInt accepts a leading plus sign
  int64_t parsed = 0;
  auto [ptr, ec] = std::from_chars(begin, end, parsed, 10);
  // The whole text must be a number in range: "42" gives 42, while "42\n", "12x", a lone "+" and
  // an empty file give the fallback.
  if (ec != std::errc() || ptr != end || begin == end) return fallback;
  return parsed;
}

Error SetConfig(const std::string& key, const std::string& value) {
  std::lock_guard guard(g_config_mutex);
  Result<std::string> path = GetDataFolder(key);
  if (!path.ok()) return path.error();
  if (Error err = WriteFile(*path, value, platform::kWrite | platform::kCreate | platform::kTruncate, 0600)) return err;
  Cache()[key] = value;
  return {};
}

void ResetConfigCacheForTest() {
  std::lock_guard guard(g_config_mutex);
  Cache().clear();
}

}  // namespace q9::utils
