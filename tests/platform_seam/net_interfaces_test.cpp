/*
 * Asks the running system for its interfaces, then checks that they are ordered by index and that
 * the loopback entry is complete.
 */
#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace q9::platform {
namespace {

TEST(NetInterfaces, TheLoopbackInterfaceIsListedUpWithItsAddressAndMask) {
  Result<std::vector<NetInterface>> list = ListInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_FALSE(list->empty());
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));
  auto loopback = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.loopback; });
  ASSERT_NE(loopback, list->end());
  EXPECT_TRUE(loopback->up);
  EXPECT_FALSE(loopback->name.empty());
  EXPECT_GT(loopback->index, 0);
  // The length 4 is needed: without it the string would end at the first zero byte, after 0x7f.
  const std::string kLocalhost("\x7f\x00\x00\x01", 4);
  auto v4 =
      std::find_if(loopback->addrs.begin(), loopback->addrs.end(), [&](const IpNet& n) { return n.ip == kLocalhost; });
  ASSERT_NE(v4, loopback->addrs.end());
  EXPECT_EQ(v4->prefix_len, 8);
}

}  // namespace
}  // namespace q9::platform
