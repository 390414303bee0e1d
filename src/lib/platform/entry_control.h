// Who can change an entry of the file system: what the agent asks of its data folder and of every
// folder above it before it trusts them with its keys. A folder that another account can change
// (or replace, or point elsewhere) lets that account plant files the agent reads as its own.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace q9::platform {

enum class Control {
  kMissing,        // nothing has the name
  kTrusted,        // only the system's own accounts and the agent's can change it
  kOtherOwner,     // it belongs to another account, which can change it and what it holds
  kOthersReplace,  // other accounts may add, rename and remove what it holds
  kOthersAdd,      // other accounts may add to what it holds, not rename or remove what is not theirs
  kLink,           // a symbolic link or other reparse point: it names another place
};

struct EntryControl {
  Control control = Control::kMissing;
  std::string detail;  // the owner or the permissions, as the system shows them, for messages
};

class IEntryControl {
 public:
  virtual ~IEntryControl() = default;
  // Who controls the entry at `path` itself; a link there is reported, never followed.
  // Linux: the system's own account is root; the owner and the permission bits decide (named
  // entries of an access list are not judged). Windows: the owner decides (LocalSystem, the
  // Administrators group and TrustedInstaller are the system's); who else may add to a folder is
  // not judged, since Windows lets every user add folders to the machine's ProgramData.
  virtual Result<EntryControl> ControlOf(const std::string& path) = 0;
};

// The system's answers.
std::shared_ptr<IEntryControl> NewEntryControl();

}  // namespace q9::platform
