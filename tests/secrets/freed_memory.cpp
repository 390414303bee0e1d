#include "freed_memory.h"

#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace q9::test {
namespace {

constexpr size_t kMaxNeedles = 4;
constexpr size_t kMaxNeedleSize = 256;

// Everything lives outside the heap and belongs to the watching thread, so that watching never
// allocates and never sees another thread's frees.
struct Watch {
  bool active = false;
  size_t count = 0;
  std::array<std::array<char, kMaxNeedleSize>, kMaxNeedles> needles{};
  std::array<size_t, kMaxNeedles> sizes{};
  std::array<size_t, kMaxNeedles> hits{};
};
thread_local Watch watch;

void inspect(void* block) noexcept {
  if (block == nullptr || !watch.active) return;
  size_t size = malloc_usable_size(block);
  for (size_t i = 0; i < watch.count; ++i) {
    if (memmem(block, size, watch.needles[i].data(), watch.sizes[i]) != nullptr) ++watch.hits[i];
  }
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::initializer_list<std::string_view> needles) {
  watch = Watch{};
  for (std::string_view needle : needles) Add(needle);
  watch.active = true;
}

void FreedMemoryWatch::Add(std::string_view needle) {
  if (watch.count == kMaxNeedles || needle.empty() || needle.size() > kMaxNeedleSize) std::abort();
  std::memcpy(watch.needles[watch.count].data(), needle.data(), needle.size());
  watch.sizes[watch.count] = needle.size();
  ++watch.count;
}

FreedMemoryWatch::~FreedMemoryWatch() { watch = Watch{}; }

size_t FreedMemoryWatch::Hits(size_t index) const { return index < watch.count ? watch.hits[index] : 0; }

size_t FreedMemoryWatch::Hits() const {
  size_t total = 0;
  for (size_t i = 0; i < watch.count; ++i) total += watch.hits[i];
  return total;
}

}  // namespace q9::test

// The program's heap goes through these, so that every block is inspected before it is freed.
void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept {
  q9::test::inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, size_t /*size*/) noexcept { ::operator delete(p); }
void operator delete[](void* p, size_t /*size*/) noexcept { ::operator delete(p); }
