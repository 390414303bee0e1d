/*
 * Tests flags that are set together and waited for with a timeout and a stop token, where the
 * waiting thread sees changes made by another one.
 */
#include "utils/flag_watcher.h"

#include <gtest/gtest.h>

#include <thread>

namespace q9::utils {
namespace {

using namespace std::chrono_literals;

TEST(FlagWatcher, UnsetFlagsReadFalseAndSetChangesSeveral) {
  FlagWatcher flags;
  EXPECT_FALSE(flags.Get(MasterKeyReady));
  flags.set(true, {MasterKeyReady, VerifierDbReady});
  EXPECT_TRUE(flags.Get(MasterKeyReady));
  EXPECT_TRUE(flags.Get(VerifierDbReady));
  EXPECT_FALSE(flags.Get(DeviceStatusReady));
}

TEST(FlagWatcher, ZeroTimeoutChecksOnce) {
  FlagWatcher flags;
  // No flag has been set, so waiting for false succeeds at the first look.
  EXPECT_TRUE(flags.Wait(WebsocketConnected, false, {}, 0ms));
  EXPECT_FALSE(flags.Wait(WebsocketConnected, true, {}, 0ms));
  EXPECT_FALSE(flags.Wait(WebsocketConnected, true, {}, 99ms));  // fewer than one pause
}

TEST(FlagWatcher, WaitSeesLaterChangeAndEndsOnStop) {
  FlagWatcher flags;
  std::jthread setter([&] {
    std::this_thread::sleep_for(150ms);
    flags.set(true, {DeviceStatusReady});
  });
  EXPECT_TRUE(flags.Wait(DeviceStatusReady, true, {}, 30s));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // Nothing sets this flag, so the wait can only return false; 2 s is ample for a stop requested
  // after 50 ms.
  EXPECT_FALSE(flags.Wait(DisconnectedMock, true, stop.get_token(), -1ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace q9::utils
