// Memory primitives of the protected pages that hold secrets. Every buffer is an allocation of
// whole pages of its own, never ordinary heap memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace q9::crypto {

// One page-granular allocation: `length` bytes in use out of `capacity` requested. A buffer with
// no start is empty.
struct Buffer {
  uint8_t* start = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  [[nodiscard]] bool empty() const { return start == nullptr; }
  [[nodiscard]] std::string_view text() const {
    return empty() ? std::string_view() : std::string_view(reinterpret_cast<const char*>(start), length);
  }
};

// Page protections, numbered as the system's page-protection constants.
enum class Protection : uint32_t {
  kNoAccess = 1,
  kReadWrite = 4,
};

// Fresh readable and writable pages for `capacity` bytes; an empty buffer on failure, which is
// logged as "allocate memory failed (<system error number>)".
Buffer allocMem(size_t length, size_t capacity);

// Releases the whole allocation; a failure is logged.
void freeMem(const Buffer& buffer);

// Changes the protection of the pages under start .. start + capacity.
Error memProtect(const Buffer& buffer, Protection protection);

// Zeroes the used bytes, unlocks them and releases the allocation. When unlocking fails the
// buffer is not released.
Error destroyBytes(const Buffer& buffer);

// Zeroes every element; the stores are not optimised away.
void clearRunes(std::span<char32_t> runes);
void clearUint16(std::span<char16_t> units);
void clearBytes(void* data, size_t size);

}  // namespace q9::crypto
