#include "platform/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/channel.h"

namespace q9::platform {
namespace {

// Started back to back, as the pipe's workers and the fact queries are: each thread runs, on a
// thread of its own, and its state (move-only here) is released when it ends. The Windows C++
// library's detach left some of such threads unstarted for minutes and crashed others at their end.
TEST(DetachedThread, EachRunsOnItsOwnThreadAndReleasesItsState) {
  constexpr int kThreads = 300;
  WaitGroup ran;
  ran.Add(kThreads);
  std::atomic<int> on_caller{0};
  auto alive = std::make_shared<int>(0);
  const std::thread::id caller = std::this_thread::get_id();
  for (int i = 0; i < kThreads; ++i) {
    auto owned = std::make_unique<std::shared_ptr<int>>(alive);
    ASSERT_FALSE(StartDetachedThread([&, owned = std::move(owned)] {
      if (std::this_thread::get_id() == caller) ++on_caller;
      ran.Done();
    }));
  }
  ASSERT_TRUE(ran.WaitFor(std::chrono::minutes(2)));
  EXPECT_EQ(on_caller, 0);
  // Each task's state goes as its thread ends, just after the count above.
  for (int i = 0; i < 2000 && alive.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(alive.use_count(), 1);
}

}  // namespace
}  // namespace q9::platform
