// A skip that the build machine does not accept. A test part that needs what a developer's machine
// may lack (root, a private mount namespace, a package, the network) skips there; the build
// machine (CI=true) has all of it, so the same skip there is a failure, and a broken part cannot
// pass as "skipped".
//   if (!fs::exists(tool)) Q9_SKIP_OR_FAIL_IN_CI() << tool << " is not installed";
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace q9::testing {

inline bool OnBuildMachine() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace q9::testing

// Returns from the test (or its SetUp) like GTEST_SKIP(); takes a message the same way.
#define Q9_SKIP_OR_FAIL_IN_CI()                                                                          \
  return GTEST_MESSAGE_(                                                                                 \
      ::q9::testing::OnBuildMachine() ? "Failed: CI=true, and this part may not be skipped" : "Skipped", \
      ::q9::testing::OnBuildMachine() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip)
