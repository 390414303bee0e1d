// POSIX ACLs (libacl) standing in for Windows access lists.
#include "platform/file_acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/linux/acl_ptr.h"

namespace q9::platform {

namespace {

using linux_acl::AclPtr;
using linux_acl::TextPtr;

// LookupAccountSid writes the user prefix; ResolveTrustee accepts both and tells users from groups
// by them.
constexpr std::string_view kUserSidPrefix = "S-1-22-1-";
constexpr std::string_view kGroupSidPrefix = "S-1-22-2-";

// Guards the string behind AccountRoot, which lookups and SetAccountDatabaseRoot may reach from
// different threads.
std::mutex g_root_mutex;
std::string& AccountRoot() {
  static std::string root = "/";
  return root;
}

std::string CurrentAccountRoot() {
  // Returns a copy, so a lookup keeps one root to its end even if another thread changes it
  // meanwhile.
  std::lock_guard guard(g_root_mutex);
  return AccountRoot();
}

bool ParseId(std::string_view text, unsigned& out);

// The id (third field) of the entry called `name` in <root>/etc/<file>.
Result<unsigned> LookupInFile(const std::string& root, const char* file, const std::string& name) {
  std::ifstream in(std::filesystem::path(root) / "etc" / file, std::ios::binary);
  if (!in) return SystemError(errno != 0 ? errno : ENOENT);
  std::string text{std::istreambuf_iterator<char>(in), {}};
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    // For "alice:x:1001:1001:" the first colon is at 5 and the second at 7, so the id text starts
    // at 8 and is cut to "1001". A last line without a newline is handled as well.
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    size_t name_end = line.find(':');
    if (name_end == std::string_view::npos || line.substr(0, name_end) != name) continue;
    size_t id_begin = line.find(':', name_end + 1);
    if (id_begin == std::string_view::npos) continue;
    std::string_view id_text = line.substr(id_begin + 1);
    id_text = id_text.substr(0, id_text.find(':'));
    unsigned id = 0;
    // An entry whose id does not parse is passed over, and the search goes on to later lines.
    if (ParseId(id_text, id)) return id;
  }
  return Error(ErrNoneMapped);
}

Result<uid_t> LookupUser(const std::string& name) {
  // Any root but "/" bypasses NSS entirely, so names known only to the system are not found there.
  if (std::string root = CurrentAccountRoot(); root != "/") {
    Result<unsigned> id = LookupInFile(root, "passwd", name);
    if (!id.ok()) return id.error();
    return static_cast<uid_t>(*id);
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  // getpwnam_r returns its error code directly. An unknown name is no error to it but a null
  // `found`, which becomes ErrNoneMapped.
  if (rc != 0) return SystemError(rc);
  if (found == nullptr) return Error(ErrNoneMapped);
  return found->pw_uid;
}

Result<gid_t> LookupGroup(const std::string& name) {
  if (std::string root = CurrentAccountRoot(); root != "/") {
    Result<unsigned> id = LookupInFile(root, "group", name);
    if (!id.ok()) return id.error();
    return static_cast<gid_t>(*id);
  }
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
  if (rc != 0) return SystemError(rc);
  if (found == nullptr) return Error(ErrNoneMapped);
  return found->gr_gid;
}

bool ParseId(std::string_view text, unsigned& out) {
  // The whole text must be one number: "1000" passes, while "", "-1", "1000x" and a value too
  // large for unsigned fail. `out` may be changed even on failure, so use it only after true.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The ACL tag and qualifier of a trustee.
struct Principal {
  // Only ACL_USER and ACL_GROUP are used here; the entries of the owner, the owning group and
  // others have no qualifier and are not addressed by trustees.
  acl_tag_t tag = ACL_USER;
  unsigned id = 0;
};

Result<Principal> ResolveTrustee(const AccessTrustee& t) {
  if (t.MultipleTrusteeOperation != kNoMultipleTrustee) return SystemError(EINVAL);
  if (t.TrusteeForm == kTrusteeIsSid) {
    std::string_view sid = t.Name;
    unsigned id = 0;
    // "S-1-22-1-1000" becomes user 1000 and "S-1-22-2-100" group 100. No check is made that such
    // an account exists.
    if (sid.starts_with(kUserSidPrefix) && ParseId(sid.substr(kUserSidPrefix.size()), id))
      return Principal{ACL_USER, id};
    if (sid.starts_with(kGroupSidPrefix) && ParseId(sid.substr(kGroupSidPrefix.size()), id)) {
      return Principal{ACL_GROUP, id};
    }
    return Error(ErrNoneMapped);
  }
  if (t.TrusteeForm != kTrusteeIsName) return SystemError(EINVAL);
  if (t.TrusteeType != kTrusteeIsGroup) {
    Result<uid_t> uid = LookupUser(t.Name);
    if (uid.ok()) return Principal{ACL_USER, *uid};
    // Only an unknown name of unspecified type goes on to the groups. A trustee declared a user
    // stops here, and so does a failed lookup, which must not turn into a group that shares the
    // name.
    if (t.TrusteeType == kTrusteeIsUser || !Is(uid.error(), ErrNoneMapped)) return uid.error();
  }
  Result<gid_t> gid = LookupGroup(t.Name);
  if (!gid.ok()) return gid.error();
  return Principal{ACL_GROUP, *gid};
}

// Read, write and execute bits of a Windows access mask.
acl_perm_t PermissionsOf(uint32_t mask) {
  constexpr uint32_t kFileReadData = 0x1, kFileWriteData = 0x2, kFileAppendData = 0x4, kFileExecute = 0x20;
  acl_perm_t perms = 0;
  // Generic and file-specific bits both count: 0xA0000000 (generic read and execute) gives r-x,
  // and 0x6 (write and append data) gives -w-. Bits without a counterpart are ignored.
  if (mask & (kGenericAll | kGenericRead | kFileReadData)) perms |= ACL_READ;
  if (mask & (kGenericAll | kGenericWrite | kFileWriteData | kFileAppendData)) perms |= ACL_WRITE;
  if (mask & (kGenericAll | kGenericExecute | kFileExecute)) perms |= ACL_EXECUTE;
  return perms;
}

// Finds the entry with the same tag and id, or null. The result points into `acl` and is not freed
// separately.
acl_entry_t FindEntry(acl_t acl, const Principal& who) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != who.tag) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) continue;
    unsigned id = who.tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
    // libacl allocates each qualifier, so it is freed as soon as the id is copied out.
    acl_free(qualifier);
    if (id == who.id) return entry;
  }
  return nullptr;
}

