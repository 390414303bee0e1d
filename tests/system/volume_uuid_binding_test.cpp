// The provider serves the device-key derivation with the system volume's identifier.
#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "fakes/fake_system_facts.h"
#include "support/temp_data_folder.h"
#include "system/manager.h"

namespace q9::system {
namespace {

TEST(VolumeUuidBinding, DeviceKeyFollowsTheSystemVolume) {
  const testing::TempDataFolder folder;  // no "k2" there: the key is derived

  auto facts = std::make_shared<fakes::FakeSystemFacts>();
  crypto::SetSystemVolumeUuid(std::make_shared<Manager>(facts));
  auto first = crypto::GetKey2();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 16U);
  facts->volume = "0b7e4c1a-5f0d-4e3a-9a55-3c2d1e0f9a8c";
  auto second = crypto::GetKey2();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*first, *second);
  facts->failures["GetSystemVolumeUuid"] = Error::New("Cannot find system volume 'C:'");
  EXPECT_FALSE(crypto::GetKey2().ok());

  crypto::SetSystemVolumeUuid(nullptr);
}

}  // namespace
}  // namespace q9::system
