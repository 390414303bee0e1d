// The access list that keeps a path to the agent, built as SDDL without the file system.
#include "platform/win32/private_dacl.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/private_access.h"
#include "support/temp_dir.h"

namespace q9::platform::win32 {
namespace {

constexpr const char* kAgent = "S-1-5-21-1-2-3-1001";
constexpr const char* kProxy = "S-1-5-21-1-2-3-1002";
// What a file below ProgramData inherits on Windows.
constexpr const char* kInheritedFromProgramData =
    "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GA;;;CO)(A;ID;0x1301bf;;;BU)";
const std::string kOwnFile = std::string("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;") + kAgent + ")";
const std::string kOwnFolder = std::string("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kAgent + ")";

TEST(PrivateDacl, Cases) {
  struct Case {
    const char* name;
    PrivateDaclInput input;
    std::string want;
  };
  const std::string proxy_rw = std::string("(A;OICI;0x12019f;;;") + kProxy + ")";
  const std::string traverse = std::string("(A;;0x20;;;") + kProxy + ")";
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
  for (const char* unreadable : {"O:SY", "D:(A;;FA;;SY)", "D:(A;;FA;;;SY", "D:x(A;;FA;;;SY)junk"}) {
    EXPECT_FALSE(PrivateDacl({unreadable, kAgent, false, {}}).ok()) << unreadable;
  }
}

TEST(PrivateDacl, ItsResultNeedsNoFurtherChange) {
  const PrivateDaclInput inputs[] = {{kInheritedFromProgramData, kAgent, true, {kProxy}},
                                     {"D:(A;;FR;;;S-1-5-21-9)(D;;FA;;;S-1-5-21-8)", kAgent, false, {}}};
  for (const PrivateDaclInput& input : inputs) {
    std::string once = *PrivateDacl(input);
    PrivateDaclInput again = input;
    again.current = once;
    EXPECT_TRUE(SameDacl(*PrivateDacl(again), once)) << once;
  }
}

TEST(PrivateDacl, SameDaclComparesProtectionAndEntries) {
  EXPECT_TRUE(SameDacl("D:PAI(A;;FA;;;SY)", "D:P(A;;FA;;;SY)"));
  EXPECT_TRUE(SameDacl("D:P(A;;fa;;;sy)", "D:P(A;;FA;;;SY)"));
  EXPECT_FALSE(SameDacl("D:AI(A;;FA;;;SY)", "D:P(A;;FA;;;SY)"));
  EXPECT_FALSE(SameDacl("D:P(A;;FA;;;SY)(A;;FA;;;BA)", "D:P(A;;FA;;;BA)(A;;FA;;;SY)"));
  EXPECT_FALSE(SameDacl("D:P(A;;FA;;;SY)", "D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  EXPECT_FALSE(SameDacl("D:P", "D:NO_ACCESS_CONTROL"));
  EXPECT_FALSE(SameDacl("garbage", "garbage"));
}

TEST(PrivateDacl, MakePrivateLeavesAMissingPathAlone) {
  testing::TempDir dir;
  Result<bool> missing = MakePrivate(dir.file("missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_FALSE(*missing);
  Result<bool> below_missing = MakePrivate(dir.file("missing/below"));
  ASSERT_TRUE(below_missing.ok()) << below_missing.error().message();
  EXPECT_FALSE(*below_missing);
}

}  // namespace
}  // namespace q9::platform::win32
