/*
 * Runs announced work on a detached thread that starts when needed and ends after a quiet linger
 * time. Open and Announce both go through StartIfIdle, which launches Body; Body calls the owner's
 * function until nothing is announced or the task is over. They meet in the shared State, whose
 * condition variable wakes both a lingering thread and a waiting Close.
 */
#include "websocket/on_demand_task.h"

#include <utility>

#include "platform/detached_thread.h"

namespace q9::websocket {

OnDemandTask::OnDemandTask(Serve serve, Clock::duration linger) : state_(std::make_shared<State>()) {
  state_->serve = std::move(serve);
  state_->linger = linger;
}

Error OnDemandTask::Open() {
  std::unique_lock lock(state_->mutex);
  state_->open = true;
  return StartIfIdle(state_, lock);
}

Error OnDemandTask::Announce() {
  std::unique_lock lock(state_->mutex);
  ++state_->announced;
  state_->cv.notify_all();  // a lingering thread takes it
  return StartIfIdle(state_, lock);
}

void OnDemandTask::Withdraw() {
  std::lock_guard lock(state_->mutex);
  if (state_->announced > 0) --state_->announced;
  state_->cv.notify_all();
}

void OnDemandTask::Close() {
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  state_->cv.notify_all();
  // Calling this from inside `serve` would wait forever, since only the serving thread clears
  // `running`.
  state_->cv.wait(lock, [&] { return !state_->running; });
}

bool OnDemandTask::Idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->running;
}

Error OnDemandTask::StartIfIdle(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock) {
  if (!state->open || state->closed || state->failed || state->running || state->announced == 0) return {};
  // Set before the mutex is released, so a concurrent Announce sees a running thread and starts no
  // second one.
  state->running = true;
  lock.unlock();  // the thread start is a call out of this component
  Error started = platform::StartDetachedThread([state] { Body(state); });
  lock.lock();
  if (started) {
    state->running = false;
    state->cv.notify_all();
  }
  return started;
}

// The thread keeps the state alive, so it never touches freed memory after it said it ended.
void OnDemandTask::Body(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->cv.wait_for(lock, state->linger, [&] { return state->announced > 0 || state->closed; });
      if (state->announced == 0 || state->closed || state->failed) {
        state->running = false;
        state->cv.notify_all();
        return;
      }
    }
    const Served served = state->serve(Clock::now() + state->linger);
    std::lock_guard lock(state->mutex);
    // Withdraw may have lowered the count while `serve` ran without the mutex; the check keeps it
    // from going below zero.
    if (served == Served::Item && state->announced > 0) --state->announced;
    if (served == Served::End) state->failed = true;
  }
}

}  // namespace q9::websocket
