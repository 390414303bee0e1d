#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "user/user_interface.h"

namespace q9::user {
namespace {

struct FoldPair {
  char32_t from;
  char32_t to;
};

constexpr FoldPair kFold[] = {
#include "user/case_fold_table.inc"
};

static_assert(std::is_sorted(std::begin(kFold), std::end(kFold),
                             [](const FoldPair& a, const FoldPair& b) { return a.from < b.from; }));

char32_t Fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const auto* it =
      std::lower_bound(std::begin(kFold), std::end(kFold), c, [](const FoldPair& p, char32_t v) { return p.from < v; });
  return (it != std::end(kFold) && it->from == c) ? it->to : c;
}

// One unit of a name: a decoded code point, or a byte of an invalid sequence (kept apart from
// code points by the high bit, so that invalid bytes only ever match the same byte).
constexpr uint32_t kRawByte = 0x80000000U;

uint32_t Next(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return Fold(b0);
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kRawByte | b0;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kRawByte | b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kRawByte | b0;
  }
  i += len;
  return Fold(cp);
}

}  // namespace

bool SameUsername(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (Next(a, i) != Next(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace q9::user
