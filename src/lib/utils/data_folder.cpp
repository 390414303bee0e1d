/*
 * Builds paths below the system's common application data folder, purely as text.
 */
#include "utils/data_folder.h"

#include <filesystem>

#include "platform/system_paths.h"

namespace q9::utils {

Result<std::string> GetDataFolder(std::string_view sub_path) {
  Result<std::string> common = platform::CommonAppDataFolder();
  if (!common.ok()) return Errorf("unable to find program data path ({})", common.error());
  if (common->empty()) return Error::New("unable to find program data path");
  std::filesystem::path p = std::filesystem::path(*common) / "Velistra" / "Q9IdentityAgent";
  // Keep `sub_path` relative: joining an absolute path would replace the data folder instead of
  // extending it.
  if (!sub_path.empty()) p /= std::filesystem::path(sub_path);
  return p.lexically_normal().string();
}

}  // namespace q9::utils
