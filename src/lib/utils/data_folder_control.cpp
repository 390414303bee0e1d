#include "utils/data_folder_control.h"

#include <filesystem>

namespace q9::utils {

namespace {

namespace fs = std::filesystem;
using platform::Control;

// Why `entry` makes the data folder unsafe, or nothing. `is_data_folder`: others may not even add
// to the data folder itself, while a folder above it may let them add entries of their own.
Error Judge(const std::string& entry, const platform::EntryControl& c, bool is_data_folder) {
  switch (c.control) {
    case Control::kMissing:
    case Control::kTrusted:
      return {};
    case Control::kOtherOwner:
      return Errorf("'{}' belongs to {}, not to the system or the agent's account", entry, c.detail);
    case Control::kLink:
      return Errorf("'{}' is {}, which is not followed", entry, c.detail);
    case Control::kOthersReplace:
      return Errorf("other accounts may replace what '{}' holds ({})", entry, c.detail);
    case Control::kOthersAdd:
      if (!is_data_folder) return {};
      return Errorf("other accounts may add to '{}' ({})", entry, c.detail);
  }
  return Errorf("'{}' is controlled in a way this program does not know", entry);
}

}  // namespace

Error CheckDataFolderControl(const std::string& data_folder, platform::IEntryControl& control) {
  std::error_code ec;
  fs::path entry = fs::absolute(fs::path(data_folder), ec).lexically_normal();
  if (ec) return Errorf("cannot tell where '{}' is: {}", data_folder, ec.message());
  // "/x/y/" names /x/y; asked with its slash, a link there would be followed.
  if (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
  for (bool first = true;; first = false) {
    const std::string text = entry.string();
    Result<platform::EntryControl> c = control.ControlOf(text);
    if (!c.ok()) return Errorf("cannot tell who controls '{}': {}", text, c.error());
    if (first && c->control == Control::kMissing) return {};
    TRY(Judge(text, *c, first));
    const fs::path parent = entry.parent_path();
    if (parent == entry || parent.empty()) return {};
    entry = parent;
  }
}

Error CheckDataFolderControl(const std::string& data_folder) {
  return CheckDataFolderControl(data_folder, *platform::NewEntryControl());
}

}  // namespace q9::utils
