// Arbitrary text through NumberFromString: it either refuses the text or yields the number whose
// hexadecimal digits are the text's, without spaces and without a leading "0x".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "srp/groups.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto [value, ok] = q9::srp::NumberFromString(text);
  if (!ok) {
    if (!value.IsZero()) std::abort();
    return 0;
  }
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() >= 2 && digits.compare(0, 2, "0x") == 0) digits.erase(0, 2);
  size_t first = digits.find_first_not_of('0');
  std::string expected = first == std::string::npos ? "0" : digits.substr(first);
  for (char& c : expected) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string hex = value.Hex();  // whole bytes: may start with one "0"
  size_t significant = hex.find_first_not_of('0');
  hex = significant == std::string::npos ? "0" : hex.substr(significant);
  if (hex != expected) std::abort();
  // The shortest byte form reads back to the same number.
  if (!(q9::srp::BigInt::FromBytes(value.Bytes()) == value)) std::abort();
  return 0;
}
