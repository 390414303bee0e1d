// The Windows way of the signature's identities, against rows and answers shaped like Windows's.
#include "device_uuid/wmi_signature.h"

#include <gtest/gtest.h>

#include "fakes/fake_net.h"
#include "fakes/fake_volume_io.h"
#include "fakes/fake_wmi.h"

namespace q9::device_uuid {
namespace {

using platform::WmiRow;
using platform::WmiValue;
using Strings = std::vector<std::string>;

// The members are public because the setup functions in DiskSerialFailures reach them through a
// WmiSignatureTest reference, which protected access would not allow from the derived test class.
class WmiSignatureTest : public ::testing::Test {
 public:
  void SetUp() override {
    wmi->SetRows("Win32_ComputerSystemProduct",
                 {Product("4C4C4544-0042-3510-8052-B4C04F564433"), Product("FFFFFFFF-0000-0000-0000-000000000000")});
    wmi->SetRows("Win32_DiskDrive", {Drive(R"(\\.\PHYSICALDRIVE0)", "S4EWNX0N123456"),
                                     Drive(R"(\\.\PHYSICALDRIVE1)", "     WD-WCC6Y1234567")});
    // The first extent lies on disk 1 and the second on disk 0. The expected serial is therefore
    // that of the second drive row, and code that took the first row or the lowest disk number
    // would be caught.
    io->Set(R"(\\?\C:)", fakes::FakeVolumeIo::Extents({{1, 1048576}, {0, 0}}));
  }
  static WmiRow Product(const std::string& uuid) {
    return {{"Caption", "Computer System Product"},
            {"Description", "Computer System Product"},
            {"IdentifyingNumber", "5CG1234XYZ"},
            {"Name", "OptiPlex 7090"},
            {"SKUNumber", WmiValue{}},
            {"Vendor", "Dell Inc."},
            {"Version", ""},
            {"UUID", uuid}};
  }
  // Size is text because WMI hands over 64-bit integers as strings, while Partitions is a plain
  // number.
  static WmiRow Drive(const std::string& id, const std::string& serial) {
    return {{"Caption", "Disk"},        {"DeviceID", id},         {"Model", "Disk"},
            {"Partitions", int64_t{3}}, {"Size", "512105932800"}, {"SerialNumber", serial}};
  }
  // Builds a new object from the fixture's present state, so rows, extents and system_root can be
  // changed before the call. The lookup captures this and reads system_root when asked, so the
  // object must not outlive the fixture. Every variable other than SYSTEMROOT is unset.
  WmiSignatureFacts Facts(std::vector<platform::NetInterface> interfaces = {}) {
    return WmiSignatureFacts(wmi, io, fakes::Lister(std::move(interfaces)), [this](const std::string& name) {
      return name == "SYSTEMROOT" ? system_root : std::nullopt;
    });
  }

