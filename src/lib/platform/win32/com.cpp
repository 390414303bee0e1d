/*
 * Joins threads to COM, turns status codes into readable text and copies strings into and out of
 * COM's own types. Failed COM calls are reported through HresultText, which adds the system's
 * description to the hexadecimal code when HresultDescription finds one.
 */
#include "platform/win32/com.h"

#include <climits>

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace q9::platform::win32 {

Result<ComApartment> ComApartment::Enter() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE: already in the multithreaded apartment, still to be balanced.
  if (SUCCEEDED(hr)) return ComApartment(true);
  // A single-threaded apartment entered by the thread's owner serves as well.
  if (hr == RPC_E_CHANGED_MODE) return ComApartment(false);
  return Errorf("CoInitializeEx: {}", HresultText(hr));
}

std::string HresultDescription(HRESULT hr) {
  const int code = static_cast<int>(hr);
  // An unknown code comes back as "system error " and the signed number, such as -2147467259 for
  // 0x80004005. The comparison below must match SystemErrorText's wording exactly, or that
  // fallback would pass for a description.
  std::string text = SystemErrorText(code);
  // The system's fallback for codes it has no text for.
  if (text == "system error " + std::to_string(code)) return {};
  return text;
}

std::string HresultText(HRESULT hr) {
  // Failure codes are negative as HRESULT; unsigned, they print without a minus sign.
  std::string text = fmt::format("0x{:08X}", static_cast<uint32_t>(hr));
  std::string description = HresultDescription(hr);
  if (!description.empty()) text += " " + description;
  return text;
}

Result<Bstr> Bstr::Of(std::wstring_view text) {
  // SysAllocStringLen takes a UINT length, which the cast below would otherwise cut short.
  if (text.size() > UINT_MAX) return Error::New("text too long for a BSTR");
  Bstr out;
  out.s_ = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (out.s_ == nullptr) return Error::New("out of memory for a BSTR");
  return out;
}

Result<std::vector<std::wstring>> BstrElements(SAFEARRAY* array) {
  if (array == nullptr) return std::vector<std::wstring>{};
  if (::SafeArrayGetDim(array) != 1) return Errorf("a list of texts with {} dimensions", ::SafeArrayGetDim(array));
  LONG lower = 0;
  LONG upper = -1;
  HRESULT hr = ::SafeArrayGetLBound(array, 1, &lower);
  if (SUCCEEDED(hr)) hr = ::SafeArrayGetUBound(array, 1, &upper);
  if (FAILED(hr)) return Errorf("SafeArrayGetUBound: {}", HresultText(hr));
  std::vector<std::wstring> out;
  if (upper < lower) return out;
  void* data = nullptr;
  hr = ::SafeArrayAccessData(array, &data);
  if (FAILED(hr)) return Errorf("SafeArrayAccessData: {}", HresultText(hr));
  const auto* items = static_cast<const BSTR*>(data);
  // Both bounds are inclusive, so 0 and 2 give three elements; data points at the first one
  // whatever the lower bound is.
  const auto count = static_cast<size_t>(upper - lower) + 1;
  out.reserve(count);
  // A null BSTR counts as an empty text, and the stored length keeps embedded nulls.
  for (size_t i = 0; i < count; ++i) out.emplace_back(items[i], items[i] == nullptr ? 0 : ::SysStringLen(items[i]));
  ::SafeArrayUnaccessData(array);
  return out;
}

}  // namespace q9::platform::win32
