// The WMI binding's reading of queries and values, without a connection.
#include <gtest/gtest.h>

#include <functional>

#include "platform/win32/com.h"
#include "platform/win32/wmi_com.h"

namespace q9::platform::win32 {
namespace {

using Names = std::vector<std::string>;

TEST(WmiSelectedProperties, OfQueries) {
  struct Case {
    const char* wql;
    bool ok;
    // In a case that succeeds, nullopt means the query gives no fixed list of names: either SELECT
    // * or a statement that is not a SELECT. In a failing case it is not looked at.
    std::optional<Names> names;
  };
  // The FROM inside the quoted 'x FROM y' must not disturb the list, which ends at the first FROM.
  // Keywords count only as whole words: "SELECTED" is not SELECT, and "FROMWin32_OperatingSystem"
  // does not end the list, so that query is an error.
  const Case cases[] = {
      {"SELECT Caption, UUID FROM Win32_ComputerSystemProduct", true, Names{"Caption", "UUID"}},
      {"  select\tName ,NumberOfCores\r\nfrom Win32_Processor WHERE Name = 'x FROM y'", true,
       Names{"Name", "NumberOfCores"}},
      {"SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = 'C:'", true,
       Names{"ProtectionStatus"}},
      {"SELECT * FROM Win32_OperatingSystem", true, std::nullopt},
      {"SELECT  *  FROM Win32_OperatingSystem", true, std::nullopt},
      {"ASSOCIATORS OF {Win32_DiskDrive.DeviceID='x'}", true, std::nullopt},
      {"SELECTED FROM x", true, std::nullopt},  // not a SELECT: WMI judges it
      {"SELECT FROM Win32_OperatingSystem", false, std::nullopt},
      {"SELECT Caption,, Version FROM Win32_OperatingSystem", false, std::nullopt},
      {"SELECT Caption, FROM Win32_OperatingSystem", false, std::nullopt},
      {"SELECT Caption, * FROM Win32_OperatingSystem", false, std::nullopt},
      {"SELECT Caption FROMWin32_OperatingSystem", false, std::nullopt},
      {"SELECT Caption", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wql);
    auto r = SelectedProperties(c.wql);
    // The ASSERT leaves the test at the first mismatch, which also keeps the dereference below
    // from touching a failed result.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.names);
    }
  }
}

// A VARIANT built for one case and cleared afterwards.
struct Built {
  // VariantInit sets the type to VT_EMPTY. The "empty" case relies on that, as its maker does
  // nothing, and VariantClear needs a valid type whatever the maker did.
  Built() { ::VariantInit(&v); }
  // Frees the string or array that the maker stored, so makers hand over ownership and free
  // nothing themselves.
  ~Built() { ::VariantClear(&v); }
  // A copy would share the same BSTR or SAFEARRAY pointer, and both destructors would free it.
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
  VARIANT v;
};

// Stores the items as a zero-based array of BSTR and gives that array to v, which must be empty on
// entry because its old contents are not cleared. No items gives an array of length zero, not a
// null.
void Texts(VARIANT& v, const std::vector<const wchar_t*>& items) {
  SAFEARRAY* a = ::SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    BSTR s = ::SysAllocString(items[static_cast<size_t>(i)]);
    ::SafeArrayPutElement(a, &i, s);  // copies
    ::SysFreeString(s);
  }
  // The type must name both the array and its element, since VariantClear goes by it to free the
  // array together with its strings.
  V_VT(&v) = VT_ARRAY | VT_BSTR;
  V_ARRAY(&v) = a;
}

