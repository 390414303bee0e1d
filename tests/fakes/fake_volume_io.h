// Volume control answers for tests: the raw VOLUME_DISK_EXTENTS bytes per volume path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/volume_io.h"

namespace q9::fakes {

class FakeVolumeIo : public platform::IVolumeIo {
 public:
  static constexpr size_t kStructureSize = 32;  // sizeof(VOLUME_DISK_EXTENTS)

  std::map<std::string, Result<std::string>> answers;
  std::vector<std::string> opened;

  void Set(const std::string& volume_path, Result<std::string> answer) {
    answers.insert_or_assign(volume_path, std::move(answer));
  }

  Result<std::string> VolumeDiskExtents(const std::string& volume_path) override {
    opened.push_back(volume_path);
    auto it = answers.find(volume_path);
    if (it == answers.end()) return Error::New("The system cannot find the file specified.");
    return it->second;
  }

  // VOLUME_DISK_EXTENTS as Windows lays it out (little-endian, 8-byte aligned entries). The
  // answer is never shorter than the structure with its one DISK_EXTENT: Wine's answer for a
  // volume without extents is those 32 bytes with a count of zero.
  static std::string Extents(const std::vector<std::pair<uint32_t, int64_t>>& disks_and_offsets) {
    std::string out;
    auto put = [&out](uint64_t v, int width) {
      for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(disks_and_offsets.size(), 4);
    put(0, 4);
    for (const auto& [disk, offset] : disks_and_offsets) {
      put(disk, 4);
      put(0, 4);
      put(static_cast<uint64_t>(offset), 8);
      put(uint64_t{1} << 30, 8);
    }
    if (out.size() < kStructureSize) out.resize(kStructureSize, '\0');
    return out;
  }
};

}  // namespace q9::fakes
