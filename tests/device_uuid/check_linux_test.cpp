// The custom identifier prefix, read from the Linux registry emulation (a folder per key, a file
// per value).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_uuid/check_fixture.h"

namespace q9::device_uuid::testing {
namespace {

class PrefixTest : public CheckTest {
 protected:
  void SetPrefix(const std::string& prefix) const {
    const std::filesystem::path key = registry_.path() / "SOFTWARE" / "Velistra" / "Q9IdentityAgentCustom";
    std::filesystem::create_directories(key);
    std::ofstream(key / "CustomUUIDPrefix", std::ios::binary) << prefix;
  }
};

TEST_F(PrefixTest, CustomPrefixDerivesTheIdentifier) {
  SetPrefix("lab");
  facts->bios = "12345678-9ABC-DEF0-1234-56789ABCDEF0";
  auto sig = CollectDeviceSignature();
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(sig->BiosUuid, "1bb25752-7444-5ad7-b914-119999ff205a");
}

TEST_F(PrefixTest, PrefixConfiguredAfterEnrolmentChangesTheMachine) {
  SetPrefix("lab");
  WriteStored(kCurrentJson);
  auto changed = checkDeviceSignature();
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_TRUE(*changed);
  // The current signature becomes the reference whatever the outcome.
  EXPECT_EQ(ReadStored(), json::ToJson(CurrentSignature()));
}

}  // namespace
}  // namespace q9::device_uuid::testing
