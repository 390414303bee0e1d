// What the server tests share: an echoing handler, a log-line recorder and a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/server.h"
#include "logger/logger.h"

namespace q9::ipc::testing {

using namespace std::chrono_literals;

inline const std::string D(FrameDelimiter);

class EchoHandler final : public IHandler {
 public:
  Response Handle(std::string_view data) override {
    ++calls;
    Response r;
    r.SetData(true, json::Value::object());
    r.data["echo"] = std::string(data);
    return r;
  }
  void AfterHandle(const Response&) override {}
  std::atomic<int> calls{0};
};

inline Handshake NoHandshake() {
  return [](std::string_view, IChannel&) -> Result<SecretString> { return Error::New("no handshake here"); };
}

class LogLines {
 public:
  LogLines() {
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { logger::SetObserver({}); }
  bool Has(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline Router EchoRouter(const std::shared_ptr<EchoHandler>& echo) {
  Router router;
  router["echo"] = Config{false, echo};
  return router;
}

// Runs `f` on another thread and fails the test if it does not finish in `limit`.
template <class F>
bool FinishesWithin(std::chrono::seconds limit, F f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace q9::ipc::testing
