/*
 * Presents plain files as registry keys and values: a backslash-separated key path becomes a
 * folder below a root, and a value is a file in that folder whose whole content is the string.
 * Opening a key checks the path part by part and stores the folder, and value lookups then read
 * below it. The machine id shares the file reader but not the key root.
 */
#include "platform/registry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file.h"

namespace q9::platform {

namespace {
std::filesystem::path RegistryRoot() {
  const char* root = std::getenv("Q9_REGISTRY_ROOT");
  return root != nullptr ? root : "/etc/velistra/registry";
}

Result<std::string> ReadWhole(const std::string& path) {
  Result<File> f = OpenFile(path, kRead, 0);
  if (!f.ok()) return f.error();
  return f->ReadAll();
}

// Keeps a name from standing for the folder itself or its parent. Slashes are not checked here, so
// both callers test for them as well.
bool ValidComponent(std::string_view part) { return !part.empty() && part != "." && part != ".."; }
}  // namespace

Result<RegistryKey> RegistryKey::OpenLocalMachine(std::string_view key_path) {
  std::filesystem::path dir = RegistryRoot();
  size_t start = 0;
  // The inclusive bound lets an empty path or a trailing backslash yield one last empty part,
  // which the check below refuses: `A\` gives "A", then "" at start 2.
  while (start <= key_path.size()) {
    size_t end = key_path.find('\\', start);
    std::string_view part =
        key_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A part must be one folder name. With a slash in it, `dir /= part` could go down several
    // levels or, for an absolute part, replace the root.
    if (!ValidComponent(part) || part.find('/') != std::string_view::npos) return ErrRegistryNotExist;
    dir /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return ErrRegistryNotExist;
  return RegistryKey(dir.string());
}

Result<std::string> RegistryKey::GetStringValue(std::string_view name) const {
  if (!ValidComponent(name) || name.find('/') != std::string_view::npos) return ErrRegistryNotExist;
  std::filesystem::path file = std::filesystem::path(location_) / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return ErrRegistryNotExist;
  return ReadWhole(file.string());
}

Result<std::string> MachineGuid() {
  const char* root = std::getenv("Q9_SYSROOT");
  std::filesystem::path path = std::filesystem::path(root != nullptr ? root : "/") / "etc/machine-id";
  Result<std::string> content = ReadWhole(path.string());
  if (!content.ok()) return content.error();
  std::string hex;
  for (char c : *content) {
    // Blanks and line ends are dropped wherever they stand, but dashes are not, so an id already
    // in UUID form is refused.
    if (c == '\n' || c == '\r' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return Error::New("machine-id is not hexadecimal");
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // The slices below start at 0, 8, 12, 16 and 20 and rely on exactly 32 digits, which leaves 12
  // for the last group.
  if (hex.size() != 32) return Error::New("machine-id is not 32 hexadecimal digits");
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Error SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Errorf("set {}: {}", name, SystemErrorText(errno));
  return {};
}

}  // namespace q9::platform