  std::shared_ptr<fakes::FakeWmi> wmi = std::make_shared<fakes::FakeWmi>();
  std::shared_ptr<fakes::FakeVolumeIo> io = std::make_shared<fakes::FakeVolumeIo>();
  std::optional<std::string> system_root = R"(C:\Windows)";
};

TEST_F(WmiSignatureTest, BiosUuidIsTheFirstProductInLowerCase) {
  auto uuid = Facts().GetBiosUuid();
  ASSERT_TRUE(uuid.ok()) << uuid.error().message();
  EXPECT_EQ(*uuid, "4c4c4544-0042-3510-8052-b4c04f564433");
  // The whole query text is pinned, including the order of the properties.
  EXPECT_EQ(wmi->Queries().back(),
            "SELECT Caption, Description, IdentifyingNumber, Name, SKUNumber, Vendor, Version, UUID FROM "
            "Win32_ComputerSystemProduct");
}

TEST_F(WmiSignatureTest, BiosUuidFailures) {
  wmi->SetRows("Win32_ComputerSystemProduct", {});
  auto empty = Facts().GetBiosUuid();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Wmi query Win32_ComputerSystemProduct return empty array");
  wmi->FailClass("Win32_ComputerSystemProduct", platform::WmiException(0x80041003, "Access denied "));
  auto failed = Facts().GetBiosUuid();
  ASSERT_FALSE(failed.ok());
  // Only the code is looked for, so the wording around it may change.
  EXPECT_NE(failed.error().message().find("0x80041003"), std::string::npos);
}

TEST_F(WmiSignatureTest, DiskSerialOfTheFirstExtentKeepsItsSpaces) {
  auto serial = Facts().GetSystemVolumeDiskUuid();
  ASSERT_TRUE(serial.ok()) << serial.error().message();
  // The padding has to survive, because CompareSignature matches serials exactly and a trimmed one
  // would no longer equal a stored one.
  EXPECT_EQ(*serial, "     WD-WCC6Y1234567");
  // The path comes from SYSTEMROOT: C:\Windows gives the volume C:, which is opened once as
  // \\?\C:.
  EXPECT_EQ(io->opened, Strings{R"(\\?\C:)"});
  EXPECT_EQ(wmi->Queries().back(),
            "SELECT Caption, DeviceID, Model, Partitions, Size, SerialNumber FROM Win32_DiskDrive");
}

// Serials as drives report them: the same one on every drive (Wine's "WINEHDISK", identical
// virtual disks), or none at all (NULL on some virtual and removable disks).
TEST_F(WmiSignatureTest, DiskSerialAsTheDrivesReportIt) {
  struct Case {
    const char* name;
    WmiValue serial;
    const char* expected;
  };
  const Case cases[] = {
      {"shared by every drive", std::string("WINEHDISK"), "WINEHDISK"},
      {"empty", std::string(), ""},
      {"null", WmiValue{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WmiRow first = Drive(R"(\\.\PHYSICALDRIVE0)", "");
    WmiRow second = Drive(R"(\\.\PHYSICALDRIVE1)", "");
    // Both drives get the same value. The drive is found by its DeviceID, so a shared serial
    // causes no ambiguity, and a null serial becomes empty text instead of an error.
    first["SerialNumber"] = c.serial;
    second["SerialNumber"] = c.serial;
    wmi->SetRows("Win32_DiskDrive", {first, second});
    auto serial = Facts().GetSystemVolumeDiskUuid();
    ASSERT_TRUE(serial.ok()) << serial.error().message();
    EXPECT_EQ(*serial, c.expected);
  }
}

TEST_F(WmiSignatureTest, DiskSerialFailures) {
  struct Case {
    const char* name;
    std::function<void(WmiSignatureTest&)> setup;
    const char* error;
  };
  // Each row changes one thing in the working setup and names the exact error. The fake volume has
  // an entry for C: only, so moving the system root to D: ends in the not-found error.
  const Case cases[] = {
      {"no extents", [](WmiSignatureTest& t) { t.io->Set(R"(\\?\C:)", fakes::FakeVolumeIo::Extents({})); },
       R"(Volume '\\?\C:' has no disk extents)"},
      {"control request fails", [](WmiSignatureTest& t) { t.io->Set(R"(\\?\C:)", Error::New("Incorrect function.")); },
       "Incorrect function."},
      {"system root on another volume", [](WmiSignatureTest& t) { t.system_root = R"(D:\Windows)"; },
       "The system cannot find the file specified."},
      {"no such physical drive",
       [](WmiSignatureTest& t) {
         // Disk number 4 becomes the device name \\.\PHYSICALDRIVE4, and neither of the two drive
         // rows has it.
         t.io->Set(R"(\\?\C:)", fakes::FakeVolumeIo::Extents({{4, 0}}));
       },
       R"(Cannot find disk \\.\PHYSICALDRIVE4)"},
      {"device id compared exactly",
       [](WmiSignatureTest& t) { t.wmi->SetRows("Win32_DiskDrive", {Drive(R"(\\.\physicaldrive1)", "X")}); },
       R"(Cannot find disk \\.\PHYSICALDRIVE1)"},
      {"drive query fails",
       [](WmiSignatureTest& t) {
         t.wmi->FailClass("Win32_DiskDrive", platform::WmiException(0x80041003, "Access denied "));
       },
       "wmi: exception 0x80041003: Access denied "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from new fakes, since the row before changed them. They must be replaced
    // before SetUp runs, which fills the objects that the pointers then refer to. SetUp does not
    // touch system_root, so it is restored by hand.
    wmi = std::make_shared<fakes::FakeWmi>();
    io = std::make_shared<fakes::FakeVolumeIo>();
    system_root = R"(C:\Windows)";
    SetUp();
    c.setup(*this);
    auto serial = Facts().GetSystemVolumeDiskUuid();
    ASSERT_FALSE(serial.ok());
    EXPECT_EQ(serial.error().message(), c.error);
  }
}

TEST_F(WmiSignatureTest, MacAddressesInInterfaceOrder) {
  // The interface without a hardware address is left out. The others keep the order of the list
  // and are not sorted by index, so 9 comes before 4. Each byte is written as two lower-case
  // digits, 1 as 01, and the eight-byte Teredo address is kept at full length.
  auto macs = Facts({fakes::Iface(1, "Loopback", "", {}),
                     fakes::Iface(9, "Wi-Fi", fakes::Bytes({0x3C, 0x22, 0xFB, 1, 2, 3}), {}),
                     fakes::Iface(4, "Ethernet", fakes::Bytes({0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), {}),
                     fakes::Iface(12, "Teredo", fakes::Bytes({0, 0, 0, 0, 0, 0, 0, 0xe0}), {})})
                  .GetMacAddrs();
  ASSERT_TRUE(macs.ok());
  EXPECT_EQ(*macs, (Strings{"3c:22:fb:01:02:03", "00:1a:2b:3c:4d:5e", "00:00:00:00:00:00:00:e0"}));
}

TEST(DiskExtents, Parse) {
  auto two = ParseVolumeDiskExtents(fakes::FakeVolumeIo::Extents({{2, 1048576}, {3, 4096}}));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2U);
  // The pairs give the disk number and the starting offset; the length of 1 GiB is filled in by
  // the fake.
  EXPECT_EQ((*two)[0], (DiskExtent{2, 1048576, int64_t{1} << 30}));
  EXPECT_EQ((*two)[1].DiskNumber, 3U);
  // A count the answer does not hold is refused rather than read past the end.
  std::string truncated = fakes::FakeVolumeIo::Extents({{2, 0}, {3, 0}});
  // One missing byte is enough: the count still says two, but the second extent is incomplete.
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(ParseVolumeDiskExtents(truncated).ok());
  // Two bytes are too few even for the four-byte count.
  EXPECT_FALSE(ParseVolumeDiskExtents("ab").ok());
  // A count of zero with nothing after it is a valid, empty answer. The error for a volume without
  // extents is raised later, by GetSystemVolumeDiskUuid.
  EXPECT_TRUE(ParseVolumeDiskExtents(std::string(4, '\0'))->empty());
}

// A drive letter keeps its case, and for a network path the volume is the server and share
// together. A path that names no volume gives empty text.
TEST(VolumeName, OfPaths) {
  EXPECT_EQ(VolumeName(R"(C:\Windows)"), "C:");
  EXPECT_EQ(VolumeName("d:"), "d:");
  EXPECT_EQ(VolumeName(R"(\\server\share\Windows)"), R"(\\server\share)");
  EXPECT_EQ(VolumeName(R"(\Windows)"), "");
  EXPECT_EQ(VolumeName(""), "");
}

}  // namespace
}  // namespace q9::device_uuid
