// Volume control requests against the machine's own volumes (Wine's under Wine).
#include "platform/volume_io.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "platform/file.h"

namespace q9::platform {
namespace {

uint32_t CountOf(const std::string& answer) {
  uint32_t count = 0;
  std::memcpy(&count, answer.data(), sizeof count);
  return count;
}

// The answer is what the request wrote, a VOLUME_DISK_EXTENTS that holds its count of extents.
// Windows gives the system volume one extent or more; Wine answers the structure with a count of
// zero, having no disk behind its drives.
TEST(VolumeIo, TheSystemVolumesExtentsAreTheBytesWritten) {
  Result<std::string> answer = NewVolumeIo()->VolumeDiskExtents(R"(\\.\C:)");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  constexpr size_t kStructure = 32;  // the count, padding and one DISK_EXTENT
  ASSERT_GE(answer->size(), kStructure);
  EXPECT_LT(answer->size(), kDiskExtentsBufferSize);
  EXPECT_GE(answer->size(), 8 + size_t{24} * CountOf(*answer));
  std::printf("disk extents of C: %zu bytes, %u extents\n", answer->size(), CountOf(*answer));
}

TEST(VolumeIo, AMissingVolumeIsTheSystemsError) {
  const DWORD drives = ::GetLogicalDrives();
  char letter = 0;
  for (char c = 'Y'; c > 'D'; --c) {
    if ((drives & (1U << (c - 'A'))) == 0) {
      letter = c;
      break;
    }
  }
  ASSERT_NE(letter, 0) << "no free drive letter";
  Result<std::string> answer = NewVolumeIo()->VolumeDiskExtents(std::string(R"(\\.\)") + letter + ":");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), SystemErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace q9::platform
