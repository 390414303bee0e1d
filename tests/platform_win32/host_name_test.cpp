/*
 * Checks that the machine's DNS host name is not empty and has no NUL left from a length that
 * counts the terminator.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/system_facts.h"

namespace q9::platform {
namespace {

TEST(SystemFacts, TheDnsHostNameIsTextWithoutItsTerminator) {
  Result<std::string> name = PhysicalDnsHostname();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

}  // namespace
}  // namespace q9::platform
