// The one writer of a log path: appends, and rotates past 1 MiB into "_1" ... "_16".
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace q9::logger {

class RotateLogWriter {
 public:
  static constexpr long long kMaxSize = 1048576;
  static constexpr int kKeptFiles = 16;

  explicit RotateLogWriter(std::string path) : path_(std::move(path)) {}
  ~RotateLogWriter();
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  // Writes all bytes; on failure the bytes are lost and the next Write opens the file again.
  Error Write(std::string_view bytes);
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Error OpenLocked();
  std::mutex lock_;
  const std::string path_;
  platform::File file_;
  int64_t size_ = 0;
};

// The writer of `path`, shared by every logger with that path.
RotateLogWriter& WriterFor(const std::string& path);

}  // namespace q9::logger