Error SetPerms(acl_entry_t entry, acl_perm_t perms, bool add) {
  acl_permset_t set;
  if (acl_get_permset(entry, &set) != 0) return SystemError(errno);
  // Without `add` the old rights go first, so that only `perms` remain.
  if (!add) acl_clear_perms(set);
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((perms & p) && acl_add_perm(set, p) != 0) return SystemError(errno);
  }
  if (acl_set_permset(entry, set) != 0) return SystemError(errno);
  return {};
}

// Applies one entry to the list. It takes a pointer to the list because acl_create_entry may move
// it. After an error the list can hold a half-built entry, so the caller must discard it.
Error MergeEntry(acl_t* acl, const ExplicitAccess& access) {
  // POSIX ACLs have no deny entries, and a file has nothing to pass inheritance on to.
  if (access.AccessMode != kGrantAccess && access.AccessMode != kSetAccess && access.AccessMode != kRevokeAccess) {
    return SystemError(ENOTSUP);
  }
  Result<Principal> who = ResolveTrustee(access.Trustee);
  if (!who.ok()) return who.error();
  acl_entry_t entry = FindEntry(*acl, *who);
  if (access.AccessMode == kRevokeAccess) {
    // Revoking a trustee without an entry succeeds and changes nothing.
    if (entry != nullptr && acl_delete_entry(*acl, entry) != 0) return SystemError(errno);
    return {};
  }
  if (entry == nullptr) {
    if (acl_create_entry(acl, &entry) != 0) return SystemError(errno);
    if (acl_set_tag_type(entry, who->tag) != 0) return SystemError(errno);
    // The qualifier must point to the type that belongs to the tag. libacl copies the value, so
    // locals are enough.
    uid_t uid = who->id;
    gid_t gid = who->id;
    void* qualifier = who->tag == ACL_USER ? static_cast<void*>(&uid) : static_cast<void*>(&gid);
    if (acl_set_qualifier(entry, qualifier) != 0) return SystemError(errno);
    // A new entry starts without rights, so that granting below adds to nothing.
    if (Error err = SetPerms(entry, 0, false)) return err;
  }
  // On an entry with r--, granting write gives rw-, while setting write gives -w-.
  return SetPerms(entry, PermissionsOf(access.AccessPermissions), access.AccessMode == kGrantAccess);
}

