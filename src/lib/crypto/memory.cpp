/*
 * Hands out page allocations as Buffer values, switches their access, and wipes and releases them.
 * A Buffer is a plain handle taken by const reference, so releasing it leaves the caller's copy
 * pointing at the old pages; the caller must reset it. Locking is done by the callers, while
 * destroyBytes unlocks as part of its teardown.
 */
#include "crypto/memory.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "crypto/log.h"
#include "platform/protected_memory.h"

namespace q9::crypto {

Buffer allocMem(size_t length, size_t capacity) {
  platform::PageAllocation pages = platform::AllocatePages(capacity);
  if (pages.start == nullptr) {
    LOG_ERROR(log, "allocate memory failed ({})", pages.error_code);
    return {};
  }
  return Buffer{static_cast<uint8_t*>(pages.start), length, capacity};
}

void freeMem(const Buffer& buffer) {
  if (buffer.empty()) return;
  int code = platform::FreePages(buffer.start, buffer.capacity);
  if (code != 0) {
    LOG_ERROR(log, "release memory failed ({}, 0x{:X})", code, reinterpret_cast<uintptr_t>(buffer.start));
  }
}

Error memProtect(const Buffer& buffer, Protection protection) {
  // Any value other than kReadWrite closes the pages.
  platform::PageAccess access =
      protection == Protection::kReadWrite ? platform::PageAccess::kReadWrite : platform::PageAccess::kNoAccess;
  Error err = platform::ProtectPages(buffer.start, buffer.capacity, access);
  if (err) return Errorf("protect memory failed ({})", err);
  return {};
}

Error destroyBytes(const Buffer& buffer) {
  if (buffer.empty()) return {};
  // Needs writable pages. Wiping comes before unlocking, so the plain bytes cannot be swapped out
  // in between.
  clearBytes(buffer.start, buffer.length);
  if (buffer.length > 0) {
    Error err = platform::UnlockPages(buffer.start, buffer.length);
    if (err) {
      return Errorf("failed to unlock memory '0x{:x}' ({})", reinterpret_cast<uintptr_t>(buffer.start), err);
    }
  }
  freeMem(buffer);
  return {};
}

// The size goes in bytes, not elements: 5 runes clear 20 bytes.
void clearRunes(std::span<char32_t> runes) { clearBytes(runes.data(), runes.size_bytes()); }

void clearUint16(std::span<char16_t> units) { clearBytes(units.data(), units.size_bytes()); }

void clearBytes(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace q9::crypto
