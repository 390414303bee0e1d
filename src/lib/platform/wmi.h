// A small facade over Windows Management Instrumentation: run one WQL query, get its rows.
// The rules built on the answers (first rows, missing data, time limits) live above it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

// One property value as WMI hands it to automation clients: NULL, a boolean, a 32-bit or
// smaller integer, a text (64-bit integers and CIM date-times arrive as texts), or a list of
// texts.
using WmiValue = std::variant<std::monostate, bool, int64_t, std::string, std::vector<std::string>>;

// One instance: the selected property names and their values.
using WmiRow = std::map<std::string, WmiValue>;

// The WBEM status code of a namespace that does not exist on this machine.
inline constexpr uint32_t kWbemInvalidNamespace = 0x8004100E;

// Returned (wrapped) by a query whose namespace does not exist, e.g. the volume-encryption
// namespace on editions without BitLocker.
inline const Sentinel ErrWbemInvalidNamespace{"Exception occurred. (Invalid namespace )"};

// The error of a failed query with a WBEM status code; the codes callers tell apart are
// wrapped around their sentinel.
Error WmiException(uint32_t status, const std::string& description);

class IWmi {
 public:
  virtual ~IWmi() = default;
  // Runs `wql` in `namespace_path` (empty: the default namespace, ROOT\CIMV2) and returns every
  // row with the selected properties. Safe to call from any thread.
  virtual Result<std::vector<WmiRow>> Query(const std::string& wql, const std::string& namespace_path) = 0;
};

// Typed reads of one property. A missing property or NULL reads as empty, zero or false.
std::string WmiString(const WmiRow& row, const std::string& name);
bool WmiBool(const WmiRow& row, const std::string& name);
std::vector<std::string> WmiStrings(const WmiRow& row, const std::string& name);
// An integer, given as a number or as decimal text; other values fail.
Result<int64_t> WmiInt(const WmiRow& row, const std::string& name);
// A non-negative integer that may be as large as 64 bits (WMI sends uint64 as text).
Result<uint64_t> WmiUint64(const WmiRow& row, const std::string& name);

// Seconds since 1970-01-01 UTC of a CIM date-time "yyyymmddHHMMSS.mmmmmmsUUU" (UUU: minutes
// east of UTC).
Result<int64_t> ParseCimDateTime(const std::string& text);

#if defined(_WIN32)
// The COM binding of the build platform.
std::shared_ptr<IWmi> NewWmi();
#endif

}  // namespace q9::platform
