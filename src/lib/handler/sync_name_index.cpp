/*
 * Finds equal account names without comparing every pair. A name is first reduced to a coarse key
 * that selects a bucket, and SameUsername then decides among the names in that bucket. This works
 * only while names that SameUsername treats as equal get the same key; a key that is too coarse
 * merely costs extra comparisons.
 */
#include "handler/sync_name_index.h"

#include "user/user_interface.h"

namespace q9::handler {

namespace {

constexpr char kMarker = '\xFF';  // never a byte of UTF-8 text

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there does not start one.
size_t sequenceLength(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; it is used below to reject overlong
    // forms.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode and surrogates. The bytes C0 AF decode to 0x2F,
  // which is below 0x80, so they do not count as a sequence.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string nameBucketKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      // The Kelvin sign and the long s fold to k and s.
      key.push_back(lower == 'k' || lower == 's' ? kMarker : lower);
      ++i;
      continue;
    }
    size_t len = sequenceLength(name, i);
    key.push_back(kMarker);
    // An invalid byte moves on by one, so the bytes after it are examined in their own right and
    // the loop always advances.
    i += len == 0 ? 1 : len;
  }
  return key;
}

NameIndex::NameIndex(const std::vector<std::string>& names) {
  buckets_.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) Add(names[i], i);
}

void NameIndex::Add(std::string_view name, size_t pos) {
  // Equal names are not merged; each keeps its own entry and position.
  buckets_[nameBucketKey(name)].push_back(Entry{std::string(name), pos});
}

bool NameIndex::Contains(std::string_view name) const {
  auto it = buckets_.find(nameBucketKey(name));
  if (it == buckets_.end()) return false;
  for (const Entry& e : it->second) {
    if (user::SameUsername(e.name, name)) return true;
  }
  return false;
}

std::vector<size_t> NameIndex::Find(std::string_view name) const {
  std::vector<size_t> out;
  auto it = buckets_.find(nameBucketKey(name));
  if (it == buckets_.end()) return out;
  // Entries are appended on adding, so the last position returned belongs to the name added last.
  for (const Entry& e : it->second) {
    if (user::SameUsername(e.name, name)) out.push_back(e.pos);
  }
  return out;
}

}  // namespace q9::handler
