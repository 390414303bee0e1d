// The parts of the WMI binding that tests reach without a connection: the property list of a
// query, a property's VARIANT as a WmiValue, and the binding with a time limit of the test's
// choosing.
#pragma once

#include <windows.h>
// After windows.h, which they build on.
#include <oleauto.h>
#include <wbemcli.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/wmi.h"

namespace q9::platform::win32 {

// The properties that a "SELECT a, b FROM ..." query names, as written; nullopt when the query
// asks for whole instances ("SELECT * FROM ...", "ASSOCIATORS OF ...", ...). A SELECT whose
// list cannot be read (no FROM, an empty name) is an error.
Result<std::optional<std::vector<std::string>>> SelectedProperties(std::string_view wql);

// A property's value as WMI hands it to automation clients. `type` is the property's CIM type:
// unsigned properties that arrive in a signed VARIANT (uint32 comes as VT_I4) are read
// unsigned. Types other than NULL, boolean, integers of 32 bits or fewer, text and list of
// texts are an error naming the VARIANT type.
Result<WmiValue> ToWmiValue(const VARIANT& value, CIMTYPE type);

// The binding with the given limit on each query's total time.
std::shared_ptr<IWmi> NewWmiWithin(std::chrono::milliseconds limit);

}  // namespace q9::platform::win32
