// In-memory pipe connections and listener for the sign-in service's tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_pipe.h"

namespace q9::fakes {

// Reads hand out the scripted chunks one by one (a chunk larger than the reader's buffer is split),
// then the end of the stream. Writes are collected.
class ScriptedPipe final : public platform::PipeConnection {
 public:
  explicit ScriptedPipe(std::vector<std::string> chunks, platform::PipePeer peer = {"system", true})
      : peer_(std::move(peer)) {
    for (auto& c : chunks) chunks_.push_back(std::move(c));
  }
  Result<size_t> Read(char* buffer, size_t size, platform::PipeClock::time_point /*deadline*/) override {
    ++reads;
    if (!read_error.ok()) return read_error;
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) return size_t{0};
    std::string& front = chunks_.front();
    size_t n = std::min(size, front.size());
    front.copy(buffer, n);
    front.erase(0, n);
    return n;
  }
  Error Write(std::string_view bytes) override {
    if (!write_error.ok()) return write_error;
    written.append(bytes);
    return {};
  }
  void Interrupt() override { interrupted = true; }
  Error Close() override {
    closed = true;
    return {};
  }
  [[nodiscard]] const platform::PipePeer& Peer() const override { return peer_; }

  std::string written;
  Error read_error;
  Error write_error;
  int reads = 0;
  bool interrupted = false;
  bool closed = false;

 private:
  std::deque<std::string> chunks_;
  platform::PipePeer peer_;
};

// A listener that hands out queued connections and blocks when none is queued, until Close.
class QueuedListener final : public platform::PipeListener {
 public:
  void Push(std::unique_ptr<platform::PipeConnection> conn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(conn));
    cv_.notify_all();
  }
  void PushError(Error err) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(err));
    cv_.notify_all();
  }
  Result<std::unique_ptr<platform::PipeConnection>> Accept() override {
    std::unique_lock lock(mutex_);
    ++accepts;
    cv_.wait(lock, [&] { return closed_ || !queue_.empty() || !errors_.empty(); });
    if (closed_) return Error(platform::ErrPipeClosed);
    if (!errors_.empty()) {
      Error err = errors_.front();
      errors_.pop_front();
      return err;
    }
    auto conn = std::move(queue_.front());
    queue_.pop_front();
    return conn;
  }
  Error Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
    return close_error;
  }

  Error close_error;
  int accepts = 0;  // guarded by the mutex while Accept runs; read when idle

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<platform::PipeConnection>> queue_;
  std::deque<Error> errors_;
  bool closed_ = false;
};

}  // namespace q9::fakes
