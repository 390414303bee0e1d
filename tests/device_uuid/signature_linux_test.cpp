// The saved signature's mode bits: only its owner may read or write it.
#include <gtest/gtest.h>

#include <filesystem>

#include "device_uuid/signature.h"
#include "support/temp_dir.h"

namespace q9::device_uuid {
namespace {

TEST(SignatureFileMode, SavedOwnerOnly) {
  const testing::TempDir dir;
  const std::string path = dir.file("device_signature");
  ASSERT_FALSE(SaveToFile(path, DeviceSignature{"4c4c4544-0042", {"WD-123"}, {"00:1a:2b:3c:4d:5e"}}));
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace q9::device_uuid
