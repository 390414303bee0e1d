#include "websocket/conversation.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "protocol/payloads.h"
#include "websocket/log.h"
#include "websocket/on_demand_task.h"

namespace q9::websocket {

// Outcome of one confirmed envelope, shared by its sender and the sending task.
struct Conversation::Delivery {
  enum class State { Queued, Writing, Written, Abandoned };
  std::mutex mutex;
  std::condition_variable_any cv;
  State state = State::Queued;
  Error result;
};

struct Conversation::Outbound {
  std::string bytes;
  std::shared_ptr<Delivery> delivery;  // null unless the sender waits for the write
};

struct Conversation::Session {
  Session(Conversation& owner, std::shared_ptr<ConnectionInterface> connection);

  std::shared_ptr<ConnectionInterface> conn;
  Channel<std::string> requestBuffer{0};
  Channel<Outbound> responseBuffer{1};
  std::stop_source ctx;
  // The handling and sending tasks, whose threads run only while there is work: a connection
  // that is quiet holds no thread for them.
  OnDemandTask handling;
  OnDemandTask sending;
  void abort() { ctx.request_stop(); }
  // Nothing came: the task waits on, unless the conversation has ended (then it would only spin
  // until the last sender withdraws).
  OnDemandTask::Served NothingCame() const {
    return ctx.stop_requested() ? OnDemandTask::Served::End : OnDemandTask::Served::Nothing;
  }
  // The outcome of one served item: a failure is logged and ends the conversation and the task.
  OnDemandTask::Served Outcome(const Error& err) {
    if (!err) return OnDemandTask::Served::Item;
    LOG_WARNING(log, "{}", err);
    abort();
    return OnDemandTask::Served::End;
  }
};

Conversation::Session::Session(Conversation& owner, std::shared_ptr<ConnectionInterface> connection)
    : conn(std::move(connection)),
      handling(
          [this, &owner](Clock::time_point deadline) {
            std::optional<std::string> bytes = requestBuffer.Receive(ctx.get_token(), deadline);
            if (!bytes) return NothingCame();
            return Outcome(owner.handleMessage(*bytes));
          },
          owner.taskLinger_),
      sending(
          [this, &owner](Clock::time_point deadline) {
            std::optional<Outbound> item = responseBuffer.Receive(ctx.get_token(), deadline);
            if (!item) return NothingCame();
            return Outcome(owner.writeResponse(*this, *item));
          },
          owner.taskLinger_) {}

Conversation::Conversation(Clock::duration buffer_limit, Clock::duration task_linger)
    : bufferLimit_(buffer_limit), taskLinger_(task_linger) {}

Conversation::~Conversation() = default;

Conversation& GetConversation() {
  static auto* conversation = new Conversation();  // used until the process ends
  return *conversation;
}

void Conversation::SetRouteMap(MessageRoute route) {
  std::lock_guard guard(lock_);
  routeMap_ = std::move(route);
}

void Conversation::Arm(std::shared_ptr<ConnectionInterface> conn) {
  // A new hand-over, a new queue, a new context and the new connection.
  auto next = std::make_shared<Session>(*this, std::move(conn));
  std::shared_ptr<Session> previous;
  {
    std::lock_guard guard(armLock_);
    previous = std::exchange(session_, std::move(next));
  }
  // The previous context is never reused: cancelling it releases senders still waiting on the
  // old queue, whose envelopes are dropped with it.
  if (previous) previous->abort();
}

std::shared_ptr<Conversation::Session> Conversation::current() const {
  std::lock_guard guard(armLock_);
  return session_;
}

std::shared_ptr<ConnectionInterface> Conversation::Connection() const {
  std::shared_ptr<Session> s = current();
  return s ? s->conn : nullptr;
}

Error Conversation::CloseConnection() {
  std::shared_ptr<ConnectionInterface> conn = Connection();
  return conn ? conn->Close() : Error();
}

void Conversation::Abort() {
  if (std::shared_ptr<Session> s = current()) s->abort();
}

void Conversation::Run() {
  std::shared_ptr<Session> s = current();
  if (!s) return;
  // Once the context ends, a read blocked on a quiet connection must return too, or a failure of
  // the handling or sending task would leave the conversation hanging until the server speaks.
  std::stop_callback close_on_end(s->ctx.get_token(), [conn = s->conn] {
    if (conn) (void)conn->Close();
  });

  // Handling and sending run on threads of their own, started when work arrives; reading runs on
  // the caller's.
  for (OnDemandTask* t : {&s->handling, &s->sending}) {
    if (Error err = t->Open()) {
      LOG_ERROR(log, "start conversation task failed: {}", err);
      s->abort();
    }
  }
  while (!s->ctx.stop_requested()) {
    if (Error err = readConn(*s)) {
      LOG_WARNING(log, "{}", err);
      s->abort();
      break;
    }
  }
  LOG_INFO(log, "readConn thread done");
  s->handling.Close();
  LOG_INFO(log, "handle message thread done");
  s->sending.Close();
  LOG_INFO(log, "send response thread done");
}

Error Conversation::readConn(Session& s) {
  if (!s.conn) return Error::New("no connection");
  Result<ReceivedMessage> received = s.conn->ReadMessage();
  if (!received.ok() && Is(received.error(), ErrMessageTooLarge)) {
    // Dropped whole by the connection, which stays usable. Ending the conversation instead would
    // reconnect, and the approved phase would ask for the same answer again, in a loop.
    LOG_WARNING(log, "Drop message: {}", received.error());
    return {};
  }
  if (!received.ok()) return received.error();
  if (received->type != MessageType::Text) return Error::New("Fail to get text message");
  if (Error err = s.handling.Announce()) return Errorf("start handle message thread: {}", err);
  // Given up when the conversation ends before the handling task takes it.
  if (!s.requestBuffer.Send(std::move(received->bytes), s.ctx.get_token())) s.handling.Withdraw();
  return {};
}

Error Conversation::handleMessage(const std::string& bytes) {
  Result<protocol::Message> message = protocol::DecodeMessage(bytes);
  // Said by its length alone: the decoder's error quotes the text, which the server sent through
  // TLS and may hold secrets (a user's verifier, the master key).
  if (!message.ok()) return Errorf("Fail to load message json: {}", json::UndecodedText(bytes, "an envelope"));
  const std::string& channel = message->channel;
  if (log.Enabled(logger::Level::Info)) LOG_INFO(log, "<<< {}", filterOutSensitive(channel, message->data));

  std::shared_ptr<MessageHandlerInterface> handler;
  {
    std::lock_guard guard(lock_);
    if (auto it = routeMap_.find(channel); it != routeMap_.end()) handler = it->second;
  }
  if (!handler) {
    LOG_WARNING(log, "Unknown message '{}'", channel);
    return {};
  }
  LOG_INFO(log, "Handle message '{}' start", channel);
  try {
    handler->Handle(message->data);
  } catch (const std::exception& e) {
    // Handlers report by logging; one that throws must not take the process down with it.
    LOG_ERROR(log, "Handle message '{}' failed: {}", channel, e.what());
  }
  LOG_INFO(log, "Handle message '{}' done", channel);
  return {};
}

Error Conversation::SendResponse() {
  std::shared_ptr<Session> s = current();
  if (!s) return {};
  return sendResponse(*s);
}

Error Conversation::sendResponse(Session& s) {
  std::optional<Outbound> item = s.responseBuffer.Receive(s.ctx.get_token());
  if (!item) return {};
  s.sending.Withdraw();  // taken here, not by the sending task
  return writeResponse(s, *item);
}

Error Conversation::writeResponse(Session& s, const Outbound& item) {
  if (item.delivery) {
    std::lock_guard guard(item.delivery->mutex);
    // Its sender was already told that it was not written: writing it now would duplicate it.
    if (item.delivery->state == Delivery::State::Abandoned) return {};
    item.delivery->state = Delivery::State::Writing;
  }
  if (log.Enabled(logger::Level::Info)) {
    Result<protocol::Message> message = protocol::DecodeMessage(item.bytes);
    if (message.ok()) LOG_INFO(log, ">>> [{}] {}", message->channel, message->data.text);
  }
  Error err = s.conn ? s.conn->WriteMessage(MessageType::Text, item.bytes) : Error::New("no connection");
  if (item.delivery) {
    std::lock_guard guard(item.delivery->mutex);
    item.delivery->state = Delivery::State::Written;
    item.delivery->result = err;
    item.delivery->cv.notify_all();
  }
  return err;
}

Error Conversation::queue(std::string envelope, bool confirm, const std::stop_token& stop) {
  std::shared_ptr<Session> s = current();
  if (!s) return confirm ? Error(ErrMessageNotWritten) : Error();
  std::stop_token ctx = s->ctx.get_token();
  if (ctx.stop_requested()) return confirm ? Error(ErrMessageNotWritten) : Error();
  if (Error err = s->sending.Announce()) {
    // Without a sending task nothing would be written: the conversation ends.
    LOG_ERROR(log, "start send response thread failed: {}", err);
    s->abort();
  }

  if (!confirm) {
    if (s->responseBuffer.Send(Outbound{std::move(envelope), nullptr}, ctx, Clock::now() + bufferLimit_)) return {};
    s->sending.Withdraw();
    if (ctx.stop_requested()) return {};  // the conversation ended: the envelope is dropped
    return ErrWebsocketTimeout;
  }

  // A confirmed sender also gives up on its own token.
  std::stop_source give_up;
  std::stop_callback on_end(ctx, [&give_up] { give_up.request_stop(); });
  std::stop_callback on_stop(stop, [&give_up] { give_up.request_stop(); });
  auto delivery = std::make_shared<Delivery>();
  if (!s->responseBuffer.Send(Outbound{std::move(envelope), delivery}, give_up.get_token(),
                              Clock::now() + bufferLimit_)) {
    s->sending.Withdraw();
    return give_up.stop_requested() ? Error(ErrMessageNotWritten) : Error(ErrWebsocketTimeout);
  }
  std::unique_lock lock(delivery->mutex);
  auto written = [&] { return delivery->state == Delivery::State::Written; };
  if (!detail::WaitUntil(delivery->cv, lock, give_up.get_token(), kNoDeadline, written) &&
      delivery->state == Delivery::State::Queued) {
    delivery->state = Delivery::State::Abandoned;
    return ErrMessageNotWritten;
  }
  // Taken for writing: the write's outcome decides.
  delivery->cv.wait(lock, written);
  return delivery->result;
}

std::string filterOutSensitive(std::string_view channel, const json::Raw& data) {
  std::string text = "[";
  text.append(channel).append("] ");
  if (channel == protocol::kChannelDeviceMetaKey) return text;
  if (channel == protocol::kChannelUser) {
    Result<protocol::UserInfos> infos = protocol::DecodePayload<protocol::UserInfos>(data);
    if (!infos.ok()) return text;
    static constexpr std::string_view kMask = "******";
    for (protocol::UserInfo& user : infos->users) {
      user.hashMeta = kMask;
      user.hashType = kMask;
      user.srpSalt = kMask;
      user.srpVerifier = kMask;
      user.totpKey = kMask;
    }
    Result<std::string> masked = protocol::EncodePayload(*infos);
    if (masked.ok()) text.append(*masked);
    return text;
  }
  text.append(data.text);
  return text;
}

}  // namespace q9::websocket
