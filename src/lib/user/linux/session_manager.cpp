/*
 * Probes two directories under a root folder, without starting any tool.
 */
#include "user/linux/session_manager.h"

#include <filesystem>
#include <system_error>

namespace q9::user::linux_accounts {

bool SessionManagerRuns(const std::string& system_root) {
  // An empty root would make the paths relative to the working directory.
  std::filesystem::path root(system_root.empty() ? "/" : system_root);
  // With an error code, a failed lookup counts as false and does not throw.
  std::error_code ec;
  return std::filesystem::is_directory(root / "run/systemd/system", ec) &&
         std::filesystem::is_directory(root / "run/systemd/sessions", ec);
}

}  // namespace q9::user::linux_accounts
