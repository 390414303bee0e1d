// A Go-style channel of capacity 0 (hand-over) or 1 (one queued item), and a wait group.
// Every wait ends on a stop token or a deadline, whichever comes first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace q9 {

using Clock = std::chrono::steady_clock;
// A deadline that never comes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

namespace detail {
// Waits on `cv` until `done()` holds, the token is stopped or the deadline passes; `lock` (a
// std::unique_lock) is held on return, as with the standard waits. True when `done()` holds.
//
// The standard library's own stop-token waits lose a wake-up now and then in the mingw-w64 build
// (seen under Wine: the waiter sleeps until its deadline or for ever). Here the stop callback takes
// the caller's mutex before it notifies, so it cannot fire between the waiter's check of the
// token and its wait; the callback is made and destroyed with the mutex released, so it never
// waits for a callback that waits for the mutex.
template <class Lock, class Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock, const std::stop_token& stop, Clock::time_point deadline,
               Pred done) {
  for (;;) {
    if (done()) return true;
    if (stop.stop_requested() || (deadline != kNoDeadline && Clock::now() >= deadline)) return false;
    auto* mutex = lock.mutex();
    lock.unlock();
    {
      std::stop_callback wake(stop, [&cv, mutex] {
        std::lock_guard guard(*mutex);
        cv.notify_all();
      });
      lock.lock();
      while (!done() && !stop.stop_requested()) {
        if (deadline == kNoDeadline) {
          cv.wait(lock);
        } else if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
          break;
        }
      }
      lock.unlock();
    }
    // Others may have changed the state while the callback went: decide again under the lock.
    lock.lock();
  }
}

// Blocks until `stop` is requested.
void WaitForStop(const std::stop_token& stop);
}  // namespace detail

template <class T>
class Channel {
 public:
  // capacity 0: Send returns once a receiver has taken the item.
  // capacity 1: Send returns once the item is queued in the one slot.
  explicit Channel(size_t capacity = 0) : capacity_(capacity > 0 ? 1 : 0) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the item was not delivered (stop, deadline or closed channel); the item is dropped.
  bool Send(T item, const std::stop_token& stop = {}, Clock::time_point deadline = kNoDeadline) {
    std::unique_lock lock(mutex_);
    if (!detail::WaitUntil(cv_, lock, stop, deadline, [&] { return closed_ || !slot_; })) return false;
    if (closed_) return false;
    slot_.emplace(std::move(item));
    uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (capacity_ == 1) return true;
    if (detail::WaitUntil(cv_, lock, stop, deadline, [&] { return taken_ >= ticket; })) return true;
    if (taken_ >= ticket) return true;
    // Not taken in time: withdraw the item so that no receiver sees it afterwards.
    slot_.reset();
    --sent_;
    cv_.notify_all();
    return false;
  }

  // The next item, or nothing on stop, deadline, or a closed and drained channel.
  std::optional<T> Receive(const std::stop_token& stop = {}, Clock::time_point deadline = kNoDeadline) {
    std::unique_lock lock(mutex_);
    if (!detail::WaitUntil(cv_, lock, stop, deadline, [&] { return slot_.has_value() || closed_; })) {
      return std::nullopt;
    }
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  // Takes the queued item, if any, without waiting.
  std::optional<T> TryReceive() { return Receive({}, Clock::now()); }

  // Wakes every waiter; later sends fail, receives drain what is queued.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  // Drops a queued item and opens the channel again.
  void Reset() {
    std::lock_guard lock(mutex_);
    if (slot_) {
      slot_.reset();
      ++taken_;
    }
    closed_ = false;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // True once the count is zero; false on stop or deadline.
  bool Wait(const std::stop_token& stop = {}, Clock::time_point deadline = kNoDeadline) {
    std::unique_lock lock(mutex_);
    return detail::WaitUntil(cv_, lock, stop, deadline, [&] { return count_ <= 0; });
  }
  bool WaitFor(Clock::duration timeout) { return Wait({}, Clock::now() + timeout); }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

// Sleeps for `d` or until the token is stopped; false when stopped.
bool SleepFor(Clock::duration d, const std::stop_token& stop);

}  // namespace q9
