// Pages of memory for secrets: allocated whole from the system, lockable into physical memory,
// switchable between no access and read-write, and kept out of core dumps.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace q9::platform {

enum class PageAccess {
  kNoAccess,
  kReadWrite,
};

// The outcome of AllocatePages: `start` is null on failure and `error_code` then holds the
// system error number.
struct PageAllocation {
  void* start = nullptr;
  int error_code = 0;
};

// Reserves fresh, zeroed, readable and writable pages covering at least `size` bytes (at least one
// page), excluded from core dumps.
PageAllocation AllocatePages(size_t size);

// Releases an allocation made by AllocatePages with the same size. Returns 0 or the system error
// number.
int FreePages(void* start, size_t size);

// Changes the access of the pages covering [start, start + size).
Error ProtectPages(void* start, size_t size, PageAccess access);

// Locks / unlocks the pages covering [start, start + size) in physical memory.
Error LockPages(const void* start, size_t size);
Error UnlockPages(const void* start, size_t size);

}  // namespace q9::platform