TEST(WmiValues, FromVariants) {
  struct Case {
    const char* name;
    std::function<void(VARIANT&)> make;
    // The declared CIM type is passed beside the VARIANT because the VARIANT alone is ambiguous:
    // VT_I4 carries uint16, sint32 and uint32 in the cases below.
    CIMTYPE type;
    std::optional<WmiValue> expected;  // nullopt: an error
  };
  const Case cases[] = {
      {"empty", [](VARIANT&) {}, CIM_STRING, WmiValue{}},
      {"null", [](VARIANT& v) { V_VT(&v) = VT_NULL; }, CIM_UINT64, WmiValue{}},
      {"true",
       [](VARIANT& v) {
         V_VT(&v) = VT_BOOL;
         V_BOOL(&v) = VARIANT_TRUE;
       },
       CIM_BOOLEAN, WmiValue{true}},
      {"false",
       [](VARIANT& v) {
         V_VT(&v) = VT_BOOL;
         V_BOOL(&v) = VARIANT_FALSE;
       },
       CIM_BOOLEAN, WmiValue{false}},
      {"sint8 in VT_I2",
       [](VARIANT& v) {
         V_VT(&v) = VT_I2;
         // A negative value must keep its sign when it is widened to int64_t.
         V_I2(&v) = -5;
       },
       CIM_SINT8, WmiValue{int64_t{-5}}},
      {"uint8 in VT_UI1",
       [](VARIANT& v) {
         V_VT(&v) = VT_UI1;
         V_UI1(&v) = 200;
       },
       CIM_UINT8, WmiValue{int64_t{200}}},
      {"uint16 in VT_I4",
       [](VARIANT& v) {
         V_VT(&v) = VT_I4;
         V_I4(&v) = 65535;
       },
       CIM_UINT16, WmiValue{int64_t{65535}}},
      {"sint32 in VT_I4",
       [](VARIANT& v) {
         V_VT(&v) = VT_I4;
         V_I4(&v) = -7;
       },
       CIM_SINT32, WmiValue{int64_t{-7}}},
      // WMI sends uint32 in a signed VT_I4: values past 2^31 must not turn negative.
      {"uint32 past 2^31 in VT_I4",
       [](VARIANT& v) {
         V_VT(&v) = VT_I4;
         // As a signed 32-bit value, -1 has all 32 bits set; read as unsigned it is 4294967295.
         // The sint32 case above has the same VT_I4 but must stay negative, so only the CIM type
         // decides.
         V_I4(&v) = -1;
       },
       CIM_UINT32, WmiValue{int64_t{4294967295}}},
      {"uint32 in VT_UI4",
       [](VARIANT& v) {
         V_VT(&v) = VT_UI4;
         V_UI4(&v) = 4000000000U;
       },
       CIM_UINT32, WmiValue{int64_t{4000000000}}},
      {"text as UTF-8",
       [](VARIANT& v) {
         V_VT(&v) = VT_BSTR;
         // U+00E9 becomes the two bytes C3 A9 and U+5C71 the three bytes E5 B1 B1.
         V_BSTR(&v) = ::SysAllocString(L"Caf\u00e9 \u5c71");
       },
       CIM_STRING, WmiValue{std::string("Caf\xC3\xA9 \xE5\xB1\xB1")}},
      {"uint64 as text",
       [](VARIANT& v) {
         V_VT(&v) = VT_BSTR;
         // The value is above 2^32 and stays text, although the declared type is an integer.
         V_BSTR(&v) = ::SysAllocString(L"17014562816");
       },
       CIM_UINT64, WmiValue{std::string("17014562816")}},
      {"list of texts",
       [](VARIANT& v) {
         Texts(v, {L"192.168.1.23", L"fe80::1"});
       },
       CIM_STRING | CIM_FLAG_ARRAY, WmiValue{std::vector<std::string>{"192.168.1.23", "fe80::1"}}},
      {"empty list", [](VARIANT& v) { Texts(v, {}); }, CIM_STRING | CIM_FLAG_ARRAY,
       WmiValue{std::vector<std::string>{}}},
      {"real64",
       [](VARIANT& v) {
         V_VT(&v) = VT_R8;
         V_R8(&v) = 1.5;
       },
       CIM_REAL64, std::nullopt},
      {"list of integers",
       [](VARIANT& v) {
         V_VT(&v) = VT_ARRAY | VT_I4;
         // The elements are never filled in, because the element type alone is enough for the
         // refusal.
         V_ARRAY(&v) = ::SafeArrayCreateVector(VT_I4, 0, 2);
       },
       CIM_UINT16 | CIM_FLAG_ARRAY, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new VARIANT for each case, cleared at the end of the round and also when an ASSERT leaves
    // the test early.
    Built b;
    c.make(b.v);
    Result<WmiValue> r = ToWmiValue(b.v, c.type);
    ASSERT_EQ(r.ok(), c.expected.has_value()) << (r.ok() ? "" : r.error().message());
    if (c.expected) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_NE(r.error().message().find("not supported"), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace q9::platform::win32
