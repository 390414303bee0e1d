// The conversation engine: runs the message traffic of one websocket connection.
//
// One reading task hands each received envelope to one handling task, which dispatches it to the
// handler of its channel, one message at a time in arrival order. One sending task writes the
// envelopes that anyone queues with BufferResponse; the queue holds one envelope, so concurrent
// senders wait in turn, each at most 10 seconds. Reading runs on Run's caller; handling and sending
// run on threads started when work arrives, which end when the connection has been quiet a while.
//
// There is one process-wide conversation (GetConversation). The websocket worker arms it for each
// new connection (Arm), installs routes (SetRouteMap) and runs it (Run) until the connection ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "base/json_codec.h"
#include "protocol/message.h"
#include "websocket/connection_interface.h"

namespace q9::websocket {

// No room in the outbound queue within the limit.
inline const Sentinel ErrWebsocketTimeout{"websocket timeout"};
// A confirmed send whose envelope was not written: the conversation was not armed, ended, or was
// armed for a new connection before the sending task took it.
inline const Sentinel ErrMessageNotWritten{"message not written to the connection"};

// How long BufferResponse waits for room in the outbound queue.
inline constexpr std::chrono::seconds kBufferResponseLimit{10};
// How long an idle handling or sending thread waits for more work before it ends: long enough
// that a burst of messages reuses one thread.
inline constexpr std::chrono::seconds kTaskLinger{2};

// Receives the raw "data" of every envelope on its channel. It reports nothing back: a handler
// logs its own failures. Handlers run on the conversation's handling task and must not wait for
// another inbound message.
class MessageHandlerInterface {
 public:
  virtual ~MessageHandlerInterface() = default;
  virtual void Handle(const json::Raw& data) = 0;
};

// Channel name to handler. Built whole, installed with SetRouteMap, never changed afterwards.
using MessageRoute = std::map<std::string, std::shared_ptr<MessageHandlerInterface>, std::less<>>;

class Conversation {
 public:
  // `buffer_limit` is the wait for room in the outbound queue; `task_linger` how long an idle
  // handling or sending thread waits for more work before it ends (tests shorten both).
  explicit Conversation(Clock::duration buffer_limit = kBufferResponseLimit, Clock::duration task_linger = kTaskLinger);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation();

  // Installs the route map; it is kept across connections until replaced.
  void SetRouteMap(MessageRoute route);

  // Prepares the conversation for a new connection: a new inbound hand-over, a new outbound queue
  // of capacity 1, a new context and the connection, in that order. Envelopes still queued for the
  // previous connection are dropped, and senders still waiting on it are released.
  void Arm(std::shared_ptr<ConnectionInterface> conn);

  // Runs the reading, handling and sending tasks on the armed connection and returns once all
  // three have ended. Returns at once when the conversation was never armed.
  void Run();

  // Ends the current conversation (cancels its context and so closes its connection while Run
  // runs). Does nothing when not armed.
  void Abort();

  // Takes one envelope from the outbound queue and writes it as a text message. Run calls it in a
  // loop; it may also be called directly while the conversation is armed but not running.
  // Returns success without writing when the conversation's context ends first.
  Error SendResponse();

  // Encodes `payload`, wraps it in an envelope for `channel` and queues it. Success also when the
  // conversation has ended or was never armed (the envelope is then dropped);
  // ErrWebsocketTimeout when the queue had no room for the limit.
  template <class T>
  Error BufferResponse(std::string_view channel, const T& payload) {
    Result<std::string> envelope = encode(channel, payload);
    if (!envelope.ok()) return envelope.error();
    return queue(std::move(envelope).value(), /*confirm=*/false, {});
  }

  // Like BufferResponse, but returns success only once the envelope was written to the
  // connection. Fails with ErrMessageNotWritten when the conversation was not armed, ended or was
  // re-armed before the envelope was taken for writing (or `stop` fired first), with
  // ErrWebsocketTimeout when the queue had no room for the limit, and with the write's error when
  // writing failed. Once taken for writing it waits for the write's outcome.
  template <class T>
  Error BufferResponseConfirmed(std::string_view channel, const T& payload, const std::stop_token& stop = {}) {
    Result<std::string> envelope = encode(channel, payload);
    if (!envelope.ok()) return envelope.error();
    return queue(std::move(envelope).value(), /*confirm=*/true, stop);
  }

  // The current connection (null before the first Arm).
  [[nodiscard]] std::shared_ptr<ConnectionInterface> Connection() const;
  // Closes the current connection, which ends a running conversation; success when there is none.
  Error CloseConnection();

 private:
  struct Delivery;
  struct Outbound;
  struct Session;

  template <class T>
  static Result<std::string> encode(std::string_view channel, const T& payload) {
    Result<std::string> data = protocol::EncodePayload(payload);
    if (!data.ok()) return Errorf("Fail to dump message: {}", data.error());
    try {
      return protocol::EncodeMessage(channel, *data);
    } catch (const std::exception& e) {
      return Errorf("Fail to dump message: {}", e.what());
    }
  }

  [[nodiscard]] std::shared_ptr<Session> current() const;
  Error queue(std::string envelope, bool confirm, const std::stop_token& stop);
  Error readConn(Session& s);
  Error handleMessage(const std::string& bytes);
  Error sendResponse(Session& s);
  Error writeResponse(Session& s, const Outbound& item);

  const Clock::duration bufferLimit_;
  const Clock::duration taskLinger_;

  mutable std::mutex lock_;  // guards routeMap_
  MessageRoute routeMap_;

  // The armed state of the current connection (conn, requestBuffer, responseBuffer, ctx, abort),
  // replaced whole by Arm so that a sender always sees one consistent connection.
  mutable std::mutex armLock_;
  std::shared_ptr<Session> session_;
};

// The process-wide conversation, created on first use.
Conversation& GetConversation();

// The text the receive log shows for an inbound message: "[channel] " followed by the data, with
// the secrets of "user" records masked and "deviceMetaKey" data left out.
std::string filterOutSensitive(std::string_view channel, const json::Raw& data);

}  // namespace q9::websocket
