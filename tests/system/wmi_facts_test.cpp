// The Windows rules of the facts, against rows shaped like Windows's own answers.
#include "system/wmi_facts.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/fake_net.h"
#include "fakes/fake_wmi.h"
#include "fakes/log_capture.h"
#include "system/manager.h"

namespace q9::system {
namespace {

using platform::WmiRow;
using platform::WmiValue;
using Strings = std::vector<std::string>;

// 36 characters long. A volume's DeviceID wraps it in an 11-character prefix and a 2-character
// ending, which gives the 49 characters that the length rule in SystemVolumeGuidRules refers to.
constexpr const char* kVolumeGuid = "5d1a7f0e-3c2b-4a19-9e8f-0123456789ab";

// Describes one complete Windows machine in fake WMI rows and a fake interface list. A test
// changes the part it is about and then calls manager(), so whatever it leaves alone still answers
// like a typical machine.
class WmiFactsTest : public ::testing::Test {
 protected:
  // Also called directly by the table tests that must undo the previous case. It replaces the fake
  // with a new one, so a Manager built earlier keeps talking to the old fake.
  void SetUp() override {
    wmi = std::make_shared<fakes::FakeWmi>();
    wmi->SetRows("Win32_OperatingSystem", {{{"Caption", "Microsoft Windows 11 Pro"},
                                            {"LastBootUpTime", "20240314083015.500000+060"},
                                            {"Version", "10.0.22631"},
                                            {"SystemDrive", "C:"}}});
    // The second row makes wrong handling of several sockets visible: adding the rows up would
    // give 20 physical and 40 logical cores instead of 4 and 8.
    wmi->SetRows(
        "Win32_Processor",
        {{{"Name", "Intel(R) Core(TM) i7-1185G7"},
          {"NumberOfCores", int64_t{4}},
          {"NumberOfLogicalProcessors", int64_t{8}}},
         {{"Name", "second socket"}, {"NumberOfCores", int64_t{16}}, {"NumberOfLogicalProcessors", int64_t{32}}}});
    // WMI hands 64-bit integers over as decimal strings, while the 32-bit core counts above arrive
    // as numbers. Memory and disk sizes therefore have to be parsed.
    wmi->SetRows("Win32_ComputerSystem", {{{"TotalPhysicalMemory", "17014562816"}}});
    wmi->SetRows("Win32_ComputerSystemProduct",
                 {{{"IdentifyingNumber", "5CG1234XYZ"}, {"UUID", "4C4C4544-0042-3510-8052-B4C04F564433"}}});
    // A: has null sizes, like a drive without a medium, and comes before the system drive. D: has
    // other sizes, so picking the wrong row shows up in the result.
    wmi->SetRows("Win32_LogicalDisk", {{{"DeviceID", "A:"}, {"Size", WmiValue{}}, {"FreeSpace", WmiValue{}}},
                                       {{"DeviceID", "C:"}, {"Size", "511101005824"}, {"FreeSpace", "211101005824"}},
                                       {{"DeviceID", "D:"}, {"Size", "1000"}, {"FreeSpace", "10"}}});
    wmi->SetRows("Win32_EncryptableVolume",
                 {{{"DriveLetter", "C:"}, {"ProtectionStatus", int64_t{1}}},
                  {{"DriveLetter", "D:"}, {"ProtectionStatus", int64_t{0}}}},
                 kVolumeEncryptionNamespace);
    wmi->SetRows("Win32_NetworkAdapterConfiguration",
                 {{{"IPAddress", WmiValue{}}, {"IPEnabled", false}},
                  {{"IPAddress", Strings{"192.168.1.23", "fe80::1c2d:3e4f:5a6b:7c8d"}}, {"IPEnabled", true}}});
    // The first volume has no drive letter, so the search for C: has to step over a null value
    // before it reaches the matching row.
    wmi->SetRows("Win32_Volume",
                 {{{"DriveLetter", WmiValue{}}, {"DeviceID", R"(\\?\Volume{00000000-1111-2222-3333-444444444444}\)"}},
                  {{"DriveLetter", "C:"}, {"DeviceID", std::string(R"(\\?\Volume{)") + kVolumeGuid + "}\\"}}});
    interfaces = {fakes::Iface(1, "Loopback", "", {fakes::V4(127, 0, 0, 1, 8)}, true, true),
                  fakes::Iface(7, "Ethernet", fakes::Bytes({0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
                               {fakes::V6LinkLocal(1), fakes::V4(192, 168, 1, 23)})};
  }

  // Builds a new Manager from the fixture's current state. The interface list is copied here, so
  // rows, interfaces and lister_override must be set before the call to be sure they count. The
  // limit is the time allowed for a WMI query, and tests about timeouts pass a short one.
  Manager manager(std::chrono::milliseconds limit = kWmiQueryLimit) {
    auto list = interfaces;
    platform::InterfaceLister lister = lister_override ? lister_override : fakes::Lister(list);
    return Manager(std::make_shared<WmiSystemFacts>(
        wmi, lister, [] { return Result<std::string>(std::string("DESKTOP-7Q9")); }, limit));
  }

  std::shared_ptr<fakes::FakeWmi> wmi = std::make_shared<fakes::FakeWmi>();
  std::vector<platform::NetInterface> interfaces;
  // While empty, manager() serves the interfaces above; once set, it takes their place entirely.
  platform::InterfaceLister lister_override;
  fakes::LogCapture logs;
};

TEST_F(WmiFactsTest, TypicalMachine) {
  Manager m = manager();
  EXPECT_EQ(m.Platform(), "Windows");
  EXPECT_EQ(m.Arch(), "amd64");
  EXPECT_EQ(*m.Hostname(), "DESKTOP-7Q9");
  auto cpu = m.CpuInfo();
  ASSERT_TRUE(cpu.ok()) << cpu.error().message();
  EXPECT_EQ(cpu->brand, "Intel(R) Core(TM) i7-1185G7");  // first row only
  EXPECT_EQ(cpu->physical_cores, 4U);
  EXPECT_EQ(cpu->logical_cores, 8U);
  EXPECT_EQ(*m.Memory(), 17014562816ULL);
  EXPECT_EQ(m.HwIdInfo()->serial_number, "5CG1234XYZ");
  EXPECT_EQ(m.HwIdInfo()->uuid, "4C4C4544-0042-3510-8052-B4C04F564433");
  EXPECT_EQ(m.OsInfo()->caption, "Microsoft Windows 11 Pro");
  EXPECT_EQ(m.OsInfo()->version, "10.0.22631");
  EXPECT_EQ(*m.Uptime(), 1710401415);  // 08:30:15 at UTC+1
  auto storage = m.StorageInfo();
  ASSERT_TRUE(storage.ok()) << storage.error().message();
  EXPECT_EQ(storage->size, 511101005824);
  // Used space is derived, as WMI only reports size and free space: 511101005824 - 211101005824 =
  // 300000000000.
  EXPECT_EQ(storage->used, 300000000000);
  EXPECT_TRUE(*m.IsDiskEncrypted());
  // The address is both the first one of an IP-enabled adapter in WMI and present on a listed
  // interface; PrimaryAddressRules covers the cases where one of the two is missing.
  EXPECT_EQ(*m.PrimaryIP(), "192.168.1.23");
  EXPECT_EQ(*m.GetSystemVolumeUuid(), kVolumeGuid);
}

TEST_F(WmiFactsTest, QueriesSelectExactlyTheListedProperties) {
  Manager m = manager();
  (void)m.CpuInfo();
  (void)m.Memory();
  (void)m.HwIdInfo();
  (void)m.OsInfo();
  (void)m.StorageInfo();
  (void)m.PrimaryIP();
  (void)m.GetSystemVolumeUuid();
  (void)m.IsDiskEncrypted();
  Strings q = wmi->Queries();
  // The queries are compared as whole strings, so adding, dropping or reordering a property breaks
  // the test. Their order of execution is left open.
  for (const char* expected : {
           "SELECT Name, NumberOfCores, NumberOfLogicalProcessors FROM Win32_Processor",
           "SELECT TotalPhysicalMemory FROM Win32_ComputerSystem",
           "SELECT IdentifyingNumber, UUID FROM Win32_ComputerSystemProduct",
           "SELECT Caption, LastBootUpTime, Version, SystemDrive FROM Win32_OperatingSystem",
           "SELECT DeviceID, Size, FreeSpace FROM Win32_LogicalDisk",
           "SELECT IPAddress, IPEnabled FROM Win32_NetworkAdapterConfiguration",
           "SELECT DriveLetter, DeviceID FROM Win32_Volume",
       }) {
    EXPECT_NE(std::find(q.begin(), q.end(), expected), q.end()) << expected;
  }
  // The encryption query lives in its own namespace and is the one here that filters in WMI
  // itself, with the system drive put into the WHERE clause. The disk and volume queries fetch all
  // rows, and the drive is matched afterwards.
  EXPECT_EQ(wmi->QueriesIn(kVolumeEncryptionNamespace),
            Strings{"SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'"});
}

// A query that succeeds without rows: logged, and empty values without an error.
TEST_F(WmiFactsTest, NoDataGivesEmptyValues) {
  // The predicate takes a Manager and checks both halves of the rule: the result is ok, and its
  // value is empty, zero or false.
  struct Case {
    const char* cls;
    const char* ns;
    std::function<bool(Manager&)> empty_and_ok;
    const char* line;
    const char* level;
  };
  // Missing rows are logged as errors for every fact except encryption, where the line has info
  // level and the drive counts as not encrypted.
  const Case cases[] = {
      {"Win32_Processor", "",
       [](Manager& m) {
         auto r = m.CpuInfo();
         return r.ok() && r->brand.empty() && r->physical_cores == 0 && r->logical_cores == 0;
       },
       "CpuInfo: no data", "level=error"},
      {"Win32_ComputerSystem", "",
       [](Manager& m) {
         auto r = m.Memory();
         return r.ok() && *r == 0;
       },
       "Memory: no data", "level=error"},
      {"Win32_ComputerSystemProduct", "",
       [](Manager& m) {
         auto r = m.HwIdInfo();
         return r.ok() && r->uuid.empty() && r->serial_number.empty();
       },
       "HwIdInfo: no data", "level=error"},
      {"Win32_OperatingSystem", "",
       [](Manager& m) {
         auto r = m.OsInfo();
         return r.ok() && r->caption.empty() && r->version.empty();
       },
       "OsInfo: no data", "level=error"},
      {"Win32_OperatingSystem", "",
       [](Manager& m) {
         auto r = m.Uptime();
         return r.ok() && *r == 0;
       },
       "Uptime: no data", "level=error"},
      {"Win32_EncryptableVolume", kVolumeEncryptionNamespace,
       [](Manager& m) {
         auto r = m.IsDiskEncrypted();
         return r.ok() && !*r;
       },
       "IsDiskEncrypted: no data", "level=info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Brings back the rows that the previous case emptied. It has to run before SetRows and
    // manager(), because both must work on the new fake.
    SetUp();
    wmi->SetRows(c.cls, {}, c.ns);
    logs.Clear();
    Manager m = manager();
    EXPECT_TRUE(c.empty_and_ok(m));
    EXPECT_TRUE(logs.Has({c.level, c.line}));
  }
}

TEST_F(WmiFactsTest, SystemDriveFallsBackToC) {
  // The query succeeds but has no row to name the system drive, so C: is assumed and the disk row
  // below is still found: 100 - 40 = 60 used.
  wmi->SetRows("Win32_OperatingSystem", {});
  wmi->SetRows("Win32_LogicalDisk", {{{"DeviceID", "C:"}, {"Size", "100"}, {"FreeSpace", "40"}}});
  auto storage = manager().StorageInfo();
  ASSERT_TRUE(storage.ok());
  EXPECT_EQ(storage->size, 100);
  EXPECT_EQ(storage->used, 60);
  EXPECT_TRUE(logs.Has({"level=error", "getSystemDrive: no data"}));
}

TEST_F(WmiFactsTest, SystemDriveQueryErrorIsReturned) {
  // Unlike an empty answer, a failed query does not lead to the C: fallback. All three facts need
  // the drive letter first, so each one passes the error on, although the rows for C: are there.
  wmi->FailClass("Win32_OperatingSystem", platform::WmiException(0x80041003, "Access denied "));
  EXPECT_FALSE(manager().StorageInfo().ok());
  EXPECT_FALSE(manager().IsDiskEncrypted().ok());
  EXPECT_FALSE(manager().GetSystemVolumeUuid().ok());
}

TEST_F(WmiFactsTest, StorageTakesFirstMatchingDiskWithANumericSize) {
  struct Case {
    const char* name;
    std::vector<WmiRow> disks;
    int64_t size;
    int64_t used;
  };
  // Rows are tried in order, and one with a null or unparsable size is skipped in favour of the
  // next match. In the second case "12e3" is refused and the next row gives 300 - 300 = 0 used.
  // Drive letters are compared with case, and finding no usable row gives 0 and 0 without an
  // error.
  const Case cases[] = {
      {"size missing on the first C: row",
       {{{"DeviceID", "C:"}, {"Size", WmiValue{}}, {"FreeSpace", WmiValue{}}},
        {{"DeviceID", "C:"}, {"Size", "500"}, {"FreeSpace", "100"}}},
       500,
       400},
      {"size not a decimal integer",
       {{{"DeviceID", "C:"}, {"Size", "12e3"}, {"FreeSpace", "1"}},
        {{"DeviceID", "C:"}, {"Size", "300"}, {"FreeSpace", "300"}}},
       300,
       0},
      {"other drives only", {{{"DeviceID", "D:"}, {"Size", "500"}, {"FreeSpace", "100"}}}, 0, 0},
      {"device id differs in case", {{{"DeviceID", "c:"}, {"Size", "500"}, {"FreeSpace", "100"}}}, 0, 0},
      {"no disks", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wmi->SetRows("Win32_LogicalDisk", c.disks);
    auto storage = manager().StorageInfo();
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    EXPECT_EQ(storage->size, c.size);
    EXPECT_EQ(storage->used, c.used);
  }
}

TEST_F(WmiFactsTest, StorageFollowsTheReportedSystemDrive) {
  wmi->SetRows(
      "Win32_OperatingSystem",
      {{{"Caption", "x"}, {"LastBootUpTime", "20240314083015.500000+060"}, {"Version", "1"}, {"SystemDrive", "D:"}}});
  auto storage = manager().StorageInfo();
  ASSERT_TRUE(storage.ok());
  EXPECT_EQ(storage->size, 1000);
  // 1000 - 10 = 990, from the D: row and not from C:.
  EXPECT_EQ(storage->used, 990);
  EXPECT_FALSE(*manager().IsDiskEncrypted());  // D: has ProtectionStatus 0
  EXPECT_EQ(wmi->QueriesIn(kVolumeEncryptionNamespace).back(),
            "SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'D:'");
}

TEST_F(WmiFactsTest, EncryptionRules) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeWmi&)> setup;
    bool ok;
    bool encrypted;
  };
  // Only ProtectionStatus 1 counts as encrypted; 0 and 2 both give false. A missing namespace is
  // an answer too, namely not encrypted, whereas a query that is denied access stays an error, so
  // that an unknown state is not reported as unencrypted.
  const Case cases[] = {
      {"protected", [](fakes::FakeWmi&) {}, true, true},
      {"protection off",
       [](fakes::FakeWmi& w) {
         w.SetRows("Win32_EncryptableVolume", {{{"DriveLetter", "C:"}, {"ProtectionStatus", int64_t{0}}}},
                   kVolumeEncryptionNamespace);
       },
       true, false},
      {"protection unknown",
       [](fakes::FakeWmi& w) {
         w.SetRows("Win32_EncryptableVolume", {{{"DriveLetter", "C:"}, {"ProtectionStatus", int64_t{2}}}},
                   kVolumeEncryptionNamespace);
       },
       true, false},
      {"first row decides",
       [](fakes::FakeWmi& w) {
         w.SetRows("Win32_EncryptableVolume",
                   {{{"DriveLetter", "C:"}, {"ProtectionStatus", int64_t{0}}},
                    {{"DriveLetter", "C:"}, {"ProtectionStatus", int64_t{1}}}},
                   kVolumeEncryptionNamespace);
       },
       true, false},
      {"namespace missing (no volume encryption on this edition)",
       [](fakes::FakeWmi& w) { w.RemoveNamespace(kVolumeEncryptionNamespace); }, true, false},
      {"access denied",
       [](fakes::FakeWmi& w) {
         w.FailClass("Win32_EncryptableVolume", platform::WmiException(0x80041003, "Access denied "));
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A removed namespace or a failing class would otherwise carry over into the next case. The
    // setup function runs afterwards because it changes the new fake.
    SetUp();
    c.setup(*wmi);
    auto r = manager().IsDiskEncrypted();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    // The value exists only on success, so the denied case ends with the check of ok above.
    if (r.ok()) {
      EXPECT_EQ(*r, c.encrypted);
    }
  }
}

// Two sources must agree. WMI supplies the first address of each IP-enabled adapter as a
// candidate, and the first interface address that equals a candidate wins.
TEST_F(WmiFactsTest, PrimaryAddressRules) {
  using platform::NetInterface;
  auto mac = fakes::Bytes({2, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::vector<WmiRow> adapters;
    std::vector<NetInterface> interfaces;
    const char* expected;
  };
  const Case cases[] = {
      {"IPv4 listed first by WMI",
       {{{"IPAddress", Strings{"10.1.2.3", "fe80::1"}}, {"IPEnabled", true}}},
       {fakes::Iface(3, "eth", mac, {fakes::V6LinkLocal(1), fakes::V4(10, 1, 2, 3)})},
       "10.1.2.3"},
      {"the adapter's only IPv4 address listed after IPv6",
       {{{"IPAddress", Strings{"fe80::1", "10.1.2.3"}}, {"IPEnabled", true}}},
       {fakes::Iface(3, "eth", mac, {fakes::V6LinkLocal(1), fakes::V4(10, 1, 2, 3)})},
       ""},
      {"adapter not IP-enabled",
       {{{"IPAddress", Strings{"10.1.2.3"}}, {"IPEnabled", false}}},
       {fakes::Iface(3, "eth", mac, {fakes::V4(10, 1, 2, 3)})},
       ""},
      {"empty and null address lists contribute nothing",
       {{{"IPAddress", Strings{}}, {"IPEnabled", true}}, {{"IPAddress", WmiValue{}}, {"IPEnabled", true}}},
       {fakes::Iface(3, "eth", mac, {fakes::V4(10, 1, 2, 3)})},
       ""},
      {"IPv4-mapped form of the interface address",
       {{{"IPAddress", Strings{"10.0.0.5"}}, {"IPEnabled", true}}},
       {fakes::Iface(3, "eth", mac, {fakes::V4Mapped(10, 0, 0, 5)})},
       "10.0.0.5"},
      {"bare address without a mask is skipped",
       {{{"IPAddress", Strings{"10.0.0.5"}}, {"IPEnabled", true}}},
       {fakes::Iface(3, "eth", mac, {platform::IpNet{fakes::Bytes({10, 0, 0, 5}), -1}})},
       ""},
      {"loopback never qualifies",
       {{{"IPAddress", Strings{"127.0.0.1"}}, {"IPEnabled", true}}},
       {fakes::Iface(1, "lo", "", {fakes::V4(127, 0, 0, 1, 8)}, true, true)},
       ""},
      {"interface order decides between candidates",
       {{{"IPAddress", Strings{"10.9.9.9"}}, {"IPEnabled", true}},
        {{"IPAddress", Strings{"10.1.1.1"}}, {"IPEnabled", true}}},
       {fakes::Iface(2, "a", mac, {fakes::V4(10, 1, 1, 1)}), fakes::Iface(5, "b", mac, {fakes::V4(10, 9, 9, 9)})},
       "10.1.1.1"},
      {"an interface address not known to WMI is not primary",
       {{{"IPAddress", Strings{"10.1.1.1"}}, {"IPEnabled", true}}},
       {fakes::Iface(2, "vpn", mac, {fakes::V4(172, 16, 0, 2)}), fakes::Iface(5, "b", mac, {fakes::V4(10, 1, 1, 1)})},
       "10.1.1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wmi->SetRows("Win32_NetworkAdapterConfiguration", c.adapters);
    // Must precede manager(), which copies the list into the lister.
    interfaces = c.interfaces;
    auto ip = manager().PrimaryIP();
    // Finding no primary address is a success with an empty string; only a failed lookup is an
    // error.
    ASSERT_TRUE(ip.ok()) << ip.error().message();
    EXPECT_EQ(*ip, c.expected);
  }
}

TEST_F(WmiFactsTest, PrimaryAddressListingFailure) {
  lister_override = fakes::FailingLister("route socket closed");
  auto ip = manager().PrimaryIP();
  ASSERT_FALSE(ip.ok());
  // The lister's own message is kept behind a fixed prefix, so the cause stays readable in the
  // log.
  EXPECT_EQ(ip.error().message(), "Failed to get Primary IP, route socket closed");
}

TEST_F(WmiFactsTest, SystemVolumeGuidRules) {
  struct Case {
    const char* name;
    std::vector<WmiRow> volumes;
    const char* value;
    const char* error;
  };
  // 49 + 5 = 54 characters. The length rule turns away ids that are too short, while extra text
  // behind the GUID is ignored.
  const std::string longer = std::string(R"(\\?\Volume{)") + kVolumeGuid + "}\\extra";
  // Each case sets either value or error and leaves the other null. The first volume with the
  // right letter decides: the short id has 11 + 4 + 2 = 17 characters and ends in an error.
  const Case cases[] = {
      {"first matching volume",
       {{{"DriveLetter", "C:"}, {"DeviceID", std::string(R"(\\?\Volume{)") + kVolumeGuid + "}\\"}},
        {{"DriveLetter", "C:"}, {"DeviceID", R"(\\?\Volume{ffffffff-1111-2222-3333-444444444444}\)"}}},
       kVolumeGuid,
       nullptr},
      {"longer device id", {{{"DriveLetter", "C:"}, {"DeviceID", longer}}}, kVolumeGuid, nullptr},
      {"short device id",
       {{{"DriveLetter", "C:"}, {"DeviceID", R"(\\?\Volume{1234}\)"}}},
       nullptr,
       R"(DeviceID length is not 49 '\\?\Volume{1234}\')"},
      {"no system volume", {{{"DriveLetter", "E:"}, {"DeviceID", longer}}}, nullptr, "Cannot find system volume 'C:'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wmi->SetRows("Win32_Volume", c.volumes);
    auto r = manager().GetSystemVolumeUuid();
    if (c.value != nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(WmiFactsTest, HangingQueryReturnsTheTimeoutError) {
  wmi->Block("Win32_Processor");
  // The query is still blocked when this call returns, so it is the 20 ms limit that ends the
  // wait.
  auto cpu = manager(std::chrono::milliseconds(20)).CpuInfo();
  ASSERT_FALSE(cpu.ok());
  // Compares with the sentinel error rather than its text, so callers can recognise a timeout the
  // same way.
  EXPECT_TRUE(Is(cpu.error(), ErrWmiQueryTimeout));
  wmi->Release();  // the abandoned query finishes on its own
}

TEST_F(WmiFactsTest, VolumeQueryIsNotTimeLimited) {
  // The delay is four times the limit passed below, so applying the limit to this query would turn
  // the result into a timeout error. The drive lookup is not delayed.
  wmi->Delay("Win32_Volume", std::chrono::milliseconds(200));
  auto guid = manager(std::chrono::milliseconds(50)).GetSystemVolumeUuid();
  ASSERT_TRUE(guid.ok()) << guid.error().message();
  EXPECT_EQ(*guid, kVolumeGuid);
}

// A row with unreadable content is an error, in contrast to a missing row, which gives 0 and a log
// line. StorageInfo differs again: it skips a disk whose size cannot be parsed.
TEST_F(WmiFactsTest, MalformedNumbersAndDatesAreErrors) {
  wmi->SetRows("Win32_ComputerSystem", {{{"TotalPhysicalMemory", "16 GB"}}});
  wmi->SetRows("Win32_OperatingSystem",
               {{{"Caption", "x"}, {"LastBootUpTime", "yesterday"}, {"Version", "1"}, {"SystemDrive", "C:"}}});
  EXPECT_FALSE(manager().Memory().ok());
  EXPECT_FALSE(manager().Uptime().ok());
}

TEST(CimDateTime, Parses) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // The digits are local time and the signed suffix is the offset from UTC in minutes, which has
  // to be subtracted. 08:30:15 with +060 is 07:30:15 UTC, and the half second is dropped. 23:00 on
  // 31 December with -300 becomes 04:00 UTC on 1 January 2000. A missing offset, a letter among
  // the digits, month 13 and empty text are refused.
  const Case cases[] = {
      {"20240314083015.500000+060", true, 1710401415},
      {"19991231230000.000000-300", true, 946699200},
      {"19700101000000.000000+000", true, 0},
      {"20240314083015.500000", false, 0},
      {"2024031408301a.500000+060", false, 0},
      {"20241314083015.500000+060", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = platform::ParseCimDateTime(c.text);
    // The epoch itself parses to 0, so success has to be read from ok and not from the value.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.seconds);
    }
  }
}

}  // namespace
}  // namespace q9::system
