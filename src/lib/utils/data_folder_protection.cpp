/*
 * Restricts the data folder and its secret files to the agent's account, entry by entry. The list
 * of secret files is built once and shared with callers, and the outcome is gathered into a single
 * log line.
 */
#include "utils/data_folder_protection.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/private_access.h"
#include "utils/data_folder.h"
#include "utils/log.h"

namespace q9::utils {

const std::vector<std::string>& SecretDataFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> list = {"k2", "private.key", "device_signature", "quit_manager", "pending_signouts"};
    // Each store gives four names, such as "random.db", "random.db-wal", "random.db-shm" and
    // "random.db-journal", so the list has 5 + 3 * 4 = 17 entries.
    for (const char* store : {"random.db", "activity.db", "data/verifier.db"}) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) list.push_back(std::string(store) + suffix);
    }
    return list;
  }();
  return files;
}

void ProtectDataFolder() {
  // The empty entry resolves to the data folder itself.
  std::vector<std::string> entries = {"", "data"};
  entries.insert(entries.end(), SecretDataFiles().begin(), SecretDataFiles().end());
  std::vector<std::string> changed;
  for (const std::string& entry : entries) {
    Result<std::string> path = GetDataFolder(entry);
    if (!path.ok()) {
      LOG_WARNING(log, "Failed to restrict access to '{}' ({})", entry, path.error());
      // One entry's failure does not keep the remaining ones from being restricted.
      continue;
    }
    Result<bool> made_private = platform::MakePrivate(*path);
    if (!made_private.ok()) {
      LOG_WARNING(log, "Failed to restrict access to '{}' ({})", *path, made_private.error());
    } else if (*made_private) {
      changed.push_back(entry.empty() ? "the data folder" : entry);
    }
  }
  if (!changed.empty()) {
    LOG_INFO(log, "Restricted access to the agent's account: {}", fmt::join(changed, ", "));
  }
}

}  // namespace q9::utils
