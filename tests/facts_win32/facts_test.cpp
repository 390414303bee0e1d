// The rules above the WMI facade over the machine's own WMI, volumes and interfaces (Wine's
// under Wine): the answers they give must be plausible facts of a machine.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "device_uuid/device_uuid.h"
#include "device_uuid/wmi_signature.h"
#include "platform/registry.h"
#include "platform/volume_io.h"
#include "platform/wmi.h"
#include "system/manager.h"
#include "system/wmi_facts.h"

namespace q9 {
namespace {

// Runs the system manager and the signature facts against the real machine and checks the shape
// and range of the answers, since exact values differ from one machine to the next. Where an
// outcome depends on what the machine offers, the test first asks the layer below (a WMI query or
// the volume's extents) and picks the expected result from that answer. A failed ASSERT leaves the
// test before a failed result is dereferenced, while EXPECT lets the later checks run. A test that
// reaches its end prints the values it saw.
const std::regex kUuid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");

TEST(SystemFacts, InventoryIsPlausible) {
  system::Manager m(system::NativeSystemFacts());
  auto hwid = m.HwIdInfo();
  ASSERT_TRUE(hwid.ok()) << hwid.error().message();
  EXPECT_TRUE(std::regex_match(hwid->uuid, kUuid)) << hwid->uuid;
  auto cpu = m.CpuInfo();
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_FALSE(cpu->brand.empty());
  EXPECT_GT(cpu->physical_cores, 0U);
  // Equal counts pass too: 4/8 fits a CPU with two threads per core, 4/4 one without.
  EXPECT_GE(cpu->logical_cores, cpu->physical_cores);
  auto memory = m.Memory();
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  // The floor is 67108864 bytes (64 MiB). It also catches a wrong unit: 8 GiB given in KiB would
  // be 8388608 and fail.
  EXPECT_GT(*memory, 64ULL << 20);
  auto os = m.OsInfo();
  ASSERT_TRUE(os.ok()) << os.error().message();
  EXPECT_FALSE(os->caption.empty());
  EXPECT_FALSE(os->version.empty());
  std::printf("uuid %s, serial '%s', cpu '%s' %u/%u, memory %llu, os '%s' %s\n", hwid->uuid.c_str(),
              hwid->serial_number.c_str(), cpu->brand.c_str(), cpu->physical_cores, cpu->logical_cores,
              static_cast<unsigned long long>(*memory), os->caption.c_str(), os->version.c_str());
}

TEST(SystemFacts, StatusIsPlausible) {
  system::Manager m(system::NativeSystemFacts());
  auto boot = m.Uptime();
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  // The value is the moment of boot in Unix seconds, not the time elapsed since then; an elapsed
  // time would fall far below this bound.
  EXPECT_GT(*boot, 1262304000);  // after 2010
  EXPECT_LE(*boot, std::time(nullptr));
  auto storage = m.StorageInfo();
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  EXPECT_GT(storage->size, 0);
  EXPECT_GE(storage->used, 0);
  EXPECT_LE(storage->used, storage->size);
  // Wine has no volume-encryption namespace: the facade's "not encrypted" from 0x8004100E.
  auto encrypted = m.IsDiskEncrypted();
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().message();
  auto encryption = platform::NewWmi()->Query("SELECT ProtectionStatus FROM Win32_EncryptableVolume",
                                              system::kVolumeEncryptionNamespace);
  // When the namespace exists, the flag depends on the machine and its value is not checked. When
  // the query fails, a missing namespace is the one accepted reason, and the manager must have
  // turned it into false instead of an error.
  if (!encryption.ok()) {
    EXPECT_TRUE(Is(encryption.error(), platform::ErrWbemInvalidNamespace)) << encryption.error().message();
    EXPECT_FALSE(*encrypted);
  }
  auto ip = m.PrimaryIP();
  ASSERT_TRUE(ip.ok()) << ip.error().message();
  // An empty address is a valid answer. The pattern checks just four dotted groups of digits, not
  // that each is at most 255.
  if (!ip->empty()) {
    EXPECT_TRUE(std::regex_match(*ip, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << *ip;
  }
  std::printf("boot %lld, disk %lld used %lld, encrypted %d, primary ip '%s'\n", static_cast<long long>(*boot),
              static_cast<long long>(storage->size), static_cast<long long>(storage->used), *encrypted ? 1 : 0,
              ip->c_str());
}

// The system volume's GUID comes from Win32_Volume, which Wine leaves empty: there the facade
// reports the volume as not found.
TEST(SystemFacts, SystemVolumeGuidFollowsWin32Volume) {
  system::Manager m(system::NativeSystemFacts());
  auto volumes = platform::NewWmi()->Query("SELECT DriveLetter, DeviceID FROM Win32_Volume", "");
  ASSERT_TRUE(volumes.ok()) << volumes.error().message();
  auto guid = m.GetSystemVolumeUuid();
  if (volumes->empty()) {
    ASSERT_FALSE(guid.ok());
    EXPECT_EQ(guid.error().message(), "Cannot find system volume 'C:'");
  } else {
    ASSERT_TRUE(guid.ok()) << guid.error().message();
    EXPECT_TRUE(std::regex_match(*guid, kUuid)) << *guid;
  }
  std::printf("%zu volumes; system volume: %s\n", volumes->size(),
              guid.ok() ? guid->c_str() : guid.error().message().c_str());
}

TEST(SignatureFacts, BiosUuidAndAddressesArePlausible) {
  auto facts = device_uuid::NativeSignatureFacts();
  auto uuid = facts->GetBiosUuid();
  ASSERT_TRUE(uuid.ok()) << uuid.error().message();
  EXPECT_TRUE(std::regex_match(*uuid, kUuid)) << *uuid;
  std::string lower = *uuid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // kUuid accepts both cases, so this comparison is what requires the BIOS UUID to be in lower
  // case.
  EXPECT_EQ(*uuid, lower);
  auto macs = facts->GetMacAddrs();
  ASSERT_TRUE(macs.ok()) << macs.error().message();
  // An empty list passes. The pattern takes two or more lower-case pairs, so addresses longer than
  // six bytes pass as well.
  for (const std::string& mac : *macs)
    EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:)+[0-9a-f]{2}"))) << mac;
  std::printf("bios uuid %s, %zu hardware addresses\n", uuid->c_str(), macs->size());
}

// The system disk's serial needs the volume's first extent: where the volume answers none (Wine
// has no disk behind its drives) the facade fails with its own error, else it finds the disk.
TEST(SignatureFacts, SystemDiskSerialFollowsTheVolumesExtents) {
  const std::string volume = "\\\\?\\" + device_uuid::VolumeName(platform::GetEnv("SYSTEMROOT").value_or(""));
  auto extents = device_uuid::GetVolumeDiskExtents(*platform::NewVolumeIo(), volume);
  // A volume without extents must come back as a successful empty list; an error here fails the
  // test.
  ASSERT_TRUE(extents.ok()) << extents.error().message();
  auto serial = device_uuid::NativeSignatureFacts()->GetSystemVolumeDiskUuid();
  if (extents->empty()) {
    ASSERT_FALSE(serial.ok());
    EXPECT_EQ(serial.error().message(), "Volume '" + volume + "' has no disk extents");
  } else {
    EXPECT_TRUE(serial.ok()) << serial.error().message();
  }
  std::printf("%s: %zu extents; disk serial: %s\n", volume.c_str(), extents->size(),
              serial.ok() ? serial->c_str() : serial.error().message().c_str());
}

}  // namespace
}  // namespace q9
