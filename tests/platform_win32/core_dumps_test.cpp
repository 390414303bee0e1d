// The core-dump switch on Windows has nothing to refuse: the start logs no error for it.
#include "platform/core_dumps.h"

#include <gtest/gtest.h>

namespace q9::platform {
namespace {

TEST(CoreDumps, TheSwitchSucceedsWithoutAnythingToDo) { EXPECT_FALSE(DisableCoreDumps()); }

}  // namespace
}  // namespace q9::platform
