// WMI over COM: one connection per query, made and released on the calling thread, so that any
// thread may ask and nothing is shared between queries.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/win32/com.h"
#include "platform/win32/wide.h"
#include "platform/win32/wmi_com.h"

namespace q9::platform {

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// The time one query may take in total. The clock starts before the connection; the rows are
// awaited only for what is left of it, and a query past it fails. The connection itself cannot
// be cut short: WBEM_FLAG_CONNECT_USE_MAX_WAIT bounds it by WMI's own limit.
constexpr std::chrono::milliseconds kQueryLimit{std::chrono::seconds(60)};

constexpr const char* kDefaultNamespace = "ROOT\\CIMV2";

// Texts of the WBEM statuses a client meets; the system has none of its own for them.
struct WbemText {
  uint32_t status;
  const char* text;
};
constexpr WbemText kWbemTexts[] = {
    {WBEM_E_FAILED, "generic failure"},
    {WBEM_E_NOT_FOUND, "not found"},
    {WBEM_E_ACCESS_DENIED, "access denied"},
    {WBEM_E_PROVIDER_FAILURE, "provider failure"},
    {WBEM_E_TYPE_MISMATCH, "type mismatch"},
    {WBEM_E_OUT_OF_MEMORY, "out of memory"},
    {WBEM_E_INVALID_PARAMETER, "invalid parameter"},
    {WBEM_E_NOT_AVAILABLE, "not available"},
    {WBEM_E_CRITICAL_ERROR, "critical error"},
    {WBEM_E_NOT_SUPPORTED, "not supported"},
    {WBEM_E_INVALID_NAMESPACE, "invalid namespace"},
    {WBEM_E_INVALID_CLASS, "invalid class"},
    {WBEM_E_PROVIDER_NOT_FOUND, "provider not found"},
    {WBEM_E_PROVIDER_LOAD_FAILURE, "provider load failure"},
    {WBEM_E_INITIALIZATION_FAILURE, "initialization failure"},
    {WBEM_E_TRANSPORT_FAILURE, "transport failure"},
    {WBEM_E_INVALID_OPERATION, "invalid operation"},
    {WBEM_E_INVALID_QUERY, "invalid query"},
    {WBEM_E_INVALID_QUERY_TYPE, "invalid query type"},
    {WBEM_E_SHUTTING_DOWN, "shutting down"},
    {WBEM_E_QUOTA_VIOLATION, "quota violation"},
};

std::string StatusDescription(HRESULT hr) {
  const auto status = static_cast<uint32_t>(hr);
  for (const WbemText& t : kWbemTexts) {
    if (t.status == status) return t.text;
  }
  std::string text = HresultDescription(hr);
  return text.empty() ? "unknown status" : text;
}

// A failed call, with its status for the callers that tell statuses apart.
Error Failed(HRESULT hr, std::string_view step) {
  return WmiException(static_cast<uint32_t>(hr), fmt::format("{}: {}", step, StatusDescription(hr)));
}

// The security WMI expects of its clients' proxy: authenticated calls, the server may
// impersonate the caller (the process-wide default lets it only identify the caller).
Error SetClientBlanket(IWbemServices* services) {
  const HRESULT hr = ::CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return Failed(hr, "CoSetProxyBlanket");
  return {};
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool SameWord(std::string_view text, std::string_view word) {
  return text.size() == word.size() && std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
         });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Where the word `word` starts in `text` at or after `from`, standing alone between spaces.
size_t FindWord(std::string_view text, std::string_view word, size_t from) {
  for (size_t at = from; at + word.size() <= text.size(); ++at) {
    const bool starts = at == 0 || IsSpace(text[at - 1]);
    const bool ends = at + word.size() == text.size() || IsSpace(text[at + word.size()]);
    if (starts && ends && SameWord(text.substr(at, word.size()), word)) return at;
  }
  return std::string_view::npos;
}

// Reads an integer VARIANT; `type` says whether it holds an unsigned property.
int64_t IntegerOf(const VARIANT& v, CIMTYPE type) {
  int64_t value = 0;
  switch (V_VT(&v)) {
    case VT_I1:
      value = V_I1(&v);
      break;
    case VT_I2:
      value = V_I2(&v);
      break;
    case VT_I4:
      value = V_I4(&v);
      break;
    case VT_INT:
      value = V_INT(&v);
      break;
    case VT_UI1:
      value = V_UI1(&v);
      break;
    case VT_UI2:
      value = V_UI2(&v);
      break;
    case VT_UI4:
      value = V_UI4(&v);
      break;
    case VT_UINT:
      value = V_UINT(&v);
      break;
    default:
      break;
  }
  if (value < 0) {
    switch (type & ~CIM_FLAG_ARRAY) {
      case CIM_UINT8:
        return value & 0xFF;
      case CIM_UINT16:
        return value & 0xFFFF;
      case CIM_UINT32:
        return value & 0xFFFFFFFF;
      default:
        break;
    }
  }
  return value;
}

Result<WmiRow> ReadRow(IWbemClassObject& object, const std::optional<std::vector<std::string>>& selected) {
  std::vector<std::string> names;
  if (selected) {
    names = *selected;
  } else {
    SafeArray all;
    const HRESULT hr = object.GetNames(nullptr, WBEM_FLAG_ALWAYS | WBEM_FLAG_NONSYSTEM_ONLY, nullptr, all.Receive());
    if (FAILED(hr)) return Failed(hr, "GetNames");
    for (const std::wstring& name : TRY(BstrElements(all.get()))) names.push_back(Narrow(name));
  }
  WmiRow row;
  for (const std::string& name : names) {
    const std::wstring wide = TRY(Widen(name));
    Variant value;
    CIMTYPE type = CIM_EMPTY;
    const HRESULT hr = object.Get(wide.c_str(), 0, value.Receive(), &type, nullptr);
    // Windows refuses a query that selects a property its class lacks (WBEM_E_INVALID_QUERY
    // from Next). Wine accepts it and leaves the property out of the instances (no Caption in
    // its Win32_ComputerSystemProduct and Win32_DiskDrive): read as a property without value.
    if (static_cast<uint32_t>(hr) == WBEM_E_NOT_FOUND) {
      row.emplace(name, WmiValue{});
      continue;
    }
    if (FAILED(hr)) return Failed(hr, fmt::format("property '{}'", name));
    Result<WmiValue> converted = ToWmiValue(value.get(), type);
    if (!converted.ok()) return Errorf("wmi: property '{}': {}", name, converted.error());
    row.emplace(name, std::move(*converted));
  }
  return row;
}

class ComWmi final : public IWmi {
 public:
  explicit ComWmi(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::vector<WmiRow>> Query(const std::string& wql, const std::string& namespace_path) override {
    const Clock::time_point deadline = Clock::now() + limit_;
    const std::optional<std::vector<std::string>> selected = TRY(SelectedProperties(wql));
    const std::string ns = namespace_path.empty() ? kDefaultNamespace : namespace_path;
    const Bstr ns_text = TRY(Bstr::Of(TRY(Widen(ns))));
    const Bstr query_text = TRY(Bstr::Of(TRY(Widen(wql))));
    const Bstr language = TRY(Bstr::Of(L"WQL"));

    // Entered first, left last: every interface below is released inside the apartment.
    const ComApartment apartment = TRY(ComApartment::Enter());
    ComPtr<IWbemLocator> locator;
    HRESULT hr =
        ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.ReceiveVoid());
    if (FAILED(hr)) return Failed(hr, "CoCreateInstance(WbemLocator)");
    ComPtr<IWbemServices> services;
    // USE_MAX_WAIT: a connection that cannot be made fails instead of waiting for ever.
    hr = locator->ConnectServer(ns_text.get(), nullptr, nullptr, nullptr, WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr,
                                nullptr, services.Receive());
    if (FAILED(hr)) return Failed(hr, fmt::format("connect to namespace '{}'", ns));
    TRY(SetClientBlanket(services.get()));

    ComPtr<IEnumWbemClassObject> results;
    hr = services->ExecQuery(language.get(), query_text.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                             nullptr, results.Receive());
    if (FAILED(hr)) return Failed(hr, fmt::format("query '{}'", wql));

    std::vector<WmiRow> rows;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return TimedOut(wql, ns);
      ComPtr<IWbemClassObject> object;
      ULONG returned = 0;
      hr = results->Next(static_cast<LONG>(left.count()), 1, object.Receive(), &returned);
      if (hr == WBEM_S_TIMEDOUT) return TimedOut(wql, ns);
      if (FAILED(hr)) return Failed(hr, fmt::format("query '{}'", wql));
      // WBEM_S_FALSE with nothing returned: the last row has been read.
      if (returned == 0 || !object) break;
      rows.push_back(TRY(ReadRow(*object.get(), selected)));
    }
    return rows;
  }

