// Where the kernel keeps a Protector's pages: locked in memory and out of core dumps.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/protector.h"
#include "crypto/protector_fill.h"

namespace q9::crypto {
namespace {

// The flags the kernel reports for the mapping that holds `address` (from /proc/self/smaps).
std::string VmFlagsOf(const void* address) {
  auto target = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = target >= lo && target < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return "";
}

// AddressSanitizer and ThreadSanitizer turn mlock into a no-op, so locked pages cannot be seen in
// such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMlockWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif
#else
constexpr bool kMlockWorks = true;
#endif

TEST(Protector, PagesAreLockedAndLeftOutOfCoreDumps) {
  Protector p;
  Fill(p, Secret(32));
  std::string flags = VmFlagsOf(p.bytes().data());
  if (kMlockWorks) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;  // mlock'ed
  }
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // MADV_DONTDUMP
  EXPECT_EQ(flags.find(" rd"), std::string::npos) << flags;  // no access outside the window

  std::string_view copy = *p.NewBase64String();
  std::string copy_flags = VmFlagsOf(copy.data());
  if (kMlockWorks) {
    EXPECT_NE(copy_flags.find(" lo"), std::string::npos) << copy_flags;
  }
  EXPECT_NE(copy_flags.find(" dd"), std::string::npos) << copy_flags;
}

}  // namespace
}  // namespace q9::crypto
