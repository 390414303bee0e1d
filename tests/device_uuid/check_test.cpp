// Collection and the start-up check, in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_uuid/check_fixture.h"

namespace q9::device_uuid::testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(CheckTest, CollectsLowerCaseIdentities) {
  auto sig = CollectDeviceSignature();
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");
  // The test sets nothing on the fake, so these are its default answers, the same machine as in
  // kCurrentJson. Lower case does not extend to the disk serial, which keeps its capitals.
  EXPECT_EQ(sig->DiskUuids, Strings{"WD-WCC6Y1234567"});
  EXPECT_EQ(sig->MacAddrs, (Strings{"00:1a:2b:3c:4d:5e", "3c:22:fb:01:02:03"}));
}

// The facts are asked in a fixed order: firmware UUID, disk, addresses. Each row fails one of them
// and lists the calls made up to that point; the error must come back with its text unchanged.
TEST_F(CheckTest, CollectionStopsAtTheFirstFailure) {
  struct Case {
    const char* failing;
    Strings asked;
  };
  const Case cases[] = {
      {"GetBiosUuid", {"GetBiosUuid"}},
      {"GetSystemVolumeDiskUuid", {"GetBiosUuid", "GetSystemVolumeDiskUuid"}},
      {"GetMacAddrs", {"GetBiosUuid", "GetSystemVolumeDiskUuid", "GetMacAddrs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // The rows share one fake, so the failure is replaced and the recorded calls are cleared;
    // otherwise earlier rows would show up in later ones.
    facts->failures = {{c.failing, Error::New("Cannot find disk \\\\.\\PHYSICALDRIVE1")}};
    facts->asked.clear();
    auto sig = CollectDeviceSignature();
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error().message(), "Cannot find disk \\\\.\\PHYSICALDRIVE1");
    EXPECT_EQ(facts->asked, c.asked);
  }
}

TEST_F(CheckTest, NoStoredSignatureFailsTheCheck) {
  auto changed = checkDeviceSignature();
  ASSERT_FALSE(changed.ok());
  EXPECT_FALSE(std::filesystem::exists(SignaturePath()));  // never made by the agent
  // The collected signature is the process's identity all the same.
  EXPECT_EQ(CurrentSignature().BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");
}

// The numbers in the names are scores: 50 for the firmware UUID, 25 for a shared disk and 25 for a
// shared address. A score of 75 is still the same machine, 50 is a changed one.
TEST_F(CheckTest, OutcomesAndTheStoredReference) {
  struct Case {
    const char* name;
    const char* stored;
    bool changed;
  };
  const Case cases[] = {
      {"same machine", kCurrentJson, false},
      {"all adapters replaced (75)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":["aa:aa:aa:aa:aa:aa"]})",
       false},
      {"adapters and disk replaced (50)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["OLD"],"mac_addrs":["aa:aa:aa:aa:aa:aa"]})",
       true},
      {"firmware UUID changed (50)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564434","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":["00:1a:2b:3c:4d:5e"]})",
       true},
      {"stored addresses null (75)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":null})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row's check left the current signature in the file, so each row must write its
    // own reference first.
    WriteStored(c.stored);
    auto changed = checkDeviceSignature();
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    // The current signature becomes the reference whatever the outcome.
    EXPECT_EQ(ReadStored(), json::ToJson(CurrentSignature()));
    // The fixed text also pins the key order and content, which the comparison above would miss if
    // both of its sides changed together.
    EXPECT_EQ(ReadStored(), kCurrentJson);
  }
}

TEST_F(CheckTest, CollectionFailureLeavesTheFileAlone) {
  WriteStored(kCurrentJson);
  facts->failures = {{"GetMacAddrs", Error::New("no interfaces")}};
  auto changed = checkDeviceSignature();
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "no interfaces");
  EXPECT_EQ(ReadStored(), kCurrentJson);
  // What was collected before the failure is kept as the process's signature.
  EXPECT_EQ(CurrentSignature().DiskUuids, Strings{"WD-WCC6Y1234567"});
  // Addresses are asked for last, so this failure leaves the first two identities filled in and
  // the list empty.
  EXPECT_TRUE(CurrentSignature().MacAddrs.empty());
}

TEST_F(CheckTest, UnreadableStoredSignatureFailsTheCheck) {
  // The text is valid JSON, but the addresses are an object instead of a list. The file must stay
  // as it was, unlike after a completed comparison, which replaces it.
  WriteStored("{\"mac_addrs\": {}}");
  EXPECT_FALSE(checkDeviceSignature().ok());
  EXPECT_EQ(ReadStored(), "{\"mac_addrs\": {}}");
}

}  // namespace
}  // namespace q9::device_uuid::testing
