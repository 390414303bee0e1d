/*
 * Runs the channel, the wait group and the stoppable waits against real threads and the real
 * clock. The usual pattern is to start a thread that blocks, pause briefly, check that it has not
 * moved on, then release it by a receive, a stop or a count of zero. Flags written by a thread are
 * checked for completion only after it is joined.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace q9 {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CapacityZeroSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The pause gives the sender time to reach its wait. A sender that starts late makes the next
  // check weaker but cannot make it fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive().value(), 7);
  // Receive can return before the sender has set its flag, so the join must come before the last
  // check.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, CapacityZeroSendTimesOutAndWithdrawsItem) {
  Channel<int> ch(0);
  auto start = Clock::now();
  EXPECT_FALSE(ch.Send(1, {}, Clock::now() + 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, CapacityOneQueuesOneAndSecondSenderWaits) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(1));
  // This item times out while 1 fills the queue. It must leave nothing behind, which the later
  // receives prove by giving 1 and then 3.
  EXPECT_FALSE(ch.Send(2, {}, Clock::now() + 30ms));
  std::atomic<bool> second_done{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(3));
    second_done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second_done);
  EXPECT_EQ(ch.Receive().value(), 1);
  EXPECT_EQ(ch.Receive().value(), 3);
  sender.join();
  EXPECT_TRUE(second_done);
}

TEST(Channel, StopTokenEndsWaitsOnBothSides) {
  Channel<int> ch(0);
  std::stop_source stop;
  std::jthread receiver([&] { EXPECT_FALSE(ch.Receive(stop.get_token()).has_value()); });
  // The sender has a channel of its own, because on a shared one it would hand its item to the
  // receiver and neither would wait for the stop.
  std::jthread sender([&] {
    Channel<int> other(0);
    EXPECT_FALSE(other.Send(1, stop.get_token()));
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
}

TEST(Channel, CloseWakesWaitersAndDrainsQueue) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.Send(5));
  ch.Close();
  EXPECT_FALSE(ch.Send(6));
  EXPECT_EQ(ch.Receive().value(), 5);
  EXPECT_FALSE(ch.Receive().has_value());
  // Reset opens the closed channel again, and the second one below drops the queued 8.
  ch.Reset();
  EXPECT_TRUE(ch.Send(8));
  ch.Reset();
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, ManySendersEveryItemDeliveredExactlyOnce) {
  for (size_t capacity : {0U, 1U}) {
    Channel<int> ch(capacity);
    constexpr int kSenders = 4;
    constexpr int kEach = 500;
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // Sender s sends s * 500 to s * 500 + 499, so the four ranges cover 0 to 1999 without
      // overlap and each item can index its own counter.
      senders.emplace_back([&ch, s] {
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(s * kEach + i));
      });
    }
    std::vector<int> seen(kSenders * kEach, 0);
    for (int n = 0; n < kSenders * kEach; ++n) ++seen[static_cast<size_t>(ch.Receive().value())];
    for (int count : seen) ASSERT_EQ(count, 1);
  }
}

TEST(WaitGroup, WaitEndsAtZeroOrDeadline) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(2);
  EXPECT_FALSE(wg.WaitFor(20ms));
  std::jthread a([&] { wg.Done(); });
  std::jthread b([&] {
    std::this_thread::sleep_for(20ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.Wait());
  std::stop_source stop;
  wg.Add(1);
  stop.request_stop();
  EXPECT_FALSE(wg.Wait(stop.get_token()));
}

// A stop that races the waiter's start must still wake it: the waiter returns on the stop, never
// at its far deadline. (The standard stop-token waits lost such wake-ups in the mingw-w64 build.)
TEST(WaitUntil, AStopRacingTheWaitAlwaysWakesTheWaiter) {
  for (int i = 0; i < 2000; ++i) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::stop_source source;
    const Clock::time_point far = Clock::now() + 60s;
    bool returned_done = true;
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      returned_done = detail::WaitUntil(cv, lock, source.get_token(), far, [] { return false; });
      EXPECT_TRUE(lock.owns_lock());
    });
    // Yielding in every other round varies whether the stop comes before or after the waiter
    // begins to wait.
    if (i % 2 != 0) std::this_thread::yield();
    source.request_stop();
    waiter.join();
    ASSERT_FALSE(returned_done);
    ASSERT_LT(Clock::now(), far) << "iteration " << i << " slept until its deadline";
  }
}

TEST(SleepFor, EndsEarlyOnStop) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(10s, stop.get_token()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(SleepFor(1ms, {}));
}

}  // namespace
}  // namespace q9
