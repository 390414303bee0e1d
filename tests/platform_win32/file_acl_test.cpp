// Access lists through advapi32 where Wine answers as Windows does: account names to SIDs, and
// merging entries into a list in memory (SetEntriesInAclW and the SDDL conversions). Wine maps a
// file's access list onto its mode bits and does not give it back as written, so no test here
// reads back a list set on a file.
#include "platform/file_acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/win32/security_descriptor.h"
#include "platform/win32/wide.h"
#include "support/temp_dir.h"

// <windows.h> maps these names onto their A/W functions; here they are the seam's.
#undef SetEntriesInAcl
#undef LookupAccountSid

namespace q9::platform {
namespace {

ExplicitAccess Grant(const std::string& who, uint32_t rights, uint32_t form, uint32_t inheritance = kNoInheritance) {
  ExplicitAccess access;
  access.AccessPermissions = rights;
  access.AccessMode = kGrantAccess;
  access.Inheritance = inheritance;
  access.Trustee.TrusteeForm = form;
  access.Trustee.Name = who;
  return access;
}

// The entries of an SDDL list as Windows stores them, in no particular order: spellings of the
// same rights ("GRGW", "GWGR") and the place of new entries differ between systems.
std::vector<std::string> Entries(const std::string& sddl) {
  Result<win32::ParsedDacl> parsed = win32::ParseDaclText(sddl);
  EXPECT_TRUE(parsed.ok()) << sddl;
  std::vector<std::string> entries;
  if (!parsed.ok() || parsed->dacl == nullptr) return entries;
  for (DWORD i = 0; i < parsed->dacl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(::GetAce(parsed->dacl, i, &ace));
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    entries.emplace_back(static_cast<const char*>(ace), header->AceSize);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The account shared with is this machine's user of the name: a group or a well-known account
// that the bare name also finds is refused.
TEST(FileAcl, ALocalUserNameFindsOnlyThisMachinesUser) {
  ASSERT_TRUE(LookupAccountSid("Administrators").ok());
  for (const char* not_a_user : {"Administrators", "SYSTEM", "q9-no-such-account", ""}) {
    Result<std::string> sid = LookupLocalUserSid(not_a_user);
    ASSERT_FALSE(sid.ok()) << not_a_user;
    EXPECT_TRUE(Is(sid.error(), ErrNoneMapped)) << not_a_user << ": " << sid.error().message();
  }
  wchar_t name[256 + 1];
  DWORD size = 256 + 1;
  ASSERT_TRUE(::GetUserNameW(name, &size));
  const std::string user = win32::Narrow(std::wstring_view(name, size - 1));
  Result<std::string> mine = LookupLocalUserSid(user);
  ASSERT_TRUE(mine.ok()) << user << ": " << mine.error().message();
  EXPECT_EQ(*mine, LookupAccountSid(user).value_or("?"));
}

TEST(FileAcl, AccountNamesBecomeSids) {
  Result<std::string> admins = LookupAccountSid("Administrators");
  ASSERT_TRUE(admins.ok()) << admins.error().message();
  EXPECT_EQ(*admins, "S-1-5-32-544");
  Result<std::string> system = LookupAccountSid("SYSTEM");
  ASSERT_TRUE(system.ok()) << system.error().message();
  EXPECT_EQ(*system, "S-1-5-18");
  Result<std::string> missing = LookupAccountSid("q9-no-such-account");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), ErrNoneMapped)) << missing.error().message();
}

TEST(FileAcl, EntriesMergeIntoAListInSddl) {
  struct Case {
    const char* name;
    std::vector<ExplicitAccess> entries;
    std::optional<AccessList> old;
    std::string want;
  };
  const uint32_t rw = kGenericRead | kGenericWrite;
  const Case cases[] = {
      {"by SID into no list",
       {Grant("S-1-5-32-544", rw, kTrusteeIsSid, kSubContainersAndObjectsInherit)},
       std::nullopt,
       "D:(A;OICI;GRGW;;;BA)"},
      {"by name into no list", {Grant("Administrators", kGenericRead, kTrusteeIsName)}, std::nullopt, "D:(A;;GR;;;BA)"},
      {"existing entries stay",
       {Grant("S-1-5-32-544", rw, kTrusteeIsSid)},
       AccessList{"D:(A;;FA;;;SY)"},
       "D:(A;;FA;;;SY)(A;;GRGW;;;BA)"},
  };
  for (const Case& c : cases) {
    Result<AccessList> merged = SetEntriesInAcl(c.entries, c.old);
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error().message();
    EXPECT_TRUE(merged->text.starts_with("D:")) << merged->text;
    EXPECT_EQ(Entries(merged->text), Entries(c.want)) << c.name << ": " << merged->text;
  }
  Result<AccessList> unknown = SetEntriesInAcl({Grant("q9-no-such-account", kGenericRead, kTrusteeIsName)}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(Is(unknown.error(), ErrNoneMapped)) << unknown.error().message();
  EXPECT_FALSE(SetEntriesInAcl({Grant("not a sid", kGenericRead, kTrusteeIsSid)}, {}).ok());
  EXPECT_FALSE(SetEntriesInAcl({}, AccessList{"D:(not sddl"}).ok());
}

TEST(FileAcl, AFilesListReadsAsSddlAndAMissingFileIsAnError) {
  testing::TempDir dir;
  const std::string file = dir.file("store.db");
  std::ofstream(file) << "data";
  Result<std::optional<AccessList>> dacl = GetFileDacl(file);
  ASSERT_TRUE(dacl.ok()) << dacl.error().message();
  if (dacl->has_value()) {
    EXPECT_TRUE((*dacl)->text.starts_with("D:")) << (*dacl)->text;
  }
  EXPECT_FALSE(GetFileDacl(dir.file("missing.db")).ok());
}

}  // namespace
}  // namespace q9::platform
