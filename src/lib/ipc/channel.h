// Framing on the pipe's byte stream and the chain of stages every frame passes through.
//
// A frame is its payload followed by FrameDelimiter; payloads are never escaped. A frame with its
// delimiter is at most kMaxFrameSize bytes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/local_pipe.h"

namespace q9::ipc {

inline constexpr std::string_view FrameDelimiter = "^^2552*1814^^";
inline constexpr size_t kMaxFrameSize = 65536;

// What a frame read yields: a frame, or nothing once the peer has closed its end.
using Frame = std::optional<std::string>;

// A framed message channel.
class IChannel {
 public:
  virtual ~IChannel() = default;
  // The next frame; nothing (and no error) at the end of the stream. `deadline` bounds the wait.
  virtual Result<Frame> Read(Clock::time_point deadline) = 0;
  Result<Frame> Read() { return Read(kNoDeadline); }
  virtual Error Write(std::string_view payload) = 0;
};

// A byte-transforming stage: Read applies to incoming frames, Write to outgoing ones.
class IPipe {
 public:
  virtual ~IPipe() = default;
  virtual Result<std::string> Read(std::string_view frame) = 0;
  virtual Result<std::string> Write(std::string_view payload) = 0;
};

// Frames over one connection. Once a read has failed (an overlong frame, a timeout, a broken
// connection) every later read fails the same way: the stream position is lost.
class StringIpc {
 public:
  StringIpc(platform::PipeConnection& connection, std::string_view delimiter);

  Result<Frame> Read(Clock::time_point deadline = kNoDeadline);
  Error Write(std::string_view payload);

 private:
  std::string c_;  // bytes read and not yet consumed start at start_
  size_t start_ = 0;
  size_t scanned_ = 0;  // c_[start_, scanned_) is known to hold no delimiter start
  bool eof_ = false;
  Error broken_;
  platform::PipeConnection& m_;
  const std::string t_;
  const size_t l_;
};

inline StringIpc NewStringIpc(platform::PipeConnection& connection, std::string_view delimiter) {
  return StringIpc(connection, delimiter);
}

// The connection's channel as every layer above sees it: StringIpc plus the stages, first stage
// nearest to the stream when writing last.
class ChannelPipe final : public IChannel {
 public:
  explicit ChannelPipe(StringIpc& channel) : c_(channel) {}

  void AddPipe(std::unique_ptr<IPipe> stage) { d_.push_back(std::move(stage)); }
  [[nodiscard]] size_t Stages() const { return d_.size(); }

  using IChannel::Read;
  Result<Frame> Read(Clock::time_point deadline) override;
  Error Write(std::string_view payload) override;

 private:
  StringIpc& c_;
  std::vector<std::unique_ptr<IPipe>> d_;
};

}  // namespace q9::ipc