 private:
  Error TimedOut(const std::string& wql, const std::string& ns) const {
    return Errorf("wmi: query '{}' in '{}' did not finish within {} ms", wql, ns, limit_.count());
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

Result<std::optional<std::vector<std::string>>> SelectedProperties(std::string_view wql) {
  std::string_view text = Trimmed(wql);
  constexpr std::string_view kSelect = "SELECT";
  if (text.size() <= kSelect.size() || !SameWord(text.substr(0, kSelect.size()), kSelect) ||
      !IsSpace(text[kSelect.size()])) {
    return std::optional<std::vector<std::string>>();
  }
  const size_t from = FindWord(text, "FROM", kSelect.size());
  if (from == std::string_view::npos) return Errorf("wmi: query '{}' has no FROM", wql);
  const std::string_view list = Trimmed(text.substr(kSelect.size(), from - kSelect.size()));
  if (list == "*") return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string_view name =
        Trimmed(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (name.empty() || name == "*")
      return Errorf("wmi: query '{}' names no property at position {}", wql, names.size() + 1);
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

Result<WmiValue> ToWmiValue(const VARIANT& value, CIMTYPE type) {
  switch (V_VT(&value)) {
    case VT_EMPTY:
    case VT_NULL:
      return WmiValue{};
    case VT_BOOL:
      return WmiValue{V_BOOL(&value) != VARIANT_FALSE};
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
      return WmiValue{IntegerOf(value, type)};
    case VT_BSTR: {
      BSTR s = V_BSTR(&value);
      return WmiValue{Narrow(std::wstring_view(s, s == nullptr ? 0 : ::SysStringLen(s)))};
    }
    case VT_ARRAY | VT_BSTR: {
      std::vector<std::string> out;
      for (const std::wstring& s : TRY(BstrElements(V_ARRAY(&value)))) out.push_back(Narrow(s));
      return WmiValue{std::move(out)};
    }
    default:
      return Errorf("values of VARIANT type 0x{:X} (CIM type {}) are not supported",
                    static_cast<unsigned>(V_VT(&value)), static_cast<long>(type));
  }
}

std::shared_ptr<IWmi> NewWmiWithin(std::chrono::milliseconds limit) { return std::make_shared<ComWmi>(limit); }

}  // namespace win32

std::shared_ptr<IWmi> NewWmi() { return win32::NewWmiWithin(win32::kQueryLimit); }

}  // namespace q9::platform
