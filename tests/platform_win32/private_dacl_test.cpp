// The access list that keeps a path to the agent, built as SDDL without the file system.
#include "platform/win32/private_dacl.h"

#include <gtest/gtest.h>

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <utility>

#include "platform/private_access.h"
#include "platform/win32/pipe_peer.h"
#include "platform/win32/security_descriptor.h"
#include "platform/win32/wide.h"
#include "support/temp_dir.h"

namespace q9::platform::win32 {
namespace {

// The builder works on text alone, so neither account has to exist on the machine. The second one
// returns below as the literal owner of a planted file.
constexpr const char* kAgent = "S-1-5-21-1-2-3-1001";
constexpr const char* kProxy = "S-1-5-21-1-2-3-1002";
// What a file below ProgramData inherits on Windows.
constexpr const char* kInheritedFromProgramData =
    "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1301bf;;;BU)";
// The list wanted on a file: "P" cuts inheritance from the parent, and three entries give full
// access to LocalSystem, the administrators and the agent, in this order.
const std::string kOwnFile = std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + kAgent + ")";
// As for a file, but OICI passes each entry on to the files and folders created below.
const std::string kOwnFolder = std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kAgent + ")";

// Results are compared as exact text, so the order of the entries and their spelling count as much
// as who gets access. An empty current list stands for a path without one and is no error.
TEST(PrivateDacl, Cases) {
  struct Case {
    const char* name;
    PrivateDaclInput input;
    std::string want;
  };
  // 0x12019f is generic read (0x120089) combined with generic write (0x120116) for files. It is an
  // explicit entry for one named account, the kind that has to survive.
  const std::string proxy_rw = std::string("(A;OICI;0x12019f;;;") + kProxy + ")";
  // 0x20 is the right to traverse a folder. Without OICI the entry holds for the folder itself and
  // is not inherited by what lies below it.
  const std::string traverse = std::string("(A;;0x20;;;") + kProxy + ")";
  // The denial case shows the whole order: from grant to the proxy, denial of S-1-5-21-9, denial
  // of the agent and denial of SY, only the first two are kept. The foreign denial moves to the
  // front, the three own entries follow, and the proxy's grant comes last. Windows evaluates
  // entries in order, so a denial behind a grant could come too late.
  const Case cases[] = {
      {"a file without a list", {"", kAgent, false, {}}, kOwnFile},
      {"a file that inherits from ProgramData", {kInheritedFromProgramData, kAgent, false, {}}, kOwnFile},
      {"an entry inherited for another account goes, its explicit twin stays",
       {std::string("D:AI(A;ID;FA;;;") + kProxy + ")(A;;FR;;;" + kProxy + ")", kAgent, false, {}},
       kOwnFile + "(A;;FR;;;" + kProxy + ")"},
      {"a folder: the entries are inherited below it", {kInheritedFromProgramData, kAgent, true, {}}, kOwnFolder},
      {"the agent as LocalSystem", {kInheritedFromProgramData, "S-1-5-18", false, {}}, "D:P(A;;FA;;;SY)(A;;FA;;;BA)"},
      {"the agent as an administrator by alias", {"", "BA", true, {}}, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"the shared store keeps the entry granted to the account it is shared with",
       {std::string("D:AI") + proxy_rw + "(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)", kAgent, false, {}},
       kOwnFile + proxy_rw},
      {"explicit entries for everybody go, whatever their spelling",
       {"D:(A;;FA;;;WD)(A;;0x1200a9;;;S-1-5-32-545)(A;;FA;;;s-1-5-11)(A;OICI;GA;;;CO)(A;;FR;;;AN)", kAgent, false, {}},
       kOwnFile},
      {"the agent's own weaker entries are replaced",
       {std::string("D:(A;;FR;;;") + kAgent + ")(A;;FR;;;SY)(A;;FR;;;S-1-5-32-544)", kAgent, false, {}},
       kOwnFile},
      {"denials of another account stay, first; denials of the agent go",
       {std::string("D:(A;;FR;;;") + kProxy + ")(D;;FA;;;S-1-5-21-9)(D;;FA;;;" + kAgent + ")(D;;FA;;;SY)",
        kAgent,
        false,
        {}},
       std::string("D:P(D;;FA;;;S-1-5-21-9)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + kAgent + ")(A;;FR;;;" + kProxy + ")"},
      {"a folder lets a pass-through account traverse it", {"", kAgent, true, {kProxy}}, kOwnFolder + traverse},
      {"twice the same pass-through account, or one already there: one entry",
       {std::string("D:P(A;OICI;FA;;;SY)") + traverse, kAgent, true, {kProxy, kProxy}},
       kOwnFolder + traverse},
      {"pass-through accounts that are privileged or everybody add nothing",
       {"", kAgent, true, {"S-1-5-18", "S-1-5-32-544", kAgent, "S-1-1-0"}},
       kOwnFolder},
      {"a file lets nobody pass through", {"", kAgent, false, {kProxy}}, kOwnFile},
      {"a null list", {"D:NO_ACCESS_CONTROL", kAgent, false, {}}, kOwnFile},
      {"a condition with its own parentheses and semicolons stays whole",
       {std::string("D:(XA;;FX;;;") + kProxy + ";(@User.Project Any_of {\"a;b\", \"(c)\"}))", kAgent, false, {}},
       kOwnFile + "(XA;;FX;;;" + kProxy + ";(@User.Project Any_of {\"a;b\", \"(c)\"}))"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = PrivateDacl(c.input);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // In turn: no access list at all, an entry with five fields instead of six, a missing closing
  // parenthesis, and stray text around an entry. Each has to be an error, since dropping what
  // cannot be parsed could lose a denial.
  for (const char* unreadable : {"O:SY", "D:(A;;FA;;SY)", "D:(A;;FA;;;SY", "D:x(A;;FA;;;SY)junk"}) {
    EXPECT_FALSE(PrivateDacl({unreadable, kAgent, false, {}}).ok()) << unreadable;
  }
}

TEST(PrivateDacl, ItsResultNeedsNoFurtherChange) {
  // The first input adds a pass-through entry that the second round must recognise as its own; the
  // second has a denial behind a grant, which the first round moves forward and the next must
  // leave in place.
  const PrivateDaclInput inputs[] = {{kInheritedFromProgramData, kAgent, true, {kProxy}},
                                     {"D:(A;;FR;;;S-1-5-21-9)(D;;FA;;;S-1-5-21-8)", kAgent, false, {}}};
  for (const PrivateDaclInput& input : inputs) {
    std::string once = *PrivateDacl(input);
    PrivateDaclInput again = input;
    // Only the current list is replaced. The pass-through accounts stay in the input, so a builder
    // that appended them blindly would grow the list on every call.
    again.current = once;
    EXPECT_TRUE(SameDacl(*PrivateDacl(again), once)) << once;
  }
}

TEST(PrivateDacl, SameDaclComparesProtectionAndEntries) {
  // "AI" only records that inheritance was applied automatically, so it makes no difference; "P"
  // does, as the third comparison shows.
  EXPECT_TRUE(SameDacl("D:PAI(A;;FA;;;SY)", "D:P(A;;FA;;;SY)"));
  EXPECT_TRUE(SameDacl("D:P(A;;fa;;;sy)", "D:P(A;;FA;;;SY)"));
  EXPECT_FALSE(SameDacl("D:AI(A;;FA;;;SY)", "D:P(A;;FA;;;SY)"));
  // The same entries in another order are a different list, because Windows evaluates them from
  // first to last.
  EXPECT_FALSE(SameDacl("D:P(A;;FA;;;SY)(A;;FA;;;BA)", "D:P(A;;FA;;;BA)(A;;FA;;;SY)"));
  EXPECT_FALSE(SameDacl("D:P(A;;FA;;;SY)", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  // These are opposites: an empty list grants nobody access, a null list grants it to everybody.
  EXPECT_FALSE(SameDacl("D:P", "D:NO_ACCESS_CONTROL"));
  // Text that cannot be read equals nothing, not even itself, so a failed read can't pass for
  // "nothing to change".
  EXPECT_FALSE(SameDacl("garbage", "garbage"));
}

TEST(PrivateDacl, MakePrivateLeavesAMissingPathAlone) {
  testing::TempDir dir;
  // Windows has separate errors for a missing file and a missing parent folder. Both must come out
  // as success with false, meaning nothing was changed.
  Result<bool> missing = MakePrivate(dir.file("missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(*missing);
  Result<bool> below_missing = MakePrivate(dir.file("missing/below"));
  ASSERT_TRUE(below_missing.ok()) << below_missing.error().message();
  EXPECT_FALSE(*below_missing);
}

// The form MakePrivate compares the wanted list in: the system's own spelling, protection kept.
// (A bare list, rendered without its descriptor, loses "P", and a protected list then never
// compares equal: every start rewrote every list.)
TEST(PrivateDacl, TheWantedListIsComparedInTheSystemsSpellingWithItsProtection) {
  const PrivateDaclInput input{kInheritedFromProgramData, kAgent, true, {kProxy}};
  const std::string wanted = *PrivateDacl(input);
  // A check on the test itself: the wanted list has to contain the hexadecimal right, or its
  // absence from the system's spelling further down would prove nothing.
  ASSERT_NE(wanted.find("(A;;0x20;;;"), std::string::npos) << wanted;
  Result<std::string> canonical = CanonicalDacl(wanted);
  ASSERT_TRUE(canonical.ok()) << canonical.error().message();
  EXPECT_EQ(canonical->rfind("D:P", 0), 0U) << *canonical;
  EXPECT_EQ(canonical->find("0x20"), std::string::npos) << "in the system's words: " << *canonical;
  // What the system would read back from a path that holds the list needs no change.
  PrivateDaclInput held = input;
  held.current = *canonical;
  // The held list goes through the builder and the system's spelling once more, the round trip a
  // later start makes with a list it finds in place.
  EXPECT_TRUE(SameDacl(held.current, *CanonicalDacl(*PrivateDacl(held)))) << *canonical;
}

// The owner and the list of a path as Windows spells them.
struct Security {
  std::string owner;
  std::string dacl;
};
Security ReadBack(const std::string& path) {
  std::wstring wide = *Widen(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // On success the owner and the list point into the one descriptor that is returned, so they are
  // valid only as long as it is.
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  // Releases the descriptor when the function returns, after both texts have been copied out of
  // it.
  LocalMemory owned(sd);
  return {SidText(owner), DaclText(sd).value_or("")};
}

// Through the file system and back in Windows' own SDDL: a folder and a file are changed once,
// then there is nothing to change, and what they hold is the list that was wanted.
TEST(PrivateDacl, MakePrivateChangesOnceAndThenFindsNothingToChange) {
  testing::TempDir dir;
  const std::string folder = dir.file("data");
  ASSERT_TRUE(::CreateDirectoryW(Widen(folder)->c_str(), nullptr));
  const std::string file = folder + "\\store.db";
  std::ofstream(file) << "x";
  // MakePrivate works for the account running the test, so the expected list needs that account's
  // SID, not kAgent.
  const std::string agent = *OwnAccountSid();
  // The folder goes first. The file already exists by then and must still report a change of its
  // own.
  for (const auto& [path, is_folder] : {std::pair{folder, true}, std::pair{file, false}}) {
    Result<bool> first = MakePrivate(path);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(*first) << path;
    // A protected list reads back as "D:P". If it does not after a successful change, the file
    // system did not store it, and the checks below would say nothing about MakePrivate.
    if (ReadBack(path).dacl.rfind("D:P", 0) != 0) {
      GTEST_SKIP() << "this file system keeps no access list of its own (Wine's makes one from the Unix mode): "
                   << ReadBack(path).dacl;
    }
    Result<bool> again = MakePrivate(path);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_FALSE(*again) << path << " was changed again: " << ReadBack(path).dacl;
    // Nothing in the temporary folder was granted explicitly to another account, so the expected
    // list is the one built from an empty current list.
    PrivateDaclInput input{"", agent, is_folder, {}};
    EXPECT_TRUE(SameDacl(ReadBack(path).dacl, *PrivateDacl(input))) << ReadBack(path).dacl;
  }
}

// An owner may always rewrite a list: a path owned by another account is handed to the agent.
TEST(PrivateDacl, MakePrivateTakesAPathFromAnOwnerThatIsNotTrusted) {
  testing::TempDir dir;
  const std::string file = dir.file("planted.db");
  std::ofstream(file) << "x";
  PSID other = nullptr;
  // This only parses the text; no such account is looked up. The SID is allocated by the system
  // and has to be freed.
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-21-1-2-3-1002", &other));
  LocalMemory owned(other);
  // Windows accepts an unrelated account as owner only from a caller with the restore privilege,
  // so the test needs an elevated account.
  ASSERT_EQ(::SetNamedSecurityInfoW(Widen(file)->data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, other, nullptr,
                                    nullptr, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The call can succeed on a file system that does not store the owner, so it is read back before
  // anything is concluded from it.
  if (ReadBack(file).owner != "S-1-5-21-1-2-3-1002") {
    GTEST_SKIP() << "this file system keeps no owner of its own (Wine's): " << ReadBack(file).owner;
  }
  Result<bool> changed = MakePrivate(file);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(ReadBack(file).owner, *OwnAccountSid());
  // With owner and list both in order, a second call has to report no change.
  EXPECT_FALSE(*MakePrivate(file)) << "nothing left to change";
}

}  // namespace
}  // namespace q9::platform::win32
