#include "platform/protected_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file.h"

namespace q9::platform {

namespace {

size_t PageSize() {
  static const size_t page = [] {
    long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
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

PageAllocation AllocatePages(size_t size) {
  size_t span = PageSpan(size);
  void* start = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return {nullptr, errno};
  // Secrets must not end up in a core file. Failure here only loses that exclusion, which the
  // kernel may not offer; the pages are still usable.
  (void)::madvise(start, span, MADV_DONTDUMP);
  return {start, 0};
}

int FreePages(void* start, size_t size) {
  if (::munmap(start, PageSpan(size)) != 0) return errno;
  return 0;
}

Error ProtectPages(void* start, size_t size, PageAccess access) {
  int prot = access == PageAccess::kReadWrite ? (PROT_READ | PROT_WRITE) : PROT_NONE;
  if (::mprotect(start, PageSpan(size), prot) != 0) return SystemError(errno);
  return {};
}

Error LockPages(const void* start, size_t size) {
  if (::mlock(start, size) != 0) return SystemError(errno);
  return {};
}

Error UnlockPages(const void* start, size_t size) {
  if (::munlock(start, size) != 0) return SystemError(errno);
  return {};
}

}  // namespace q9::platform
