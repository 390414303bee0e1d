/*
 * Renders durations and quoted text in Go's notation. FormatDuration works on the unsigned
 * magnitude, picks the units and lets FormatFraction print the decimal part. Quote puts the quotes
 * around AppendQuotedBody, which copies runs of plain ASCII whole and passes other bytes to
 * DecodeUtf8, whose result IsPrintNonAscii sorts into copied or escaped. No mutable state is kept
 * between calls.
 */
#include "base/go_format.h"

#include <cstdint>
#include <cstdio>

namespace q9 {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare dot) removed.
std::string FormatFraction(uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come out lowest first, so zeros are dropped until the first non-zero one. With v =
    // 1500 and prec = 3 both zeros are skipped, 5 is kept and v ends as 1, giving "1.5".
    significant = significant || digit != 0;
    if (significant) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t signed_ns = d.count();
  if (signed_ns == 0) return "0s";
  bool negative = signed_ns < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude 2^63 does
  // not fit the signed type.
  uint64_t u = negative ? (~static_cast<uint64_t>(signed_ns) + 1) : static_cast<uint64_t>(signed_ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second Go picks the largest unit that keeps a non-zero integer part.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = FormatFraction(u, 6) + "ms";
    }
  } else {
    // The remainder below a minute keeps its fraction: 90.5 seconds leaves 30500000000 here,
    // printed as "30.5s", and the one whole minute goes in front as "1m30.5s".
    std::string seconds = FormatFraction(u % 60000000000ULL, 9) + "s";
    uint64_t minutes_total = u / 60000000000ULL;
    if (minutes_total == 0) {
      out = seconds;
    } else {
      uint64_t hours = minutes_total / 60;
      out = std::to_string(minutes_total % 60) + "m" + seconds;
      // Zero minutes are still written once there are hours, so two hours give "2h0m0s".
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  size_t len;
  // Smallest code point that needs this many bytes. The overlong pair C0 80 decodes to 0, below
  // 0x80, and is refused at the end.
  char32_t min;
  if (c < 0x80) {
    rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, rune = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, rune = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, rune = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[i + len - 1] without a check of its own.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b(i + k) & 0x3F);
  }
  // Surrogates are refused too: UTF-8 does not allow them, even when the bit pattern is well
  // formed.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// Go's unicode.IsPrint for runes above ASCII: letters, marks, numbers, punctuation and symbols.
// Without Unicode tables we exclude the categories that matter in practice: C1 controls, the
// non-ASCII spaces and separators, format characters, private use and non-characters.
bool IsPrintNonAscii(char32_t r) {
  if (r <= 0x9F) return false;
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane: 0xFFFE and 0xFFFF, 0x1FFFE and 0x1FFFF, and
  // so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

void AppendQuotedBody(std::string& out, std::string_view text, bool escape_quotes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    // Printable ASCII that needs no escape goes over in one piece.
    size_t run = i;
    while (run < text.size()) {
      auto r = static_cast<unsigned char>(text[run]);
      if (r < 0x20 || r >= 0x7F || (r == '"' && escape_quotes) || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i]);
    // A printable byte that gets here stopped the run at its first step, so it is a backslash, or
    // a quote while escape_quotes is set.
    if (c >= 0x20 && c < 0x7F) {
      if ((c == '"' && escape_quotes) || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t rune = 0;
    size_t len = DecodeUtf8(text, i, rune);
    // Control characters and 0x7F decode as valid ASCII but still need an escape, hence the second
    // test. For invalid input only one byte is consumed and decoding restarts at the next, so a
    // cut-off E2 82 at the end becomes \xe2\x82.
    if (len == 0 || rune < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    if (IsPrintNonAscii(rune)) {
      out.append(text.substr(i, len));
    } else if (rune < 0x10000) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(rune));
      out += buf;
    }
    i += len;
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendQuotedBody(out, text);
  out += '"';
  return out;
}

}  // namespace q9
