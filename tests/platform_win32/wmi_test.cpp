// WMI over COM against the machine's own WMI (Wine's under Wine).
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/win32/wmi_com.h"

namespace q9::platform {
namespace {

using Rows = std::vector<WmiRow>;

// An EXPECT does not stop the test, and a fatal ASSERT cannot be used in a function that returns a
// value. So a failed query is reported here with its text and then yields an empty list, and
// callers check the row count or use at() before they read a row.
Rows MustQuery(const std::string& wql, const std::string& ns = "") {
  Result<Rows> rows = NewWmi()->Query(wql, ns);
  EXPECT_TRUE(rows.ok()) << wql << ": " << rows.error().message();
  return rows.ok() ? *rows : Rows{};
}

TEST(Wmi, TheMachinesFactsArePlausible) {
  Rows product = MustQuery("SELECT IdentifyingNumber, UUID FROM Win32_ComputerSystemProduct");
  ASSERT_FALSE(product.empty());
  EXPECT_TRUE(
      std::regex_match(WmiString(product[0], "UUID"),
                       std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")))
      << WmiString(product[0], "UUID");
  // at() throws when the row has no such key, so this line needs the column to be present and also
  // to hold text rather than a null.
  EXPECT_TRUE(std::holds_alternative<std::string>(product[0].at("IdentifyingNumber")));

  Rows os = MustQuery("SELECT Caption, LastBootUpTime, Version, SystemDrive FROM Win32_OperatingSystem");
  ASSERT_EQ(os.size(), 1U);
  EXPECT_FALSE(WmiString(os[0], "Caption").empty());
  EXPECT_TRUE(std::regex_match(WmiString(os[0], "Version"), std::regex(R"(\d+\.\d+\.\d+)")));
  EXPECT_TRUE(std::regex_match(WmiString(os[0], "SystemDrive"), std::regex("[A-Z]:")));
  // The boot time arrives as CIM datetime text. ParseCimDateTime turns it into seconds since the
  // Unix epoch, the unit of time(nullptr), so the two bounds below compare like with like.
  Result<int64_t> boot = ParseCimDateTime(WmiString(os[0], "LastBootUpTime"));
  ASSERT_TRUE(boot.ok()) << boot.error().message();
  EXPECT_GT(*boot, 1262304000);  // after 2010
  EXPECT_LE(*boot, time(nullptr));

  Rows cpu = MustQuery("SELECT Name, NumberOfCores, NumberOfLogicalProcessors FROM Win32_Processor");
  ASSERT_FALSE(cpu.empty());
  EXPECT_FALSE(WmiString(cpu[0], "Name").empty());
  // uint32 properties arrive as integers.
  ASSERT_TRUE(std::holds_alternative<int64_t>(cpu[0].at("NumberOfCores")));
  // std::get throws when the variant holds another alternative, which is why the core count's type
  // is asserted first. Hyper-threading can make the logical count larger than the core count but
  // not smaller.
  EXPECT_GT(std::get<int64_t>(cpu[0].at("NumberOfCores")), 0);
  EXPECT_GE(std::get<int64_t>(cpu[0].at("NumberOfLogicalProcessors")), std::get<int64_t>(cpu[0].at("NumberOfCores")));
}

// WMI hands uint64 properties to automation clients as decimal text.
TEST(Wmi, SixtyFourBitValuesArriveAsDecimalText) {
  Rows memory = MustQuery("SELECT TotalPhysicalMemory FROM Win32_ComputerSystem");
  ASSERT_FALSE(memory.empty());
  ASSERT_TRUE(std::holds_alternative<std::string>(memory[0].at("TotalPhysicalMemory")));
  // The value is a count of bytes held as text, which WmiUint64 parses; 1 << 20 is 1,048,576, a
  // deliberately loose floor.
  EXPECT_GT(*WmiUint64(memory[0], "TotalPhysicalMemory"), 1ULL << 20);

  // The rows are a temporary that dies at the end of this statement, so the drive letter is kept
  // in a string of its own. at(0) throws if the query gave no row.
  const std::string drive = WmiString(MustQuery("SELECT SystemDrive FROM Win32_OperatingSystem").at(0), "SystemDrive");
  bool found = false;
  for (const WmiRow& disk : MustQuery("SELECT DeviceID, Size, FreeSpace FROM Win32_LogicalDisk")) {
    // Other drives are skipped because one without a medium, such as an empty optical drive, has
    // no Size or FreeSpace, and the type checks below would fail on it.
    if (WmiString(disk, "DeviceID") != drive) continue;
    found = true;
    ASSERT_TRUE(std::holds_alternative<std::string>(disk.at("Size")));
    ASSERT_TRUE(std::holds_alternative<std::string>(disk.at("FreeSpace")));
    EXPECT_GT(*WmiUint64(disk, "Size"), 0U);
    EXPECT_LE(*WmiUint64(disk, "FreeSpace"), *WmiUint64(disk, "Size"));
  }
  // Without this flag the test would pass with nothing checked if no disk matched the system
  // drive.
  EXPECT_TRUE(found) << drive;
}

TEST(Wmi, AMissingNamespaceIsTheInvalidNamespaceError) {
  // Present only where volume encryption is (not on Wine, not on Home editions).
  Result<Rows> rows = NewWmi()->Query("SELECT ProtectionStatus FROM Win32_EncryptableVolume",
                                      R"(ROOT\CIMV2\Security\Q9NoSuchNamespace)");
  ASSERT_FALSE(rows.ok());
  // Both forms of the error are checked: the one that code can test with Is, and the HRESULT in
  // hex that a reader finds in the message.
  EXPECT_TRUE(Is(rows.error(), ErrWbemInvalidNamespace)) << rows.error().message();
  EXPECT_NE(rows.error().message().find("0x8004100E"), std::string::npos) << rows.error().message();
}

TEST(Wmi, ANullPropertyIsEmpty) {
  // Wine leaves SKUNumber without a value, as many firmwares do.
  Rows product = MustQuery("SELECT SKUNumber, UUID FROM Win32_ComputerSystemProduct");
  ASSERT_FALSE(product.empty());
  // The key must be in the row even though its value is null; a row that simply dropped the column
  // would fail here.
  ASSERT_EQ(product[0].count("SKUNumber"), 1U);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(product[0].at("SKUNumber")));
}

TEST(Wmi, RowsHoldTheSelectedPropertiesAsSpelled) {
  // Lower-case keywords, a space before the comma and a tab before "from" must all be accepted.
  // The row is then read under "uuid", as the query spells it, not under the "UUID" that the other
  // tests select.
  Rows product = MustQuery("select uuid ,  Vendor\tfrom Win32_ComputerSystemProduct");
  ASSERT_FALSE(product.empty());
  EXPECT_EQ(product[0].size(), 2U);
  EXPECT_FALSE(WmiString(product[0], "uuid").empty());
  EXPECT_EQ(product[0].count("Vendor"), 1U);
}

TEST(Wmi, StarSelectsTheNonSystemProperties) {
  Rows os = MustQuery("SELECT * FROM Win32_OperatingSystem");
  ASSERT_EQ(os.size(), 1U);
  EXPECT_FALSE(WmiString(os[0], "Caption").empty());
  // rfind with position 0 tests for a prefix: "__CLASS" gives 0 and fails, while "Caption" gives
  // npos and passes. WMI's system properties start with two underscores.
  for (const auto& [name, value] : os[0]) EXPECT_NE(name.rfind("__", 0), 0U) << name;
}

// Windows refuses a query naming a property the class lacks; Wine accepts it and its
// instances lack the property, which then reads as NULL.
TEST(Wmi, APropertyTheClassLacksIsRefusedOrNull) {
  Result<Rows> rows = NewWmi()->Query("SELECT Q9NoSuchProperty FROM Win32_OperatingSystem", "");
  if (!rows.ok()) {
    EXPECT_NE(rows.error().message().find("0x80041017"), std::string::npos) << rows.error().message();
    return;
  }
  ASSERT_EQ(rows->size(), 1U);
  // The selected name still needs an entry in the row; at() would throw if the property were left
  // out.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows->at(0).at("Q9NoSuchProperty")));
}

TEST(Wmi, BadQueriesAreErrors) {
  // Only failure is checked, not its wording, since a refusal may come from the binding's own
  // parsing or from WMI. SelectedProperties, for one, rejects the forms with no names and with an
  // empty name between commas.
  for (const char* wql : {
           "SELEKT * FROM Win32_OperatingSystem",
           "SELECT Caption FROM Win32_OperatingSystem WHERE",
           "SELECT FROM Win32_OperatingSystem",
           "SELECT Caption,, Version FROM Win32_OperatingSystem",
           "SELECT Caption Win32_OperatingSystem",
           "",
       }) {
    SCOPED_TRACE(wql);
    EXPECT_FALSE(NewWmi()->Query(wql, "").ok());
  }
}

// Integer lists (uint16[] ChassisTypes) are none of the values the agent reads.
TEST(Wmi, AnUnsupportedTypeIsAnErrorNamingTheProperty) {
  // One unreadable property fails the whole query instead of being left out of the row, and the
  // message quotes its name so that the caller can tell which one it was.
  Result<Rows> rows = NewWmi()->Query("SELECT ChassisTypes FROM Win32_SystemEnclosure", "");
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message().find("'ChassisTypes'"), std::string::npos) << rows.error().message();
  EXPECT_NE(rows.error().message().find("not supported"), std::string::npos) << rows.error().message();
}

TEST(Wmi, AQueryPastItsTimeLimitFails) {
  // A limit of zero has run out as soon as the query starts, so the timeout path is reached
  // without needing a slow query.
  Result<Rows> rows =
      win32::NewWmiWithin(std::chrono::milliseconds(0))->Query("SELECT Caption FROM Win32_OperatingSystem", "");
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message().find("did not finish within 0 ms"), std::string::npos) << rows.error().message();
}

// Each query joins and leaves the calling thread's apartment; a thread that chose a
// single-threaded apartment keeps it.
TEST(Wmi, ThreadsKeepTheirComState) {
  // Each call uses a new thread, whose COM state starts out uninitialised, and returns what
  // CoInitializeEx says after the query. A leftover initialisation would show as S_FALSE in the
  // first case below, and a changed apartment as RPC_E_CHANGED_MODE in the others.
  auto on_thread = [](DWORD mode, bool leave_initialised) {
    HRESULT before = S_OK;
    HRESULT after = S_OK;
    bool ok = false;
    std::thread([&] {
      if (leave_initialised) before = ::CoInitializeEx(nullptr, mode);
      ok = NewWmi()->Query("SELECT Caption FROM Win32_OperatingSystem", "").ok();
      // S_OK: the query left the thread as it found it, uninitialised. S_FALSE: still in
      // the same apartment.
      after = ::CoInitializeEx(nullptr, mode);
      // S_FALSE counts as success and also needs its own CoUninitialize, so the probe and the
      // earlier initialisation are each balanced separately.
      if (SUCCEEDED(after)) ::CoUninitialize();
      if (leave_initialised && SUCCEEDED(before)) ::CoUninitialize();
    }).join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(before, S_OK);
    return after;
  };
  EXPECT_EQ(on_thread(COINIT_MULTITHREADED, false), S_OK);
  EXPECT_EQ(on_thread(COINIT_MULTITHREADED, true), S_FALSE);
  EXPECT_EQ(on_thread(COINIT_APARTMENTTHREADED, true), S_FALSE);
}

}  // namespace
}  // namespace q9::platform
