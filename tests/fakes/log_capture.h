// Collects every formatted log line while alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace q9::fakes {

class LogCapture {
 public:
  LogCapture() {
    // The observer captures `this`, so the object must stay at one address while it is registered;
    // this is why copying is deleted below.
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard g(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Passing an empty observer drops the callback that holds `this`, so no later log line is
  // delivered to a destroyed object.
  ~LogCapture() { logger::SetObserver({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }
  // Whether a line holds every one of `parts`.
  bool Has(std::initializer_list<std::string_view> parts) const {
    std::lock_guard g(mutex_);
    for (const std::string& line : lines_) {
      bool all = true;
      // The parts may stand in any order within the line.
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace q9::fakes
