// Watches the heap blocks this thread releases through operator delete for given byte strings,
// so that a test can show that no clear copy of a secret is ever freed: a copy that was wiped
// before it was released is not seen, one that was not is counted.
//
// Only the test program that links freed_memory.cpp has the watching operator delete.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace q9::test {

class FreedMemoryWatch {
 public:
  // Starts watching this thread's frees for each of `needles` (copied, at most a few, each
  // shorter than 256 bytes).
  explicit FreedMemoryWatch(std::initializer_list<std::string_view> needles);
  ~FreedMemoryWatch();
  // Watches for one more needle from now on (for a secret that is only known midway).
  void Add(std::string_view needle);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Freed blocks that held needle `index` so far.
  [[nodiscard]] size_t Hits(size_t index) const;
  // Freed blocks that held any needle so far.
  [[nodiscard]] size_t Hits() const;
};

}  // namespace q9::test
