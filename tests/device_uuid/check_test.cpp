// Collection and the start-up check, in a temporary data folder and registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "device_uuid/device_uuid.h"
#include "fakes/fake_signature_facts.h"
#include "fakes/log_capture.h"

namespace q9::device_uuid {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("q9-devsig-" + std::to_string(rd()));
    data_ = root_ / "programdata" / "Velistra" / "Q9IdentityAgent";
    fs::create_directories(data_);
    fs::create_directories(root_ / "registry");
    setenv("Q9_PROGRAMDATA", (root_ / "programdata").c_str(), 1);
    setenv("Q9_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    SetSignatureFacts(facts);
  }
  void TearDown() override {
    SetSignatureFacts(nullptr);
    unsetenv("Q9_PROGRAMDATA");
    unsetenv("Q9_REGISTRY_ROOT");
    fs::remove_all(root_);
  }
  void SetPrefix(const std::string& prefix) {
    fs::path key = root_ / "registry" / "SOFTWARE" / "Velistra" / "Q9IdentityAgentCustom";
    fs::create_directories(key);
    std::ofstream(key / "CustomUUIDPrefix", std::ios::binary) << prefix;
  }
  std::string SignaturePath() const { return (data_ / "device_signature").string(); }
  void WriteStored(const std::string& json) { std::ofstream(SignaturePath(), std::ios::binary) << json; }
  std::string ReadStored() const {
    std::ifstream in(SignaturePath());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::shared_ptr<fakes::FakeSignatureFacts> facts = std::make_shared<fakes::FakeSignatureFacts>();
  fs::path root_;
  fs::path data_;
};

constexpr const char* kCurrentJson =
    R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],)"
    R"("mac_addrs":["00:1a:2b:3c:4d:5e","3c:22:fb:01:02:03"]})";

TEST_F(CheckTest, CollectsLowerCaseIdentities) {
  auto sig = CollectDeviceSignature();
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");
  EXPECT_EQ(sig->DiskUuids, Strings{"WD-WCC6Y1234567"});
  EXPECT_EQ(sig->MacAddrs, (Strings{"00:1a:2b:3c:4d:5e", "3c:22:fb:01:02:03"}));
}

TEST_F(CheckTest, CustomPrefixDerivesTheIdentifier) {
  SetPrefix("lab");
  facts->bios = "12345678-9ABC-DEF0-1234-56789ABCDEF0";
  auto sig = CollectDeviceSignature();
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->BiosUuid, "1bb25752-7444-5ad7-b914-119999ff205a");
}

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
  EXPECT_FALSE(fs::exists(SignaturePath()));  // never made by the agent
  // The collected signature is the process's identity all the same.
  EXPECT_EQ(CurrentSignature().BiosUuid, "4c4c4544-0042-3510-8052-b4c04f564433");
}

TEST_F(CheckTest, OutcomesAndTheStoredReference) {
  struct Case {
    const char* name;
    const char* stored;
    std::string prefix;
    bool changed;
  };
  const Case cases[] = {
      {"same machine", kCurrentJson, "", false},
      {"all adapters replaced (75)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":["aa:aa:aa:aa:aa:aa"]})",
       "", false},
      {"adapters and disk replaced (50)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["OLD"],"mac_addrs":["aa:aa:aa:aa:aa:aa"]})",
       "", true},
      {"firmware UUID changed (50)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564434","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":["00:1a:2b:3c:4d:5e"]})",
       "", true},
      {"stored addresses null (75)",
       R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],"mac_addrs":null})", "",
       false},
      {"custom prefix configured after enrolment", kCurrentJson, "lab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "registry" / "SOFTWARE");
    if (!c.prefix.empty()) SetPrefix(c.prefix);
    WriteStored(c.stored);
    auto changed = checkDeviceSignature();
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(*changed, c.changed);
    // The current signature becomes the reference whatever the outcome.
    auto current = CurrentSignature();
    EXPECT_EQ(ReadStored(), json::ToJson(current));
    if (c.prefix.empty()) {
      EXPECT_EQ(ReadStored(), kCurrentJson);
    }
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
  EXPECT_TRUE(CurrentSignature().MacAddrs.empty());
}

TEST_F(CheckTest, UnreadableStoredSignatureFailsTheCheck) {
  WriteStored("{\"mac_addrs\": {}}");
  EXPECT_FALSE(checkDeviceSignature().ok());
  EXPECT_EQ(ReadStored(), "{\"mac_addrs\": {}}");
}

}  // namespace
}  // namespace q9::device_uuid
