// Owner-only access on Linux: mode bits and POSIX ACL entries, changed through a descriptor
// opened without following links, so that a link planted in the data folder never redirects
// the change to another file.
#include "platform/private_access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/file.h"
#include "platform/file_acl.h"
#include "platform/linux/acl_ptr.h"

namespace q9::platform {

namespace {

using linux_acl::AclPtr;
using linux_acl::TextPtr;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The uid of an account name in the agent's account database, or none.
std::optional<uid_t> PassThroughUid(const std::string& account) {
  constexpr std::string_view kUserSidPrefix = "S-1-22-1-";
  Result<std::string> sid = LookupAccountSid(account);
  if (!sid.ok() || !std::string_view(*sid).starts_with(kUserSidPrefix)) return std::nullopt;
  std::string_view id_text = std::string_view(*sid).substr(kUserSidPrefix.size());
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), uid);
  if (ec != std::errc() || end != id_text.data() + id_text.size()) return std::nullopt;
  return uid;
}

Result<std::string> AclText(acl_t acl) {
  TextPtr text(acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS));
  if (!text) return SystemError(errno);
  return std::string(text.get());
}

Error ClearPerms(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_clear_perms(set) != 0 || acl_set_permset(entry, set) != 0) {
    return SystemError(errno);
  }
  return {};
}

Error AddExecute(acl_entry_t entry) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0 || acl_add_perm(set, ACL_EXECUTE) != 0 || acl_set_permset(entry, set) != 0) {
    return SystemError(errno);
  }
  return {};
}

// The entry of named user `uid`, added without rights when missing.
Result<acl_entry_t> NamedUserEntry(acl_t* acl, uid_t uid) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) continue;
    bool same = *static_cast<uid_t*>(qualifier) == uid;
    acl_free(qualifier);
    if (same) return entry;
  }
  if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
      acl_set_qualifier(entry, &uid) != 0) {
    return SystemError(errno);
  }
  TRY(ClearPerms(entry));
  return entry;
}

// The owning group and "other" lose every right; named entries stay; the mask is recomputed.
Result<AclPtr> PrivateList(acl_t current, bool is_folder, const std::vector<std::string>& pass_through) {
  AclPtr acl(acl_dup(current));
  if (!acl) return SystemError(errno);
  bool named = false;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return SystemError(errno);
    if (tag == ACL_GROUP_OBJ || tag == ACL_OTHER) TRY(ClearPerms(entry));
    if (tag == ACL_USER || tag == ACL_GROUP) named = true;
  }
  if (is_folder) {
    for (const std::string& account : pass_through) {
      std::optional<uid_t> uid = PassThroughUid(account);
      if (!uid) continue;
      acl_t raw = acl.release();
      Result<acl_entry_t> granted = NamedUserEntry(&raw, *uid);
      acl.reset(raw);
      if (!granted.ok()) return granted.error();
      TRY(AddExecute(*granted));
      named = true;
    }
  }
  if (named) {
    acl_t raw = acl.release();
    int rc = acl_calc_mask(&raw);
    acl.reset(raw);
    if (rc != 0) return SystemError(errno);
  }
  if (acl_valid(acl.get()) != 0) return SystemError(EINVAL);
  return acl;
}

}  // namespace

Result<bool> MakePrivate(const std::string& path, const std::vector<std::string>& pass_through) {
  if (path.find('\0') != std::string::npos) return Error::New("invalid argument");
  // Non-blocking, so that a FIFO does not stall the open; it is left alone below anyway.
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return SystemError(errno);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return SystemError(errno);
  const bool is_folder = S_ISDIR(st.st_mode);
  if (!is_folder && !S_ISREG(st.st_mode)) return false;

  AclPtr current(acl_get_fd(file.fd));
  if (!current) return SystemError(errno);
  std::string before = TRY(AclText(current.get()));
  AclPtr wanted = TRY(PrivateList(current.get(), is_folder, pass_through));
  std::string after = TRY(AclText(wanted.get()));
  // Set-id and sticky bits have no place on the agent's files.
  const bool special_bits = (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0;
  if (before == after && !special_bits) return false;
  if (special_bits && ::fchmod(file.fd, st.st_mode & 0777) != 0) return SystemError(errno);
  if (acl_set_fd(file.fd, wanted.get()) != 0) return SystemError(errno);
  return true;
}

}  // namespace q9::platform