// A list with the required owner, group and other entries and no rights: what remains of a
// file's list when it is replaced by the given entries alone.
Result<AclPtr> EmptyList() {
  // These three entries are the minimum acl_valid accepts; the mask that named entries need is
  // added later by acl_calc_mask.
  AclPtr acl(acl_from_text("u::---,g::---,o::---"));
  if (!acl) return SystemError(errno);
  return acl;
}

}  // namespace

Result<std::optional<AccessList>> GetFileDacl(const std::string& path) {
  AclPtr acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return SystemError(errno);
  // Numeric ids keep the text independent of account names, so it can be parsed again even where
  // an id has no name.
  TextPtr text(acl_to_any_text(acl.get(), nullptr, ',', TEXT_NUMERIC_IDS));
  if (!text) return SystemError(errno);
  return std::optional<AccessList>(AccessList{text.get()});
}

// Parses the old list or starts from EmptyList, merges the entries in order, then recomputes the
// mask and checks the result. Nothing is written to a file; SetFileDacl does that.
Result<AccessList> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const std::optional<AccessList>& old) {
  AclPtr acl;
  if (old) {
    acl.reset(acl_from_text(old->text.c_str()));
    if (!acl) return SystemError(errno);
  } else {
    Result<AclPtr> empty = EmptyList();
    if (!empty.ok()) return empty.error();
    acl = std::move(*empty);
  }
  for (const ExplicitAccess& access : entries) {
    // The pointer gives up ownership while MergeEntry may move the list, and takes back whatever
    // address results before the error check, so that the list is freed on failure too.
    acl_t raw = acl.release();
    Error err = MergeEntry(&raw, access);
    acl.reset(raw);
    if (err) return err;
  }
  acl_t raw = acl.release();
  // The mask caps the rights of named users and of groups. With a mask of r-- left from the old
  // list, a user granted rw- could still only read; recomputing it as the union of those entries
  // makes the grant effective.
  int rc = acl_calc_mask(&raw);
  acl.reset(raw);
  if (rc != 0) return SystemError(errno);
  if (acl_valid(acl.get()) != 0) return SystemError(EINVAL);
  TextPtr text(acl_to_any_text(acl.get(), nullptr, ',', TEXT_NUMERIC_IDS));
  if (!text) return SystemError(errno);
  return AccessList{text.get()};
}

Error SetFileDacl(const std::string& path, uint32_t security_information, const AccessList& list) {
  // Protected or not, a POSIX file takes nothing from its folder after creation: only the
  // list itself is written.
  if ((security_information & kDaclSecurityInformation) == 0) return {};
  // The given list replaces the file's whole access list, so entries to be kept must already be in
  // it, as when it was built from GetFileDacl through SetEntriesInAcl.
  AclPtr acl(acl_from_text(list.text.c_str()));
  if (!acl) return SystemError(errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) return SystemError(errno);
  return {};
}

// Applies to the whole process and to lookups that start afterwards; an empty root means the
// system's database.
void SetAccountDatabaseRoot(std::string root) {
  if (root.empty()) root = "/";
  std::lock_guard guard(g_root_mutex);
  AccountRoot() = std::move(root);
}

// The Linux account database has users only; a group of the same name is a different namespace.
Result<std::string> LookupLocalUserSid(const std::string& user) { return LookupAccountSid(user); }

// User 1000 gives "S-1-22-1-1000", which ResolveTrustee takes back as a SID trustee. Groups are
// not searched, so the name of a group alone ends in ErrNoneMapped.
Result<std::string> LookupAccountSid(const std::string& account) {
  Result<uid_t> uid = LookupUser(account);
  if (!uid.ok()) return uid.error();
  return std::string(kUserSidPrefix) + std::to_string(*uid);
}

}  // namespace q9::platform
