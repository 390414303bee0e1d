// A temporary data folder and, on Linux, a temporary registry folder; the signature facts are
// a fake.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "device_uuid/device_uuid.h"
#include "fakes/fake_signature_facts.h"
#include "support/scoped_env.h"
#include "support/temp_data_folder.h"
#include "support/temp_dir.h"

namespace q9::device_uuid::testing {

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSignatureFacts(facts); }
  void TearDown() override { SetSignatureFacts(nullptr); }

  std::string SignaturePath() const { return folder_.path("device_signature").string(); }
  void WriteStored(const std::string& json) const { folder_.Write("device_signature", json); }
  std::string ReadStored() const { return folder_.Read("device_signature"); }

  std::shared_ptr<fakes::FakeSignatureFacts> facts = std::make_shared<fakes::FakeSignatureFacts>();
  q9::testing::TempDataFolder folder_;
  // The Linux registry emulation reads its values below this folder; the Windows build reads the
  // real registry and ignores it.
  q9::testing::TempDir registry_;
  q9::testing::ScopedEnv registry_env_{"Q9_REGISTRY_ROOT", registry_.file("")};
};

inline constexpr const char* kCurrentJson =
    R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f564433","disk_uuids":["WD-WCC6Y1234567"],)"
    R"("mac_addrs":["00:1a:2b:3c:4d:5e","3c:22:fb:01:02:03"]})";

}  // namespace q9::device_uuid::testing
