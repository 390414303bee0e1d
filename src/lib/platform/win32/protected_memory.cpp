#include "platform/protected_memory.h"

#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

size_t PageSize() {
  static const size_t page = [] {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<size_t>(info.dwPageSize) : size_t{4096};
  }();
  return page;
}

// The whole pages that cover `size` bytes; at least one page.
size_t PageSpan(size_t size) {
  size_t page = PageSize();
  if (size == 0) return page;
  return (size + page - 1) / page * page;
}

}  // namespace

// Windows writes no core file of a service unless asked to; there is nothing to exclude pages
// from.
PageAllocation AllocatePages(size_t size) {
  void* start = ::VirtualAlloc(nullptr, PageSpan(size), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (start == nullptr) return {nullptr, static_cast<int>(::GetLastError())};
  return {start, 0};
}

int FreePages(void* start, size_t /*size*/) {
  // MEM_RELEASE frees the whole allocation and requires a size of 0.
  if (!::VirtualFree(start, 0, MEM_RELEASE)) return static_cast<int>(::GetLastError());
  return 0;
}

Error ProtectPages(void* start, size_t size, PageAccess access) {
  DWORD protect = access == PageAccess::kReadWrite ? PAGE_READWRITE : PAGE_NOACCESS;
  DWORD old = 0;
  if (!::VirtualProtect(start, PageSpan(size), protect, &old)) return win32::WinError(::GetLastError());
  return {};
}

Error LockPages(const void* start, size_t size) {
  if (!::VirtualLock(const_cast<void*>(start), size)) return win32::WinError(::GetLastError());
  return {};
}

Error UnlockPages(const void* start, size_t size) {
  if (!::VirtualUnlock(const_cast<void*>(start), size)) return win32::WinError(::GetLastError());
  return {};
}

}  // namespace q9::platform
