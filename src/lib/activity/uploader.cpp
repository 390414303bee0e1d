/*
 * Moves cached activity events to the server in rounds. A round does nothing unless the websocket
 * is connected and the pending flag is up; it then lists a batch, converts it, sends it as one
 * message and deletes the rows after the write is confirmed. The flag is shared with the recording
 * side, and its mutex is what keeps a new event from being overlooked while a listing runs.
 */
#include "activity/uploader.h"

#include <fmt/format.h>

#include "activity/activity.h"
#include "activity/log.h"
#include "base/go_format.h"
#include "db/activity_db.h"
#include "db/log_time.h"
#include "protocol/message.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::activity {

namespace {

// The record with its field names, for the log of an event that cannot be sent.
std::string describe(const db::ActivityCtx& e) {
  // Absent arguments print as "[]string(nil)" and an empty list as "[]string{}", so the log tells
  // the two apart.
  std::string args = "[]string(nil)";
  if (e.DisplayArgs) {
    args = "[]string{";
    for (size_t i = 0; i < e.DisplayArgs->size(); ++i) {
      if (i > 0) args += ", ";
      args += Quote((*e.DisplayArgs)[i]);
    }
    args += "}";
  }
  return fmt::format("db.ActivityCtx{{ID:0x{:x}, Level:{}, LogTime:{}, Actor:{}, Event:{}, DisplayArgs:{}}}", e.ID,
                     e.Level, Quote(db::FormatLogTime(e.LogTime)), Quote(e.Actor), Quote(e.Event), args);
}

}  // namespace

void atomicSetter::Set(bool value) {
  std::lock_guard guard(mutex_);
  value_ = value;
}

bool atomicSetter::Get() {
  std::lock_guard guard(mutex_);
  return value_;
}

// The mutex stays locked while the step runs. An event inserted after the listing has read the
// cache must wait in Set() and raises the flag once the result is stored, so it is not lost. The
// step must not call Set() or Get(), which would lock the same mutex again.
Error atomicSetter::Fetch(const std::function<std::pair<bool, Error>()>& step) {
  std::lock_guard guard(mutex_);
  auto [value, err] = step();
  if (!err) value_ = value;
  return err;
}

atomicSetter& PendingFlag() {
  static atomicSetter flag;
  return flag;
}

bool uploadActivity(const std::vector<db::ActivityCtx>& batch, websocket::Conversation& conversation,
                    const std::stop_token& ctx) {
  std::vector<uint64_t> ids;
  std::vector<protocol::ActivityMessage> messages;
  ids.reserve(batch.size());
  messages.reserve(batch.size());
  for (const db::ActivityCtx& event : batch) {
    // The ID is noted before conversion, so an unconvertible event is deleted with its batch
    // instead of coming back in every round.
    ids.push_back(event.ID);
    auto [ok, message] = ToMessage(event);
    if (!ok) {
      LOG_ERROR(log, "convert to activity message failed: {}", describe(event));
      continue;
    }
    messages.push_back(std::move(message));
  }
  // Confirmed: a message queued on a conversation that then ends is never written, and its
  // events must stay in the cache for a later round.
  if (Error err = conversation.BufferResponseConfirmed(protocol::kChannelLog, messages, ctx)) {
    LOG_ERROR(log, "upload activity failed: {}", err);
    return false;
  }
  // If the deletion fails, the rows stay and are sent again later, so delivery is at least once.
  if (Error err = db::GetActivityDb().DeleteActivityCache(ids)) LOG_ERROR(log, "DeleteActivityCache: {}", err);
  return true;
}

Clock::duration UploadRound(const std::stop_token& ctx, UploaderOptions options) {
  constexpr Clock::duration kPoll = std::chrono::seconds(1);
  atomicSetter& pending = PendingFlag();
  if (!utils::AgentFlags().Get(utils::WebsocketConnected) || !pending.Get()) return kPoll;
  std::vector<db::ActivityCtx> batch;
  Error listed = pending.Fetch([&]() -> std::pair<bool, Error> {
    auto [events, err] = db::GetActivityDb().ListActivityCache(static_cast<int64_t>(kUploadBatch));
    if (err) return {false, err};
    batch = std::move(events);
    // The flag stays up after a non-empty listing. With 250 events and successful sends, three
    // rounds carry 100, 100 and 50, and a fourth finds nothing and lowers it.
    return {!batch.empty(), Error()};
  });
  if (listed) {
    LOG_ERROR(log, "ListActivityCache: {}", listed);
    return options.pause;
  }
  if (batch.empty()) return kPoll;  // the flag is down now: the next event raises it
  websocket::Conversation& conversation =
      options.conversation != nullptr ? *options.conversation : websocket::GetConversation();
  // The result is not needed: after a failure the rows are still cached and the flag is still up,
  // so the next round retries after the same pause.
  uploadActivity(batch, conversation, ctx);
  return options.pause;
}

void RunUploader(WaitGroup& wg, const std::stop_token& ctx, UploaderOptions options) {
  LOG_INFO(log, "[activity upload thread] start");
  // The first round runs before any waiting, and each round decides how long to sleep before the
  // next.
  while (!ctx.stop_requested() && SleepFor(UploadRound(ctx, options), ctx)) {
  }
  LOG_INFO(log, "[activity upload thread] stop");
  wg.Done();
}

}  // namespace q9::activity
