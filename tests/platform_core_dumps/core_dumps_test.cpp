#include "platform/core_dumps.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace q9::platform {
namespace {

// What a child that disabled core dumps finds afterwards, as its exit status.
enum ChildResult { kDisabled = 0, kCallFailed = 1, kStillDumpable = 2, kCoreLimitLeft = 3 };

int DisableInChild() {
  pid_t child = ::fork();
  if (child == 0) {
    // Only the child changes: the rest of the test program keeps its settings.
    if (DisableCoreDumps()) ::_exit(kCallFailed);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(kStillDumpable);
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) ::_exit(kCoreLimitLeft);
    ::_exit(kDisabled);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(CoreDumps, DisabledProcessIsNotDumpableAndHasNoCoreSize) { EXPECT_EQ(DisableInChild(), kDisabled); }

}  // namespace
}  // namespace q9::platform
