/*
 * Checks a task that runs its serving function on a thread only while there is work. Producers
 * announce an item, then put it into a queue of one; the serving function takes it, records it and
 * reports whether it found an item, found nothing or failed. The tests follow the thread through
 * Idle and cover its restart after a quiet spell, the close, a withdrawn announcement and a
 * failure.
 */
#include "websocket/on_demand_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace q9::websocket {
namespace {

using namespace std::chrono_literals;

constexpr auto kLinger = 50ms;

// Polls every 2 ms and gives up after the limit. The condition is tested before the clock, so it
// is evaluated at least once.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A task that takes numbers from a queue of one and records them, with how many serve at once.
struct Recorder {
  explicit Recorder(Clock::duration linger = kLinger) : linger(linger) {}
  Clock::duration linger;
  Channel<int> queue{1};
  std::mutex mutex;
  std::vector<int> served;
  std::atomic<int> busy{0};
  std::atomic<int> most_busy{0};
  std::atomic<bool> fail_next{false};
  // Declared last, so it is destroyed first, while the queue, mutex and counters that its function
  // uses still exist.
  OnDemandTask task{[this](Clock::time_point deadline) {
                      std::optional<int> n = queue.Receive({}, deadline);
                      if (!n) return OnDemandTask::Served::Nothing;
                      int now = ++busy;
                      most_busy = std::max(most_busy.load(), now);
                      // Stretches the time in which an item counts as busy, so that a second
                      // thread serving at once would show in most_busy.
                      std::this_thread::sleep_for(1ms);
                      {
                        std::lock_guard lock(mutex);
                        served.push_back(*n);
                      }
                      --busy;
                      // The item is already recorded when End is returned, so a failing call still
                      // raises Count by one.
                      return fail_next ? OnDemandTask::Served::End : OnDemandTask::Served::Item;
                    },
                    linger};

  void Offer(int n) {
    // Announced before sending, so the task knows of the item before it can be in the queue. If
    // the send fails, the announcement must be taken back, or the task would expect an item that
    // does not come.
    ASSERT_FALSE(task.Announce());
    if (!queue.Send(n)) task.Withdraw();
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return served.size();
  }
};

TEST(OnDemandTask, ServesEveryItemOneAtATimeAndEndsItsThreadWhenQuiet) {
  Recorder r;
  ASSERT_FALSE(r.task.Open());
  EXPECT_TRUE(r.task.Idle());
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&r, p] {
      // The hundreds digit names the producer: producer 2 sends 200 to 239, and n / 100 gives 2
      // again when the items are sorted out below.
      for (int i = 0; i < 40; ++i) r.Offer(p * 100 + i);
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(Eventually([&] { return r.Count() == 120; }));
  EXPECT_EQ(r.most_busy, 1);
  {
    // Each producer's items in its own order.
    std::lock_guard lock(r.mutex);
    for (int p = 0; p < 3; ++p) {
      std::vector<int> mine;
      std::copy_if(r.served.begin(), r.served.end(), std::back_inserter(mine), [p](int n) { return n / 100 == p; });
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << p;
    }
  }
  ASSERT_TRUE(Eventually([&] { return r.task.Idle(); })) << "a quiet task keeps its thread";

  // Work after the thread ended starts a new one.
  r.Offer(7);
  ASSERT_TRUE(Eventually([&] { return r.Count() == 121; }));
  ASSERT_TRUE(Eventually([&] { return r.task.Idle(); }));
  r.task.Close();
}

// Neither new work nor the close waits out the linger of a thread that is still there.
TEST(OnDemandTask, ALingeringThreadTakesNewWorkAndTheCloseAtOnce) {
  // The linger of five minutes is far above the 10 s and 30 s limits of the waits below, so
  // passing them means that the thread was woken early.
  Recorder r(std::chrono::minutes(5));
  ASSERT_FALSE(r.task.Open());
  r.Offer(1);
  ASSERT_TRUE(Eventually([&] { return r.Count() == 1; }));
  r.Offer(2);
  ASSERT_TRUE(Eventually([&] { return r.Count() == 2; }, 30s));
  EXPECT_FALSE(r.task.Idle());
  r.task.Close();
  EXPECT_TRUE(r.task.Idle());
}

TEST(OnDemandTask, StartsOnlyWhileOpenAndCloseWaitsForTheServingThread) {
  Recorder r;
  r.Offer(1);  // queued while closed: nothing serves it yet
  std::this_thread::sleep_for(3 * kLinger);
  EXPECT_EQ(r.Count(), 0u);
  EXPECT_TRUE(r.task.Idle());
  ASSERT_FALSE(r.task.Open());
  // Open has to pick up the item announced while the task was closed, as no further announcement
  // follows.
  ASSERT_TRUE(Eventually([&] { return r.Count() == 1; }));

  r.Offer(2);
  r.task.Close();
  EXPECT_TRUE(r.task.Idle()) << "Close returned while a thread still ran";
  // Item 2 may or may not have been served before the close, so the count is read here and only
  // compared with itself later.
  const size_t served = r.Count();
  // Announcing to a closed task is not an error; it just starts no thread.
  ASSERT_FALSE(r.task.Announce());
  std::this_thread::sleep_for(3 * kLinger);
  EXPECT_TRUE(r.task.Idle()) << "a closed task started a thread";
  EXPECT_EQ(r.Count(), served);
}

TEST(OnDemandTask, AWithdrawnAnnouncementOrAFailureLetsTheThreadEnd) {
  Recorder r;
  ASSERT_FALSE(r.task.Open());
  ASSERT_FALSE(r.task.Announce());
  r.task.Withdraw();
  ASSERT_TRUE(Eventually([&] { return r.task.Idle(); }));

  r.fail_next = true;
  r.Offer(1);
  ASSERT_TRUE(Eventually([&] { return r.Count() == 1 && r.task.Idle(); }));
  // Cleared so that the serving function would succeed again. Item 2 still stays unserved, which
  // shows that the task itself remembers the failure.
  r.fail_next = false;
  r.Offer(2);  // after a failure nothing starts again
  std::this_thread::sleep_for(3 * kLinger);
  EXPECT_EQ(r.Count(), 1u);
  r.task.Close();
}

}  // namespace
}  // namespace q9::websocket
