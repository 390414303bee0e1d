/*
 * Turns loosely typed WMI property values into strings, booleans and integers, and CIM date-times
 * into Unix seconds. The typed reads share one lookup and then test which alternative the variant
 * holds. The string, boolean and list reads answer a mismatch with an empty or false value,
 * whereas the integer reads return an error. No state is kept between calls, so they need no
 * order.
 */
#include "platform/wmi.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace q9::platform {

Error WmiException(uint32_t status, const std::string& description) {
  std::string text = fmt::format("wmi: exception 0x{:08X}: {}", status, description);
  // The sentinel lets callers recognise a missing namespace without comparing message texts.
  if (status == kWbemInvalidNamespace) return Error::Wrap(std::move(text), ErrWbemInvalidNamespace);
  return Error::New(std::move(text));
}

namespace {
// Null means that the row lacks the property; otherwise the pointer refers into `row` and is valid
// only as long as that entry.
const WmiValue* Find(const WmiRow& row, const std::string& name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// Takes the whole text or fails: "42" parses, but "42 ", "+42" and a number too large for T do
// not, nor does "-1" for an unsigned T.
template <class T>
bool ParseDecimal(const std::string& text, T& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, 10);
  return ec == std::errc() && ptr == end;
}
}  // namespace

std::string WmiString(const WmiRow& row, const std::string& name) {
  const WmiValue* v = Find(row, name);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<int64_t>(v)) return std::to_string(*i);
  return {};
}

bool WmiBool(const WmiRow& row, const std::string& name) {
  const WmiValue* v = Find(row, name);
  if (v == nullptr) return false;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  return false;
}

std::vector<std::string> WmiStrings(const WmiRow& row, const std::string& name) {
  const WmiValue* v = Find(row, name);
  if (v == nullptr) return {};
  if (const auto* list = std::get_if<std::vector<std::string>>(v)) return *list;
  return {};
}

Result<int64_t> WmiInt(const WmiRow& row, const std::string& name) {
  const WmiValue* v = Find(row, name);
  // Absence and NULL count as zero, but an empty text goes on to ParseDecimal and fails.
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return int64_t{0};
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* s = std::get_if<std::string>(v)) {
    int64_t out = 0;
    if (ParseDecimal(*s, out)) return out;
    return Errorf("wmi: property {} value '{}' is not an integer", name, *s);
  }
  return Errorf("wmi: property {} is not an integer", name);
}

Result<uint64_t> WmiUint64(const WmiRow& row, const std::string& name) {
  const WmiValue* v = Find(row, name);
  if (v == nullptr || std::holds_alternative<std::monostate>(*v)) return uint64_t{0};
  if (const auto* i = std::get_if<int64_t>(v)) {
    // Without this check the cast below would turn -1 into 18446744073709551615.
    if (*i < 0) return Errorf("wmi: property {} value {} is negative", name, *i);
    return static_cast<uint64_t>(*i);
  }
  if (const auto* s = std::get_if<std::string>(v)) {
    uint64_t out = 0;
    if (ParseDecimal(*s, out)) return out;
    return Errorf("wmi: property {} value '{}' is not an unsigned integer", name, *s);
  }
  return Errorf("wmi: property {} is not an integer", name);
}

namespace {
// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year: 1 March gives (0 + 2) / 5 = 0, 1 January gives (1530 + 2) / 5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and doe 135080 give 584388 + 135080
  // - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

Result<int64_t> ParseCimDateTime(const std::string& text) {
  // yyyymmddHHMMSS.mmmmmmsUUU, 25 characters.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0, offset = 0;
  // The length test must stay first: it keeps text[14] and text[21] in range. The microseconds are
  // checked but not used in the result.
  bool ok = text.size() == 25 && Digits(text, 0, 4, year) && Digits(text, 4, 2, month) && Digits(text, 6, 2, day) &&
            Digits(text, 8, 2, hour) && Digits(text, 10, 2, minute) && Digits(text, 12, 2, second) && text[14] == '.' &&
            Digits(text, 15, 6, micro) && (text[21] == '+' || text[21] == '-') && Digits(text, 22, 3, offset);
  ok = ok && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
  if (!ok) return Errorf("invalid CIM datetime '{}'", text);
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  // "+060" gives 3600, so 12:00 local time becomes 11:00 UTC.
  int64_t east = (text[21] == '-' ? -1 : 1) * int64_t{offset} * 60;
  return local - east;
}

}  // namespace q9::platform
