// An in-memory websocket connection that plays the server from a script: the test pushes the
// messages the agent will read and inspects what the agent wrote. Writes can be held (a slow
// network) or made to fail. Close wakes every blocked read and held write, as a closed socket does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "websocket/connection_interface.h"

namespace q9::fakes {

class ScriptedConnection : public websocket::ConnectionInterface {
 public:
  using MessageType = websocket::MessageType;

  // ---- The server's side ----

  void Push(MessageType type, std::string bytes) {
    std::lock_guard guard(mutex_);
    inbound_.push_back(Step{type, std::move(bytes), {}});
    cv_.notify_all();
  }
  void PushText(std::string bytes) { Push(MessageType::Text, std::move(bytes)); }
  // The next read, after the messages pushed before, fails with `err`.
  void PushReadError(Error err) {
    std::lock_guard guard(mutex_);
    inbound_.push_back(Step{MessageType::Text, {}, std::move(err)});
    cv_.notify_all();
  }

  // Writes block from now on until ReleaseWrites or Close.
  void HoldWrites() {
    std::lock_guard guard(mutex_);
    hold_writes_ = true;
  }
  void ReleaseWrites() {
    std::lock_guard guard(mutex_);
    hold_writes_ = false;
    cv_.notify_all();
  }
  // Every later write fails with `err` (no error: writes succeed again).
  void FailWritesWith(Error err) {
    std::lock_guard guard(mutex_);
    write_error_ = std::move(err);
  }

  // Text of every message written successfully, in order.
  std::vector<std::string> Written() const {
    std::lock_guard guard(mutex_);
    return written_;
  }
  // Number of WriteMessage calls entered so far (held ones included).
  size_t WritesStarted() const {
    std::lock_guard guard(mutex_);
    return writes_started_;
  }
  // Waits until `n` writes have been entered; false on timeout.
  bool WaitForWritesStarted(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return writes_started_ >= n; });
  }
  // Waits until `n` messages have been written; false on timeout.
  bool WaitForWritten(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
  }
  // Waits until every pushed message has been read; false on timeout.
  bool WaitForDrained(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return inbound_.empty(); });
  }
  int CloseCount() const {
    std::lock_guard guard(mutex_);
    return close_count_;
  }
  bool closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }

  // ---- ConnectionInterface ----

  Error Close() override {
    std::lock_guard guard(mutex_);
    ++close_count_;
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  Result<websocket::ReceivedMessage> ReadMessage() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    if (closed_) return Error::New("use of closed network connection");
    Step step = std::move(inbound_.front());
    inbound_.pop_front();
    cv_.notify_all();
    if (step.error) return step.error;
    return websocket::ReceivedMessage{step.type, std::move(step.bytes)};
  }

  Error WriteMessage(MessageType type, const std::string& bytes) override {
    std::unique_lock lock(mutex_);
    ++writes_started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !hold_writes_; });
    if (closed_) return Error::New("use of closed network connection");
    if (write_error_) return write_error_;
    if (type != MessageType::Text) return Error::New("unexpected message type");
    written_.push_back(bytes);
    cv_.notify_all();
    return {};
  }

 private:
  struct Step {
    MessageType type;
    std::string bytes;
    Error error;
  };
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Step> inbound_;
  std::vector<std::string> written_;
  size_t writes_started_ = 0;
  bool hold_writes_ = false;
  bool closed_ = false;
  int close_count_ = 0;
  Error write_error_;
};

}  // namespace q9::fakes
