// The pending flag and the uploader that sends cached activity events on the channel "log".
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "db/records.h"

namespace q9::websocket {
class Conversation;
}

namespace q9::activity {

// True while events may be waiting in the cache. Raised by AddToCache, lowered by the uploader
// when a listing finds the cache empty.
class atomicSetter {
 public:
  void Set(bool value);
  [[nodiscard]] bool Get();
  // Runs `step` under the flag's mutex; when it returns no error the flag takes its boolean.
  Error Fetch(const std::function<std::pair<bool, Error>()>& step);

 private:
  std::mutex mutex_;
  bool value_ = false;
};

// The process-wide pending flag.
atomicSetter& PendingFlag();

inline constexpr size_t kUploadBatch = 100;
inline constexpr std::chrono::seconds kUploadPause{60};

struct UploaderOptions {
  websocket::Conversation* conversation = nullptr;  // null: the process-wide conversation
  Clock::duration pause = kUploadPause;
};

// One round of the uploader, without waiting: while the websocket is routed and events are
// pending, sends up to 100 of the oldest cached events in one "log" message. A batch leaves the
// cache only once its message was written to the connection; otherwise it is sent again in a
// later round (on this connection or the next). Returns the wait before the next round: the pause
// after an upload or a failed listing, otherwise one second (the pending flag is polled).
Clock::duration UploadRound(const std::stop_token& ctx, UploaderOptions options = {});

// The uploader of one connection on a task of its own: rounds until `ctx` ends, then marks `wg`
// done. (The agent runs the rounds on the connection supervisor's task instead.)
void RunUploader(WaitGroup& wg, const std::stop_token& ctx, UploaderOptions options = {});

// Sends one listed batch as one message. The batch (unconvertible events included) is deleted
// from the cache only when the message was written; returns whether that happened.
bool uploadActivity(const std::vector<db::ActivityCtx>& batch, websocket::Conversation& conversation,
                    const std::stop_token& ctx);

}  // namespace q9::activity
