// An in-memory pipe connection for the pipe fuzz targets: reads hand out the given chunks, then
// the end of the stream; writes are collected.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/local_pipe.h"

namespace q9::fuzz {

class MemoryPipe final : public platform::PipeConnection {
 public:
  explicit MemoryPipe(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Result<size_t> Read(char* buffer, size_t size, platform::PipeClock::time_point) override {
    while (next_ < chunks_.size() && offset_ >= chunks_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ >= chunks_.size()) return size_t{0};
    size_t n = std::min(size, chunks_[next_].size() - offset_);
    chunks_[next_].copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }
  Error Write(std::string_view bytes) override {
    written.append(bytes);
    return {};
  }
  void Interrupt() override {}
  Error Close() override { return {}; }
  [[nodiscard]] const platform::PipePeer& Peer() const override { return peer_; }

  std::string written;

 private:
  platform::PipePeer peer_{"system", true};
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

}  // namespace q9::fuzz
