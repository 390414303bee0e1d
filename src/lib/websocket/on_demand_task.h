// A task whose thread exists only while it has work, so that an idle conversation holds no thread
// for handling or sending.
//
// Producers announce each item before they offer it and take the announcement back when the
// offer failed. The first announcement on an open task starts its thread; the thread serves items
// one at a time and ends once no announced item has been left for the linger time. A new thread
// starts only after the last one ended, so items are served strictly one after another.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/error.h"

namespace q9::websocket {

class OnDemandTask {
 public:
  enum class Served { Item, Nothing, End };
  // Takes and handles at most one item, waiting for it no longer than the deadline. Item: one was
  // served; Nothing: none came; End: the task is over (it failed, or its owner's work ended) and
  // starts no more.
  using Serve = std::function<Served(Clock::time_point deadline)>;

  OnDemandTask(Serve serve, Clock::duration linger);
  OnDemandTask(const OnDemandTask&) = delete;
  OnDemandTask& operator=(const OnDemandTask&) = delete;
  // The owner closes the task first: a running thread calls `serve`, which refers to the owner.
  ~OnDemandTask() = default;

  // Lets the thread start, at once when items were announced before.
  Error Open();
  // An item is about to be offered. The error is a thread that could not start.
  Error Announce();
  // An announced item was not offered after all, or was taken without the task.
  void Withdraw();
  // Starts no more threads and waits until a running one has ended. `serve` must return soon
  // by then (its owner's context has ended).
  void Close();
  // No thread runs (tests watch a quiet task end its thread).
  [[nodiscard]] bool Idle() const;

 private:
  struct State {
    Serve serve;
    Clock::duration linger;
    std::mutex mutex;  // guards the fields below; never held across `serve`
    std::condition_variable cv;
    int announced = 0;
    bool open = false;
    bool closed = false;
    bool failed = false;
    bool running = false;
  };
  static void Body(const std::shared_ptr<State>& state);
  // Starts the thread when one may run and none does; `lock` holds the state's mutex.
  static Error StartIfIdle(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
};

}  // namespace q9::websocket
