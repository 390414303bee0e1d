// The native gatherers against small trees laid out like /proc, /sys, /etc, /dev and /run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "fakes/fake_net.h"
#include "fakes/log_capture.h"
#include "platform/system_facts.h"
#include "support/ci_skip.h"
#include "system/manager.h"

namespace q9::system {
namespace {

namespace fs = std::filesystem;

// Lays out files and links in a temporary folder and has the native Linux gatherers read it as if
// it were the root of a machine. A test first writes its tree, then passes root() and a list of
// network interfaces to the factories, so the host's own files stay out of the expected values.
// Some tests ask the gatherers directly and see their errors; others go through Manager, which for
// several facts turns missing data into an empty value and a log line. The Fixture has to outlive
// the reads, as its folder goes with it. The last test reads the real root instead.
class Fixture {
 public:
  // Two random numbers go into the name because create_directories accepts a folder that is
  // already there: a clash would silently mix two trees.
  Fixture() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("q9-sysroot-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
  }
  ~Fixture() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Creates the parent folders on the way and replaces the content of a file that exists, so a
  // test can lay out a machine and then change single files.
  void Write(const std::string& path, const std::string& text) const {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Dir(const std::string& path) const { fs::create_directories(root_ / path); }
  // `target` is stored as given, neither checked nor resolved; a relative one counts from the
  // folder of the link, not from the root of the tree. The link itself must not exist yet, or
  // create_symlink throws.
  void Link(const std::string& target, const std::string& path) const {
    fs::path p = root_ / path;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  void Remove(const std::string& path) const { fs::remove_all(root_ / path); }
  // A block device: its sysfs folder below sys/devices, the class and number links, the node.
  void Block(const std::string& devices_path, const std::string& number) const {
    // The last part of the path is the device name: "pci0000:00/ata1/block/sda/sda2" gives "sda2".
    // A partition is laid out below its disk, as in sysfs, so the parent folder of the resolved
    // link leads from sda2 to sda.
    std::string name = fs::path(devices_path).filename().string();
    Write("sys/devices/" + devices_path + "/dev", number + "\n");
    // Two steps up from sys/class/block is sys, so the link ends in sys/devices; the same holds
    // for sys/dev/block below.
    Link("../../devices/" + devices_path, "sys/class/block/" + name);
    Link("../../devices/" + devices_path, "sys/dev/block/" + number);
    // The node is an empty regular file, since making a real device node takes root. A probe for a
    // file system finds nothing in it unless a test fills it.
    Write("dev/" + name, "");
  }
  // The mount at "/" is the middle one of three, so a reader has to go by the mount point and not
  // by position. Its line carries the optional field "shared:1" and the others carry none, so type
  // and source can be found only by the " - " separator, not by counting fields from the start.
  void Mount(const std::string& number, const std::string& type, const std::string& source) const {
    Write("proc/self/mountinfo",
          "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
          "27 1 " +
              number + " / / rw,relatime shared:1 - " + type + " " + source +
              " rw,errors=remount-ro\n"
              "30 27 0:25 / /run rw,nosuid - tmpfs tmpfs rw\n");
  }
  [[nodiscard]] std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// Only three entries are listed, yet package 0 states 2 cores and 4 siblings: the expected 2 and 4
// come from these fields, not from counting. Package 1 differs in model and counts, so adding it
// in would show as 10 cores and 20 threads.
constexpr const char* kCpuInfoTwoPackages =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n"
    "physical id\t: 0\nsiblings\t: 4\ncore id\t\t: 0\ncpu cores\t: 2\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\nphysical id\t: 0\nsiblings\t: 4\n"
    "core id\t\t: 1\ncpu cores\t: 2\n\n"
    "processor\t: 2\nmodel name\t: other\nphysical id\t: 1\nsiblings\t: 16\ncore id\t\t: 0\ncpu cores\t: 8\n\n";

// A laptop: root on LVM inside LUKS on the second partition of a SATA disk.
void LayOutMachine(const Fixture& f) {
  f.Write("proc/sys/kernel/hostname", "pc-07\n");
  f.Write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  f.Write("proc/cpuinfo", kCpuInfoTwoPackages);
  f.Write("proc/meminfo", "MemTotal:       16314300 kB\nMemFree:         1000000 kB\n");
  f.Write("proc/stat", "cpu  1 2 3 4\nintr 5\nctxt 9\nbtime 1710401415\nprocesses 7\n");
  // In capitals on purpose: HwIdInfo gives the text as it stands, while GetBiosUuid gives it in
  // lower case.
  f.Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F564433\n");
  f.Write("sys/class/dmi/id/product_serial", "5CG1234XYZ\n");
  f.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  f.Write("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // The chain from the root to the disk is 253:1 (dm-1, LVM), its slave dm-0 (LUKS), its slave
  // sda2, and the disk sda above that partition. Encryption shows halfway along it, the serial
  // number at its end.
  f.Block("pci0000:00/ata1/block/sda", "8:0");
  f.Block("pci0000:00/ata1/block/sda/sda2", "8:2");
  // The `partition` file is what tells a partition from a whole disk in sysfs.
  f.Write("sys/devices/pci0000:00/ata1/block/sda/sda2/partition", "2\n");
  f.Block("virtual/block/dm-0", "253:0");
  // Device mapper UUIDs start with the subsystem that made the device: "CRYPT-" for dm-crypt,
  // "LVM-" for the volume on top of it.
  f.Write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-8f3c2b1a9d7e4f60a1b2c3d4e5f60718-luks\n");
  // In sysfs the entries of `slaves` are links; here an empty folder stands for one, so its name
  // is all there is to follow.
  f.Dir("sys/devices/virtual/block/dm-0/slaves/sda2");
  f.Block("virtual/block/dm-1", "253:1");
  f.Write("sys/devices/virtual/block/dm-1/dm/uuid", "LVM-Xb3kd8Ue2\n");
  f.Dir("sys/devices/virtual/block/dm-1/slaves/dm-0");
  f.Mount("253:1", "ext4", "/dev/mapper/vg-root");
  // The volume UUID belongs to the link that ends at dm-1, the mounted device. The second link, to
  // the partition below it, must not be picked.
  f.Link("../../dm-1", "dev/disk/by-uuid/2f4e9c1d-7b6a-4e21-9d3c-5a8b7e6f1c20");
  f.Link("../../sda2", "dev/disk/by-uuid/0c1d2e3f-aaaa-bbbb-cccc-000000000000");
  // Both forms of the serial number are there, and the short one is expected. The record is named
  // after the disk's number 8:0, not the partition's 8:2.
  f.Write("run/udev/data/b8:0",
          "S:disk/by-id/ata-WDC\nE:ID_SERIAL=WDC_WD10EZEX-08WN4A0_WD-WCC6Y1234567\n"
          "E:ID_SERIAL_SHORT=WD-WCC6Y1234567\n");
  f.Write("proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
          "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "eth0\t0000000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
}

std::vector<platform::NetInterface> MachineInterfaces() {
  return {fakes::Iface(1, "lo", fakes::Bytes({0, 0, 0, 0, 0, 0}), {fakes::V4(127, 0, 0, 1, 8)}, true, true),
          fakes::Iface(2, "wlan0", fakes::Bytes({0x3c, 0x22, 0xfb, 0x01, 0x02, 0x03}),
                       {fakes::V4(192, 168, 1, 5), fakes::V6LinkLocal(5)}),
          fakes::Iface(3, "eth0", fakes::Bytes({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), {fakes::V4(10, 0, 0, 7)}),
          fakes::Iface(4, "tun0", "", {fakes::V4(172, 16, 0, 2)})};
}

TEST(LinuxFacts, WholeMachine) {
  Fixture f;
  LayOutMachine(f);
  fakes::LogCapture logs;
  Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister(MachineInterfaces())));
  EXPECT_EQ(m.Platform(), "Linux");
#if defined(__x86_64__)
  // Nothing in the tree tells the architecture, so the expected name follows the build of the test
  // itself.
  EXPECT_EQ(m.Arch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(m.Arch(), "arm64");
#endif
  EXPECT_EQ(*m.Hostname(), "pc-07");
  auto cpu = m.CpuInfo();
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_EQ(cpu->brand, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(cpu->physical_cores, 2U);
  EXPECT_EQ(cpu->logical_cores, 4U);
  // The kernel's "kB" are units of 1024 bytes: 16314300 of them make 16705843200 bytes.
  EXPECT_EQ(*m.Memory(), 16314300ULL * 1024);
  EXPECT_EQ(m.HwIdInfo()->uuid, "4C4C4544-0042-3510-8052-B4C04F564433");
  EXPECT_EQ(m.HwIdInfo()->serial_number, "5CG1234XYZ");
  EXPECT_EQ(m.OsInfo()->caption, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(m.OsInfo()->version, "6.1.0-18-amd64");
  // Despite its name this is the moment of boot, the btime of proc/stat in seconds since the
  // epoch, not a duration.
  EXPECT_EQ(*m.Uptime(), 1710401415);
  auto storage = m.StorageInfo();
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  // The tree holds no sizes to compare with, so only the relation between the numbers is checked.
  EXPECT_GT(storage->size, 0);
  EXPECT_GE(storage->used, 0);
  EXPECT_LE(storage->used, storage->size);
  EXPECT_TRUE(*m.IsDiskEncrypted());      // LVM over LUKS
  EXPECT_EQ(*m.PrimaryIP(), "10.0.0.7");  // the default route with the lowest metric
  EXPECT_EQ(*m.GetSystemVolumeUuid(), "2f4e9c1d-7b6a-4e21-9d3c-5a8b7e6f1c20");

  auto sig = platform::NewNativeSignatureFacts(f.root(), fakes::Lister(MachineInterfaces()));
  EXPECT_EQ(*sig->GetBiosUuid(), "4c4c4544-0042-3510-8052-b4c04f564433");
  EXPECT_EQ(*sig->GetSystemVolumeDiskUuid(), "WD-WCC6Y1234567");
  EXPECT_EQ(*sig->GetMacAddrs(), (std::vector<std::string>{"3c:22:fb:01:02:03", "00:1a:2b:3c:4d:5e"}));
  // With a value present for each fact asked, no "no data" line may appear.
  EXPECT_TRUE(logs.Lines().empty());
}

// Varies what lies between the mounted root and its disk, and where the disk's serial number is
// kept. Each layout is read twice, once for encryption and once for the serial number.
TEST(LinuxFacts, RootDeviceLayouts) {
  struct Case {
    const char* name;
    std::function<void(const Fixture&)> layout;
    bool encrypted;
    const char* serial;  // nullptr: an error whose text is `error`
    const char* error;
  };
  const Case cases[] = {
      {"plain partition, serial with padding kept",
       [](const Fixture& f) {
         // The serial number is in device/serial of the disk, one folder above the partition that
         // is mounted. Only the newline is dropped; the padding on both sides belongs to the
         // expected value.
         f.Block("pci0000:00/nvme/nvme0/nvme0n1", "259:0");
         f.Write("sys/devices/pci0000:00/nvme/nvme0/nvme0n1/device/serial", "  S4EWNX0N123456      \n");
         f.Block("pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2");
         f.Write("sys/devices/pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p2/partition", "2\n");
         f.Mount("259:2", "ext4", "/dev/nvme0n1p2");
       },
       false, "  S4EWNX0N123456      ", nullptr},
      {"virtio disk with its own serial attribute",
       [](const Fixture& f) {
         f.Block("pci0000:00/virtio2/block/vda", "254:0");
         // Here the attribute is in the disk's own folder, not below device/ as for the NVMe disk.
         f.Write("sys/devices/pci0000:00/virtio2/block/vda/serial", "QM00001\n");
         f.Block("pci0000:00/virtio2/block/vda/vda1", "254:1");
         f.Write("sys/devices/pci0000:00/virtio2/block/vda/vda1/partition", "1\n");
         f.Mount("254:1", "xfs", "/dev/vda1");
       },
       false, "QM00001", nullptr},
      {"LUKS directly on a partition",
       [](const Fixture& f) {
         f.Block("pci0000:00/ata1/block/sdb", "8:16");
         f.Write("sys/devices/pci0000:00/ata1/block/sdb/device/serial", "Z1E2ABCD\n");
         f.Block("pci0000:00/ata1/block/sdb/sdb3", "8:19");
         f.Write("sys/devices/pci0000:00/ata1/block/sdb/sdb3/partition", "3\n");
         f.Block("virtual/block/dm-0", "253:0");
         // Encrypted without LVM: the mounted device itself has the "CRYPT-" prefix, and its slave
         // sdb3 leads to the serial number of sdb.
         f.Write("sys/devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS1-0011-root\n");
         f.Dir("sys/devices/virtual/block/dm-0/slaves/sdb3");
         f.Mount("253:0", "ext4", "/dev/mapper/root");
       },
       true, "Z1E2ABCD", nullptr},
      {"btrfs with an anonymous device number, found by its source",
       [](const Fixture& f) {
         f.Block("pci0000:00/ata1/block/sdc", "8:32");
         // Only the long ID_SERIAL is there, so it has to serve when the short form is missing.
         f.Write("run/udev/data/b8:32", "E:ID_SERIAL=Samsung_SSD_870_S6PNNM0T\n");
         f.Block("pci0000:00/ata1/block/sdc/sdc1", "8:33");
         f.Write("sys/devices/pci0000:00/ata1/block/sdc/sdc1/partition", "1\n");
         // No link for 0:35 exists in sys/dev/block, as btrfs reports a number of its own; the
         // source "/dev/sdc1" is the remaining way to the device.
         f.Mount("0:35", "btrfs", "/dev/sdc1");
       },
       false, "Samsung_SSD_870_S6PNNM0T", nullptr},
      {"whole disk without any serial",
       [](const Fixture& f) {
         f.Block("pci0000:00/ata1/block/sdb", "8:16");
         // The root is on the disk without a partition, so there is no step up to a parent, and
         // the error names that very device.
         f.Mount("8:16", "ext4", "/dev/sdb");
       },
       false, nullptr, "Cannot find disk /dev/sdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so no device of an earlier layout can answer for a later one.
    Fixture f;
    c.layout(f);
    auto facts = platform::NewNativeSystemFacts(f.root(), fakes::Lister({}));
    auto enc = facts->IsDiskEncrypted();
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    EXPECT_EQ(*enc, c.encrypted);
    auto serial = platform::NewNativeSignatureFacts(f.root(), fakes::Lister({}))->GetSystemVolumeDiskUuid();
    if (c.serial != nullptr) {
      ASSERT_TRUE(serial.ok()) << serial.error().message();
      EXPECT_EQ(*serial, c.serial);
    } else {
      ASSERT_FALSE(serial.ok());
      EXPECT_EQ(serial.error().message(), c.error);
    }
  }
}

// For an overlay neither the number 0:31 nor the source "overlay" leads to a device. The three
// questions answer differently: encryption is false with a log line, while the volume UUID and the
// disk serial number are errors.
TEST(LinuxFacts, RootNotOnABlockDevice) {
  Fixture f;
  f.Mount("0:31", "overlay", "overlay");
  fakes::LogCapture logs;
  Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister({})));
  auto enc = m.IsDiskEncrypted();
  ASSERT_TRUE(enc.ok());
  EXPECT_FALSE(*enc);
  // The level is info here; missing memory, boot time or processor data is logged as an error.
  EXPECT_TRUE(logs.Has({"level=info", "IsDiskEncrypted: no data"}));
  auto volume = m.GetSystemVolumeUuid();
  ASSERT_FALSE(volume.ok());
  EXPECT_EQ(volume.error().message(), "Cannot find system volume '/'");
  auto disk = platform::NewNativeSignatureFacts(f.root(), fakes::Lister({}))->GetSystemVolumeDiskUuid();
  ASSERT_FALSE(disk.ok());
  EXPECT_EQ(disk.error().message(), "Cannot find system volume '/'");
}

TEST(LinuxFacts, VolumeUuidFromTheFileSystemItself) {
  Fixture f;
  f.Block("pci0000:00/virtio2/block/vda", "254:0");
  f.Block("pci0000:00/virtio2/block/vda/vda1", "254:1");
  f.Mount("254:1", "ext4", "/dev/vda1");
  // No by-uuid links and no udev data: only libblkid's probe of the device can answer.
  std::string image = f.root() + "/dev/vda1";
  // -F lets mkfs work on a regular file, and -U fixes the UUID the probe has to find. The size
  // 4096 has no unit and counts KiB, which is the 4 MiB that truncate gives the image below.
  std::string cmd = "mkfs.ext4 -q -F -U 6a1f0f7e-2b3c-4d5e-8f90-a1b2c3d4e5f6 " + image + " 4096 >/dev/null 2>&1";
  // The sbin folders are added because an ordinary user's PATH often lacks them, and mkfs.ext4 is
  // usually there.
  if (std::system(("truncate -s 4M " + image + " && PATH=$PATH:/sbin:/usr/sbin " + cmd).c_str()) != 0) {
    Q9_SKIP_OR_FAIL_IN_CI() << "mkfs.ext4 not available";
  }
  auto volume = platform::NewNativeSystemFacts(f.root(), fakes::Lister({}))->GetSystemVolumeUuid();
  ASSERT_TRUE(volume.ok()) << volume.error().message();
  EXPECT_EQ(*volume, "6a1f0f7e-2b3c-4d5e-8f90-a1b2c3d4e5f6");

  // Swaps the image for an empty file, so the probe has nothing to find either; the error then
  // names the source from mountinfo.
  fs::remove(image);
  f.Write("dev/vda1", "");
  auto missing = platform::NewNativeSystemFacts(f.root(), fakes::Lister({}))->GetSystemVolumeUuid();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Cannot find the UUID of system volume '/dev/vda1'");
  // With link and probe still without an answer, the udev record of 254:1 alone supplies the UUID.
  f.Write("run/udev/data/b254:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=11111111-2222-3333-4444-555555555555\n");
  EXPECT_EQ(*platform::NewNativeSystemFacts(f.root(), fakes::Lister({}))->GetSystemVolumeUuid(),
            "11111111-2222-3333-4444-555555555555");
}

TEST(LinuxFacts, ProcessorPackages) {
  struct Case {
    const char* name;
    const char* cpuinfo;
    const char* brand;
    uint32_t physical;
    uint32_t logical;
    bool no_data;
  };
  // Without package fields, each of the four entries counts as a core and a thread, and the empty
  // brand is no lack of data. With core ids but no counts, ids 0, 0 and 1 make 2 cores for 3
  // threads. In both texts the last entry ends without a blank line and still counts. No entries
  // at all give zeros and the log line, yet the call succeeds.
  const Case cases[] = {
      {"first of two packages", kCpuInfoTwoPackages, "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz", 2, 4, false},
      {"no package counts: counted from the entries",
       "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n\n"
       "processor\t: 2\n\nprocessor\t: 3\n",
       "", 4, 4, false},
      {"core ids without counts",
       "processor\t: 0\nmodel name\t: X\nphysical id\t: 0\ncore id\t: 0\n\nprocessor\t: 1\nmodel name\t: X\n"
       "physical id\t: 0\ncore id\t: 0\n\nprocessor\t: 2\nmodel name\t: X\nphysical id\t: 0\ncore id\t: 1\n",
       "X", 2, 3, false},
      {"no processor entries", "Hardware\t: BCM2835\n", "", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Write("proc/cpuinfo", c.cpuinfo);
    fakes::LogCapture logs;
    Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister({})));
    auto cpu = m.CpuInfo();
    ASSERT_TRUE(cpu.ok()) << cpu.error().message();
    EXPECT_EQ(cpu->brand, c.brand);
    EXPECT_EQ(cpu->physical_cores, c.physical);
    EXPECT_EQ(cpu->logical_cores, c.logical);
    // Compares both ways: the line has to be there in the last case and absent in the others.
    EXPECT_EQ(logs.Has({"level=error", "CpuInfo: no data"}), c.no_data);
  }
}

// The tree is empty, so the files themselves are missing; this is an error, unlike a file that
// lacks the wanted entry, which the next test covers. OsInfo fails for want of the kernel release,
// since a missing os-release alone only changes the caption to "Linux".
TEST(LinuxFacts, MissingProcFilesAreErrorsNamingThePath) {
  Fixture f;
  Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister({})));
  for (auto r : {m.CpuInfo().error(), m.Memory().error(), m.Uptime().error(), m.Hostname().error(), m.OsInfo().error(),
                 m.IsDiskEncrypted().error()}) {
    ASSERT_TRUE(r);
    // The path in the message starts with the temporary root, which shows that the file was looked
    // for inside the tree.
    EXPECT_NE(r.message().find(f.root()), std::string::npos) << r.message();
  }
}

TEST(LinuxFacts, MissingEntriesAreNoData) {
  Fixture f;
  f.Write("proc/meminfo", "MemFree: 1 kB\n");
  // "btimex" begins with the wanted key, so a reader that compares just the start of the line
  // would return 5 instead of 0.
  f.Write("proc/stat", "cpu 1 2 3\nbtimex 5\n");
  fakes::LogCapture logs;
  Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister({})));
  EXPECT_EQ(*m.Memory(), 0U);
  EXPECT_EQ(*m.Uptime(), 0);
  EXPECT_TRUE(logs.Has({"level=error", "Memory: no data"}));
  EXPECT_TRUE(logs.Has({"level=error", "Uptime: no data"}));
}

TEST(LinuxFacts, SystemUuidFallsBackToMachineId) {
  struct Case {
    const char* name;
    const char* product_uuid;  // nullptr: absent
    const char* machine_id;    // nullptr: absent
    const char* hwid_uuid;     // "" with no data
    const char* bios_uuid;     // nullptr: error
  };
  // The firmware UUID wins when both are present. Otherwise the 32 digits of machine-id are put in
  // lower case and split 8-4-4-4-12: "3D1219C7C4C5404A..." becomes "3d1219c7-c4c5-404a-...". A DMI
  // file with nothing but a newline counts as absent, and a machine-id of another form is dropped,
  // not passed on.
  const Case cases[] = {
      {"firmware UUID", "03000200-0400-0500-0006-00070008000A\n", "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
       "03000200-0400-0500-0006-00070008000A", "03000200-0400-0500-0006-00070008000a"},
      {"no DMI table", nullptr, "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4",
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"empty DMI UUID", "\n", "3d1219c7c4c5404aaa1f6d2a48adfda4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4",
       "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
      {"malformed machine-id", nullptr, "not-a-machine-id\n", "", nullptr},
      {"neither", nullptr, nullptr, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.product_uuid != nullptr) f.Write("sys/class/dmi/id/product_uuid", c.product_uuid);
    if (c.machine_id != nullptr) f.Write("etc/machine-id", c.machine_id);
    fakes::LogCapture logs;
    Manager m(platform::NewNativeSystemFacts(f.root(), fakes::Lister({})));
    auto hwid = m.HwIdInfo();
    ASSERT_TRUE(hwid.ok()) << hwid.error().message();
    EXPECT_EQ(hwid->uuid, c.hwid_uuid);
    EXPECT_EQ(hwid->serial_number, "");
    // The serial number is empty in all these cases, so a UUID alone is enough to keep the line
    // out of the log.
    EXPECT_EQ(logs.Has({"HwIdInfo: no data"}), std::string(c.hwid_uuid).empty());
    auto bios = platform::NewNativeSignatureFacts(f.root(), fakes::Lister({}))->GetBiosUuid();
    if (c.bios_uuid != nullptr) {
      ASSERT_TRUE(bios.ok()) << bios.error().message();
      EXPECT_EQ(*bios, c.bios_uuid);
    } else {
      EXPECT_FALSE(bios.ok());
    }
  }
}

TEST(LinuxFacts, OperatingSystemCaption) {
  struct Case {
    const char* name;
    const char* etc;  // nullptr: absent
    const char* usr;  // nullptr: absent
    const char* caption;
  };
  // PRETTY_NAME comes before NAME, and "Linux" is the last resort. Values may be bare, in single
  // quotes or in double quotes, where \" stands for a plain quote.
  const Case cases[] = {
      {"pretty name", "NAME=Fedora\nPRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n", nullptr,
       "Fedora Linux 39 (Workstation Edition)"},
      {"escaped quotes", "PRETTY_NAME=\"Distro \\\"X\\\" 1\"\n", nullptr, "Distro \"X\" 1"},
      {"name only", "# comment\nNAME=Alpine\n", nullptr, "Alpine"},
      {"vendor file", nullptr, "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n", "Ubuntu 22.04.4 LTS"},
      {"none", nullptr, nullptr, "Linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Needed in each case: without the kernel release OsInfo is an error, whatever the caption.
    f.Write("proc/sys/kernel/osrelease", "6.8.0-31-generic\n");
    if (c.etc != nullptr) f.Write("etc/os-release", c.etc);
    if (c.usr != nullptr) f.Write("usr/lib/os-release", c.usr);
    auto os = platform::NewNativeSystemFacts(f.root(), fakes::Lister({}))->OsInfo();
    ASSERT_TRUE(os.ok()) << os.error().message();
    EXPECT_EQ(os->caption, c.caption);
    EXPECT_EQ(os->version, "6.8.0-31-generic");
  }
}

TEST(LinuxFacts, PrimaryAddress) {
  using platform::NetInterface;
  // The interfaces share one hardware address, so it cannot be what decides between them.
  auto mac = fakes::Bytes({2, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    const char* route;  // nullptr: no routing table
    std::vector<NetInterface> interfaces;
    const char* expected;
  };
  const char* via_eth1 =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  // With a default route, eth1 beats docker0 although it is listed later. Without one, list order
  // decides among what is left once loopback, interfaces that are down and IPv6 addresses are
  // passed over. An interface with IPv6 only gives an empty string, not an error.
  const Case cases[] = {
      {"interface of the default route first",
       via_eth1,
       {fakes::Iface(2, "docker0", mac, {fakes::V4(172, 17, 0, 1, 16)}),
        fakes::Iface(3, "eth1", mac, {fakes::V4(10, 0, 0, 9)})},
       "10.0.0.9"},
      {"no default route: first usable interface",
       nullptr,
       {fakes::Iface(1, "lo", "", {fakes::V4(127, 0, 0, 1, 8)}, true, true),
        fakes::Iface(2, "eth0", mac, {fakes::V6LinkLocal(3), fakes::V4(192, 168, 0, 4)})},
       "192.168.0.4"},
      {"interfaces that are down are skipped",
       nullptr,
       {fakes::Iface(2, "eth0", mac, {fakes::V4(192, 168, 0, 4)}, false),
        fakes::Iface(3, "wlan0", mac, {fakes::V4(192, 168, 7, 7)})},
       "192.168.7.7"},
      {"IPv6 only", nullptr, {fakes::Iface(2, "eth0", mac, {fakes::V6LinkLocal(3)})}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.route != nullptr) f.Write("proc/net/route", c.route);
    auto ip = platform::NewNativeSystemFacts(f.root(), fakes::Lister(c.interfaces))->PrimaryIP();
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    EXPECT_EQ(*ip, c.expected);
  }
  // When the interfaces cannot be listed, the lister's own text has to survive at the end of the
  // message.
  Fixture f;
  auto failed = platform::NewNativeSystemFacts(f.root(), fakes::FailingLister("no netlink"))->PrimaryIP();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to get Primary IP, no netlink");
}

// On the machine running the tests, every fact comes back or fails with a message.
TEST(LinuxFacts, RealMachineSmoke) {
  fakes::LogCapture logs;
  Manager m(platform::NewNativeSystemFacts("/"));
  auto sig = platform::NewNativeSignatureFacts("/");
  // Generic because the results have different types. A fact may fail here, as machines and rights
  // differ (the DMI serial number is readable by root only); just a failure without a message
  // fails the test. The printed lines show what the machine offered.
  auto check = [](const char* name, const auto& r) {
    if (r.ok()) {
      std::cout << name << ": ok\n";
    } else {
      std::cout << name << ": " << r.error().message() << "\n";
      EXPECT_FALSE(r.error().message().empty()) << name;
    }
  };
  check("Hostname", m.Hostname());
  check("CpuInfo", m.CpuInfo());
  check("Memory", m.Memory());
  check("HwIdInfo", m.HwIdInfo());
  check("OsInfo", m.OsInfo());
  check("Uptime", m.Uptime());
  check("StorageInfo", m.StorageInfo());
  check("IsDiskEncrypted", m.IsDiskEncrypted());
  check("PrimaryIP", m.PrimaryIP());
  check("GetSystemVolumeUuid", m.GetSystemVolumeUuid());
  check("GetBiosUuid", sig->GetBiosUuid());
  check("GetSystemVolumeDiskUuid", sig->GetSystemVolumeDiskUuid());
  check("GetMacAddrs", sig->GetMacAddrs());
  // These have a source on every Linux machine.
  EXPECT_TRUE(m.Hostname().ok());
  EXPECT_TRUE(m.Uptime().ok());
  EXPECT_TRUE(m.StorageInfo().ok());
  EXPECT_GT(*m.Memory(), 0U);
  EXPECT_TRUE(platform::ListInterfaces().ok());
}

}  // namespace
}  // namespace q9::system
