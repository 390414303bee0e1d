#include "platform/protected_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace q9::platform {
namespace {

TEST(ProtectedMemory, PagesAreZeroedWritableAndKeepTheirContentAcrossNoAccess) {
  constexpr size_t kSize = 10000;  // more than one page
  PageAllocation pages = AllocatePages(kSize);
  ASSERT_NE(pages.start, nullptr) << pages.error_code;
  auto* bytes = static_cast<unsigned char*>(pages.start);
  for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
  std::memset(bytes, 0xA5, kSize);
  ASSERT_FALSE(LockPages(bytes, kSize));
  ASSERT_FALSE(ProtectPages(bytes, kSize, PageAccess::kNoAccess));
  ASSERT_FALSE(ProtectPages(bytes, kSize, PageAccess::kReadWrite));
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[kSize - 1], 0xA5);
  ASSERT_FALSE(UnlockPages(bytes, kSize));
  EXPECT_EQ(FreePages(bytes, kSize), 0);
}

// Reads one byte of the given page after it was made inaccessible; the process must fault.
void ReadAfterNoAccess(size_t offset) {
  PageAllocation pages = AllocatePages(1);
  if (pages.start == nullptr) return;
  auto* bytes = static_cast<volatile unsigned char*>(pages.start);
  bytes[offset] = 1;
  if (ProtectPages(pages.start, 1, PageAccess::kNoAccess)) return;
  unsigned char seen = bytes[offset];
  (void)seen;
}

TEST(ProtectedMemoryDeathTest, ReadingAnInaccessiblePageFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ReadAfterNoAccess(0), "");
  // The whole page is covered, not only the bytes asked for.
  EXPECT_DEATH(ReadAfterNoAccess(100), "");
}

}  // namespace
}  // namespace q9::platform
