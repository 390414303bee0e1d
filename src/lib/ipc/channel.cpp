#include "ipc/channel.h"

#include <algorithm>
#include <ranges>

#include "ipc/log.h"

namespace q9::ipc {

namespace {
// Compacting below this many consumed bytes is not worth the copy.
constexpr size_t kCompactAfter = 4096;
}  // namespace

StringIpc::StringIpc(platform::PipeConnection& connection, std::string_view delimiter)
    : m_(connection), t_(delimiter), l_(delimiter.size()) {}

Result<Frame> StringIpc::Read(Clock::time_point deadline) {
  for (;;) {
    if (broken_) return broken_;
    // tokenize: the first delimiter in the unread bytes ends the frame.
    size_t from = std::max(start_, scanned_);
    size_t at = l_ == 0 ? std::string::npos : c_.find(t_, from);
    if (at != std::string::npos) {
      Frame frame(std::in_place, c_, start_, at - start_);
      start_ = at + l_;
      scanned_ = start_;
      if (start_ >= kCompactAfter || start_ == c_.size()) {
        c_.erase(0, start_);
        start_ = 0;
        scanned_ = 0;
      }
      return frame;
    }
    // Where the next search may start: a delimiter can still begin in the last l_ - 1 bytes.
    scanned_ = c_.size() >= start_ + l_ ? c_.size() - l_ + 1 : start_;
    if (eof_) {
      if (start_ >= c_.size()) return Frame();
      Frame frame(std::in_place, c_, start_);
      c_.clear();
      start_ = 0;
      scanned_ = 0;
      return frame;
    }
    size_t unread = c_.size() - start_;
    if (unread >= kMaxFrameSize) {
      broken_ = Errorf("frame is too long (more than {} bytes)", kMaxFrameSize);
      return broken_;
    }
    if (start_ > 0) {
      c_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // Grow by doubling, never past the limit.
    size_t room = std::min(kMaxFrameSize - unread, std::max<size_t>(4096, unread));
    size_t old = c_.size();
    c_.resize(old + room);
    Result<size_t> got = m_.Read(c_.data() + old, room, deadline);
    c_.resize(old + (got.ok() ? *got : 0));
    if (!got.ok()) {
      broken_ = got.error();
      return broken_;
    }
    if (*got == 0) eof_ = true;
  }
}

Error StringIpc::Write(std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + l_);
  frame.append(payload);
  frame.append(t_);
  Error err = m_.Write(frame);
  if (err) LOG_ERROR(log, "{}", err);
  return err;
}

Result<Frame> ChannelPipe::Read(Clock::time_point deadline) {
  Result<Frame> got = c_.Read(deadline);
  if (!got.ok()) return got.error();
  if (!got->has_value()) return Frame();
  std::string frame = std::move(**got);
  for (auto& stage : d_) {
    Result<std::string> out = stage->Read(frame);
    if (!out.ok()) return out.error();
    frame = std::move(*out);
  }
  return Frame(std::move(frame));
}

Error ChannelPipe::Write(std::string_view payload) {
  // The payload may hold a secret: the stages read it in place, no clear copy is made.
  std::string frame;
  std::string_view current = payload;
  for (auto& stage : std::views::reverse(d_)) {
    Result<std::string> out = stage->Write(current);
    if (!out.ok()) return out.error();
    frame = std::move(*out);
    current = frame;
  }
  return c_.Write(current);
}

}  // namespace q9::ipc
