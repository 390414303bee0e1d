// Who controls an entry on Linux: its owner and its permission bits, read without following a
// link at the path.
#include "platform/entry_control.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/file.h"

namespace q9::platform {

namespace {

// "uid 65534 (nobody)", or the number alone for an account the system does not name.
std::string OwnerText(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return fmt::format("uid {} ({})", uid, found->pw_name);
  }
  return fmt::format("uid {}", uid);
}

class LinuxEntryControl final : public IEntryControl {
 public:
  Result<EntryControl> ControlOf(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return EntryControl{Control::kMissing, {}};
      return Error::New(SystemErrorText(errno));
    }
    if (S_ISLNK(st.st_mode)) return EntryControl{Control::kLink, "a symbolic link"};
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return EntryControl{Control::kOtherOwner, OwnerText(st.st_uid)};
    const std::string mode = fmt::format("mode {:04o}", st.st_mode & 07777);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // With the sticky bit only the owner of an entry (or of the folder) may rename or remove it.
      const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
      return EntryControl{sticky ? Control::kOthersAdd : Control::kOthersReplace, mode};
    }
    return EntryControl{Control::kTrusted, mode};
  }
};

}  // namespace

std::shared_ptr<IEntryControl> NewEntryControl() { return std::make_shared<LinuxEntryControl>(); }

}  // namespace q9::platform
