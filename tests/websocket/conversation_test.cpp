/*
 * Drives a Conversation over a scripted connection and checks what handlers receive, what is
 * written and what is logged. A test arms the conversation with the connection, runs Run on
 * another thread, pushes frames, waits on the recorder or the connection for progress, then ends
 * the conversation and waits for Run to return. Routes may be set before or after arming, but are
 * in place before Run starts. The fixture supplies a connection and a log capture to each test;
 * some tests create further connections. Sends pass through a queue of one envelope, which the
 * tests fill on purpose by holding writes or by not running.
 */
#include "websocket/conversation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scripted_connection.h"
#include "logger/logger.h"
#include "protocol/payloads.h"

namespace q9::json {
// A payload whose encoding fails.
struct Unencodable {};
template <>
struct Codec<Unencodable> {
  // The exception stands for a failure inside encoding. BufferResponse has to turn it into an
  // Error with the prefix "Fail to dump message: " instead of letting it reach the sender.
  static void Encode(Value&, const Unencodable&) { throw std::runtime_error("cannot encode"); }
  static Error Decode(const Value&, Unencodable&) { return {}; }
};
}  // namespace q9::json

namespace q9::websocket {
namespace {

using namespace std::chrono_literals;
using fakes::ScriptedConnection;
using protocol::GetDeviceStatus;

constexpr auto kHang = 20s;  // far beyond any wait of these tests: reaching it means a deadlock

// Every log line written while it lives.
class LogCapture {
 public:
  // The observer keeps a pointer to this object, so the object must stay where it is; its mutex
  // already makes it uncopyable. Lines arrive from the conversation's threads as well as from the
  // test's, hence the lock.
  LogCapture() {
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard guard(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Takes the observer out before the members go, since a line logged later would otherwise be
  // appended to a destroyed vector.
  ~LogCapture() { logger::SetObserver({}); }
  // Returns a copy, so a caller can search the lines without holding the lock while other threads
  // go on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Counts lines, not occurrences: the comparison adds 0 or 1 per line, so a text found twice in
  // one line counts once.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  // The first line holding `text`, or empty.
  std::string Find(std::string_view text) const {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Route handler that keeps the raw text of each message's data. The optional callback lets a test
// decode the data or send from inside the handler.
class Recorder : public MessageHandlerInterface {
 public:
  explicit Recorder(std::function<void(const json::Raw&)> also = {}) : also_(std::move(also)) {}
  void Handle(const json::Raw& data) override {
    // Runs before the message is recorded and outside the lock. So once WaitFor(n) returns, the
    // callback has finished for those n messages, and a callback that blocks in BufferResponse
    // does not hold up Seen.
    if (also_) also_(data);
    std::lock_guard guard(mutex_);
    seen_.push_back(data.text);
    cv_.notify_all();
  }
  std::vector<std::string> Seen() const {
    std::lock_guard guard(mutex_);
    return seen_;
  }
  // n is the total since construction, not the number of new messages: a test that loops passes 1,
  // 2, 3. Returns false after kHang.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHang, [&] { return seen_.size() >= n; });
  }

 private:
  std::function<void(const json::Raw&)> also_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// A future from std::async blocks in its destructor until Run returns. The conversation must
// therefore outlive the future, and something must end the conversation before the future goes out
// of scope.
std::future<void> RunAsync(Conversation& conv) {
  return std::async(std::launch::async, [&conv] { conv.Run(); });
}

// A bounded wait, so that a conversation that does not end shows up as a failed check at this
// point.
bool Ends(std::future<void>& f) { return f.wait_for(kHang) == std::future_status::ready; }

// Log texts that mark the end of the reading, handling and sending tasks. Tests expect each of
// them once per finished conversation, which also shows that no task ended twice.
const char* const kTaskEnds[] = {"readConn thread done", "handle message thread done", "send response thread done"};

// GoogleTest builds a new fixture for each test, so log counts start at zero. A Conversation local
// to the test body is destroyed before these members, while the log capture is still in place.
class ConversationTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  LogCapture logs;
};

TEST_F(ConversationTest, HandlesMessagesInArrivalOrderAndSkipsUnknownChannels) {
  Conversation conv;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  conv.SetRouteMap({{"a", a}, {"b", b}});
  conv.Arm(conn);
  conn->PushText(R"({"channel":"a","data":{"n":1}})");
  conn->PushText(R"({"channel":"nobody","data":{}})");
  conn->PushText(R"({"channel":"b","data":[2]})");
  conn->PushText(R"({"channel":"a","data":{"n":3}})");
  auto run = RunAsync(conv);
  // Waiting for both recorders before closing matters: the close could otherwise end the
  // conversation with messages still unhandled.
  ASSERT_TRUE(a->WaitFor(2));
  ASSERT_TRUE(b->WaitFor(1));
  // The data arrives as the exact JSON text of the envelope's "data" field, not yet decoded, and
  // the message for "b" between the two does not disturb their order.
  EXPECT_EQ(a->Seen(), (std::vector<std::string>{R"({"n":1})", R"({"n":3})"}));
  EXPECT_EQ(b->Seen(), (std::vector<std::string>{"[2]"}));
  // A wait of zero only polls. The message for "nobody" came before the last two, which were
  // handled, so Run has already gone past it.
  EXPECT_FALSE(run.wait_for(0s) == std::future_status::ready) << "an unknown channel must not end the conversation";

  ASSERT_TRUE(conn->Close().ok());
  ASSERT_TRUE(Ends(run));
  std::string unknown = logs.Find("Unknown message 'nobody'");
  EXPECT_NE(unknown.find("level=warning"), std::string::npos) << unknown;
  // Two of the four messages went to "a", so each of its log texts appears twice. They are counted
  // after Run has returned, when no handler can still be about to log.
  EXPECT_EQ(logs.Count("Handle message 'a' start"), 2u);
  EXPECT_EQ(logs.Count("Handle message 'a' done"), 2u);
  for (const char* end : kTaskEnds) EXPECT_EQ(logs.Count(end), 1u) << end;
}

TEST_F(ConversationTest, MissingDataReachesTheHandlerEmptyAndNullDataDecodesToAnEmptyRecord) {
  Conversation conv;
  std::vector<Error> errors;
  std::vector<protocol::DeviceStatusMessage> decoded;
  // The callback runs on a thread of the conversation, and its vectors have no lock of their own.
  // The test reads them only after Run has returned.
  auto handler = std::make_shared<Recorder>([&](const json::Raw& data) {
    protocol::DeviceStatusMessage m{"untouched"};
    m.status.clear();
    errors.push_back(protocol::DecodePayload(data, m));
    decoded.push_back(m);
  });
  conv.SetRouteMap({{"deviceStatus", handler}});
  conv.Arm(conn);
  conn->PushText(R"({"channel":"deviceStatus"})");
  conn->PushText(R"({"channel":"deviceStatus","data":null})");
  auto run = RunAsync(conv);
  ASSERT_TRUE(handler->WaitFor(2));
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
  // The two cases stay distinct for the handler: an absent field gives empty text, while an
  // explicit null gives the four characters "null".
  EXPECT_EQ(handler->Seen(), (std::vector<std::string>{"", "null"}));
  ASSERT_EQ(errors.size(), 2u);
  // An Error converts to true when it holds a failure. Empty text is an error to DecodePayload,
  // while null counts as a record without fields. The same conversion makes ASSERT_FALSE on a send
  // mean that it succeeded.
  EXPECT_TRUE(errors[0]);
  EXPECT_FALSE(errors[1]) << errors[1].message();
  EXPECT_EQ(decoded[1].status, "");
}

// One way to end a conversation. The action runs on the test's thread after Run has been launched,
// possibly before Run has begun reading, so each cause must work at either moment.
struct EndCase {
  const char* name;
  std::function<void(ScriptedConnection&, Conversation&)> act;
  const char* logged;  // warning that names the cause, or null
};

class ConversationEndTest : public ConversationTest, public ::testing::WithParamInterface<EndCase> {};

// Every way a conversation ends makes Run return with all three tasks ended and the connection
// closed, even when the server stays silent afterwards.
TEST_P(ConversationEndTest, RunReturnsAfterAllThreeTasksEnded) {
  Conversation conv;
  auto handler = std::make_shared<Recorder>();
  conv.SetRouteMap({{"a", handler}});
  conv.Arm(conn);
  auto run = RunAsync(conv);
  GetParam().act(*conn, conv);
  ASSERT_TRUE(Ends(run)) << "conversation did not end";
  // Checked after Run returned: the lines must be there by then, which shows that Run waited for
  // its tasks and did not leave them to finish later.
  for (const char* end : kTaskEnds) EXPECT_EQ(logs.Count(end), 1u) << end;
  if (GetParam().logged != nullptr) {
    std::string line = logs.Find(GetParam().logged);
    EXPECT_NE(line.find("level=warning"), std::string::npos) << "missing: " << GetParam().logged;
  }
  EXPECT_TRUE(conn->closed());
  // No case may reach the handler. This matters most for BinaryFrame, whose content is a valid
  // envelope for "a" and has to be refused for its frame type alone.
  EXPECT_TRUE(handler->Seen().empty());
  // After the end, senders are not held up and nothing more is written.
  EXPECT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
  // The send just before this reported success, although its envelope was dropped: an unconfirmed
  // send does not promise delivery.
  EXPECT_TRUE(conn->Written().empty());
}

// The byte counts in the expected warnings are the lengths of the pushed text: "hello" has 5 bytes
// and {"channel":1,"data":{}} has 23. The case name becomes part of the test name, so it may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ways, ConversationEndTest,
    ::testing::Values(
        EndCase{"CloseFromOutside", [](ScriptedConnection& c, Conversation&) { (void)c.Close(); },
                "use of closed network connection"},
        EndCase{"ReadError",
                [](ScriptedConnection& c, Conversation&) { c.PushReadError(Error::New("connection reset")); },
                "connection reset"},
        EndCase{"NotJson", [](ScriptedConnection& c, Conversation&) { c.PushText("hello"); },
                "Fail to load message json: 5 bytes that are not JSON"},
        EndCase{"WrongTypes", [](ScriptedConnection& c, Conversation&) { c.PushText(R"({"channel":1,"data":{}})"); },
                "Fail to load message json: 23 bytes of JSON that are not an envelope"},
        EndCase{
            "BinaryFrame",
            [](ScriptedConnection& c, Conversation&) { c.Push(MessageType::Binary, R"({"channel":"a","data":{}})"); },
            "Fail to get text message"},
        EndCase{"WriteError",
                [](ScriptedConnection& c, Conversation& conv) {
                  // The failure is set before the send. BufferResponse still succeeds because it
                  // only queues the envelope; the write fails later on the sending side, and that
                  // failure is what ends the conversation.
                  c.FailWritesWith(Error::New("broken pipe"));
                  EXPECT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
                },
                "broken pipe"},
        EndCase{"Abort", [](ScriptedConnection&, Conversation& conv) { conv.Abort(); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The connection dropped a message over its size limit: the conversation logs its size and goes
// on, so that nothing reconnects and asks for the same message again.
TEST_F(ConversationTest, AMessageOverTheSizeLimitIsDroppedAndTheConversationGoesOn) {
  Conversation conv;
  auto handler = std::make_shared<Recorder>();
  conv.SetRouteMap({{"a", handler}});
  conv.Arm(conn);
  // Delivered the same way as the ReadError case, which ends the conversation. This error wraps
  // ErrMessageTooLarge, and the conversation has to survive it. The limit in the text is 32 * 1024
  // * 1024 bytes.
  conn->PushReadError(
      Wrap("inbound message of 40000000 bytes is larger than the limit of 33554432 bytes", ErrMessageTooLarge));
  conn->PushText(R"({"channel":"a","data":{"n":2}})");
  auto run = RunAsync(conv);
  // The message pushed after the error arrives, so the reading task went on to read again.
  ASSERT_TRUE(handler->WaitFor(1));
  EXPECT_EQ(handler->Seen(), std::vector<std::string>{R"({"n":2})"});
  std::string line = logs.Find("inbound message of 40000000 bytes");
  EXPECT_NE(line.find("level=warning"), std::string::npos) << line;
  EXPECT_FALSE(conn->closed());
  EXPECT_EQ(logs.Count("readConn thread done"), 0u);
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
}

TEST_F(ConversationTest, SecondSenderWaitsWhileTheQueueIsFull) {
  // The argument limits how long a sender waits for room in the queue. A short limit lets the
  // timeout of the third send be seen quickly.
  Conversation conv(100ms);
  conv.Arm(conn);
  // Held before Run starts, so that the first write cannot slip through and free the queue too
  // early.
  conn->HoldWrites();
  auto run = RunAsync(conv);
  // The first envelope is taken at once and its write blocks.
  ASSERT_FALSE(conv.BufferResponse("first", GetDeviceStatus{}));
  // A started write means that the first envelope has left the queue. Without this wait the second
  // send might find the slot still taken and use up its 100 ms.
  ASSERT_TRUE(conn->WaitForWritesStarted(1));
  // The second fills the one slot; the third finds no room within the limit.
  EXPECT_FALSE(conv.BufferResponse("second", GetDeviceStatus{}));
  Error third = conv.BufferResponse("third", GetDeviceStatus{});
  EXPECT_TRUE(Is(third, ErrWebsocketTimeout)) << third.message();
  EXPECT_EQ(third.message(), "websocket timeout");

  conn->ReleaseWrites();
  // Two finished writes mean that the slot is empty again, so the fourth send has room.
  ASSERT_TRUE(conn->WaitForWritten(2));
  EXPECT_FALSE(conv.BufferResponse("fourth", GetDeviceStatus{}));
  ASSERT_TRUE(conn->WaitForWritten(3));
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
  // "third" is missing: a send that timed out leaves nothing behind to be written later. The
  // others keep the order in which they were queued.
  EXPECT_EQ(conn->Written(),
            (std::vector<std::string>{R"({"channel":"first","data":{}})", R"({"channel":"second","data":{}})",
                                      R"({"channel":"fourth","data":{}})"}));
}

TEST_F(ConversationTest, WaitingSenderProceedsOnceTheQueuedEnvelopeIsTaken) {
  Conversation conv;
  conv.Arm(conn);
  conn->HoldWrites();
  auto run = RunAsync(conv);
  ASSERT_FALSE(conv.BufferResponse("1", GetDeviceStatus{}));
  ASSERT_TRUE(conn->WaitForWritesStarted(1));
  ASSERT_FALSE(conv.BufferResponse("2", GetDeviceStatus{}));
  // Started only after "2" is in the slot, which fixes the order of the writes. Whether this
  // sender blocks before or after the writes are released, its envelope comes last.
  auto third = std::async(std::launch::async, [&] { return conv.BufferResponse("3", GetDeviceStatus{}); });
  conn->ReleaseWrites();
  ASSERT_EQ(third.wait_for(kHang), std::future_status::ready);
  // kHang is longer than the default limit for senders, so a sender that was not woken would
  // return a timeout error, and this line would catch it.
  EXPECT_FALSE(third.get());
  ASSERT_TRUE(conn->WaitForWritten(3));
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
  EXPECT_EQ(conn->Written(), (std::vector<std::string>{R"({"channel":"1","data":{}})", R"({"channel":"2","data":{}})",
                                                       R"({"channel":"3","data":{}})"}));
}

TEST_F(ConversationTest, NeverArmedDropsAtOnce) {
  Conversation conv;
  // Without a connection a plain send drops its envelope and reports success. The confirmed send
  // must report ErrMessageNotWritten, because its success would mean that the envelope was
  // written.
  EXPECT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
  EXPECT_TRUE(Is(conv.BufferResponseConfirmed("deviceStatus", GetDeviceStatus{}), ErrMessageNotWritten));
  EXPECT_FALSE(conv.SendResponse());
  EXPECT_FALSE(conv.CloseConnection());
  EXPECT_EQ(conv.Connection(), nullptr);
  conv.Run();  // returns at once
}

// The handling and sending threads end when the connection is quiet; traffic afterwards starts
// them again, and what was queued before Run is written once it runs.
TEST_F(ConversationTest, TrafficAfterAQuietSpellIsHandledAndWritten) {
  // The second argument is how long an idle handling or sending thread stays. The 50 ms pause in
  // each round is well above these 10 ms, so the next round normally has to start the threads
  // again.
  Conversation conv(kBufferResponseLimit, 10ms);
  auto handler = std::make_shared<Recorder>();
  conv.SetRouteMap({{"a", handler}});
  conv.Arm(conn);
  // Queued before Run, so this envelope is one ahead of the rounds. That is why round 1 waits for
  // 2 written envelopes and round 3 for 4.
  ASSERT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
  auto run = RunAsync(conv);
  for (int round = 1; round <= 3; ++round) {
    conn->PushText(R"({"channel":"a","data":{}})");
    ASSERT_TRUE(handler->WaitFor(round));
    ASSERT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
    ASSERT_TRUE(conn->WaitForWritten(round + 1));
    std::this_thread::sleep_for(50ms);
  }
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
}

TEST_F(ConversationTest, SendResponseWritesQueuedEnvelopesWhileNotRunning) {
  Conversation conv;
  conv.Arm(conn);
  ASSERT_FALSE(conv.BufferResponse("deviceStatus", GetDeviceStatus{}));
  // Writes on the calling thread and empties the one slot. Without it the next BufferResponse
  // would wait for room until its limit and fail.
  ASSERT_FALSE(conv.SendResponse());
  protocol::SystemStatus status{1, 2, 3, false, ""};
  ASSERT_FALSE(conv.BufferResponse("systemStatus", status));
  ASSERT_FALSE(conv.SendResponse());
  EXPECT_EQ(
      conn->Written(),
      (std::vector<std::string>{
          R"({"channel":"deviceStatus","data":{}})",
          R"({"channel":"systemStatus","data":{"uptime":1,"storageTotal":2,"storageUsage":3,"diskEncrypted":false,"primaryIp":""}})"}));
  // Outbound data is logged in full.
  EXPECT_TRUE(logs.Has(R"(>>> [systemStatus] {\"uptime\":1,)"));
  EXPECT_TRUE(logs.Has(">>> [deviceStatus] {}"));
}

TEST_F(ConversationTest, PayloadThatCannotBeEncodedIsNotQueued) {
  Conversation conv;
  conv.Arm(conn);
  Error err = conv.BufferResponse("x", json::Unencodable{});
  EXPECT_EQ(err.message(), "Fail to dump message: cannot encode");
  // The confirmed send has to fail on encoding too. With Run not active nobody would take a queued
  // envelope, so this call would not return if it waited for a write.
  EXPECT_TRUE(conv.BufferResponseConfirmed("x", json::Unencodable{}));
  // The queue is still empty: this one fits at once.
  Conversation quick(1ms);
  // With a limit of 1 ms, an envelope left behind by the failed send would make the next send time
  // out instead of succeed.
  quick.Arm(conn);
  EXPECT_FALSE(quick.BufferResponse("x", json::Unencodable{}).ok());
  EXPECT_FALSE(quick.BufferResponse("y", GetDeviceStatus{}));
}

TEST_F(ConversationTest, ArmingForANewConnectionDropsWhatWasQueuedForTheOld) {
  Conversation conv;
  conv.Arm(conn);
  ASSERT_FALSE(conv.BufferResponse("old", GetDeviceStatus{}));
  auto next = std::make_shared<ScriptedConnection>();
  conv.Arm(next);
  EXPECT_EQ(conv.Connection(), next);
  // Succeeds without waiting only because arming emptied the slot that "old" had filled; nothing
  // is running that could have taken it.
  ASSERT_FALSE(conv.BufferResponse("new", GetDeviceStatus{}));
  ASSERT_FALSE(conv.SendResponse());
  EXPECT_EQ(next->Written(), std::vector<std::string>{R"({"channel":"new","data":{}})"});
  EXPECT_TRUE(conn->Written().empty());
}

TEST_F(ConversationTest, ArmingReleasesSendersWaitingOnTheOldQueue) {
  Conversation conv;  // the full 10-second limit: a timeout here would mean the sender was stuck
  conv.Arm(conn);
  ASSERT_FALSE(conv.BufferResponse("old", GetDeviceStatus{}));
  auto waiting = std::async(std::launch::async, [&] { return conv.BufferResponse("old2", GetDeviceStatus{}); });
  // The pause makes the blocked case likely but the result does not depend on it: a sender that
  // comes after the arming finds the empty queue of the new connection and succeeds as well.
  std::this_thread::sleep_for(100ms);  // let it reach the full queue
  auto next = std::make_shared<ScriptedConnection>();
  conv.Arm(next);
  ASSERT_EQ(waiting.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  conv.Abort();
  EXPECT_FALSE(conv.SendResponse());
  EXPECT_TRUE(conn->Written().empty());
  // The closing quote in the search text matters: it matches the channel "old" but not "old2". The
  // fate of the released sender's envelope is left open here.
  for (const std::string& written : next->Written()) EXPECT_EQ(written.find("\"old\""), std::string::npos);
}

TEST_F(ConversationTest, RouteMapIsKeptAcrossConnectionsUntilReplaced) {
  Conversation conv;
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  conv.SetRouteMap({{"a", first}});
  for (int round = 0; round < 2; ++round) {
    auto c = std::make_shared<ScriptedConnection>();
    conv.Arm(c);
    // Round 0 runs with the map set before any arming, and round 1 replaces it after arming but
    // before Run. Each recorder ends with one message, so the old route no longer receives
    // anything.
    if (round == 1) conv.SetRouteMap({{"a", second}});
    c->PushText(R"({"channel":"a","data":1})");
    auto run = RunAsync(conv);
    ASSERT_TRUE((round == 0 ? first : second)->WaitFor(1));
    (void)c->Close();
    ASSERT_TRUE(Ends(run));
  }
  EXPECT_EQ(first->Seen().size(), 1u);
  EXPECT_EQ(second->Seen().size(), 1u);
}

// ---- Confirmed sends ----

TEST_F(ConversationTest, ConfirmedSendReturnsOnceWritten) {
  Conversation conv;
  conv.Arm(conn);
  auto run = RunAsync(conv);
  std::vector<protocol::ActivityMessage> events{{"info", 1, "alice", "signed in"}};
  ASSERT_FALSE(conv.BufferResponseConfirmed("log", events));
  // Read without waiting, unlike after a plain send, because the confirmed send may return success
  // only after the write.
  EXPECT_EQ(conn->Written().size(), 1u) << "success must mean the envelope was already written";

  conn->FailWritesWith(Error::New("broken pipe"));
  Error failed = conv.BufferResponseConfirmed("log", events);
  // The caller gets the error of the write itself, not ErrMessageNotWritten. The failed write also
  // ends the conversation, which is why no Close follows.
  EXPECT_EQ(failed.message(), "broken pipe");
  ASSERT_TRUE(Ends(run));
}

TEST_F(ConversationTest, ConfirmedSendFailsWhenTheConversationEndsBeforeWriting) {
  Conversation conv;
  conv.Arm(conn);
  conn->HoldWrites();
  auto run = RunAsync(conv);
  ASSERT_FALSE(conv.BufferResponse("blocking", GetDeviceStatus{}));
  // From here the sending side is stuck in the write of "blocking", so the confirmed envelope
  // cannot be written before the close.
  ASSERT_TRUE(conn->WaitForWritesStarted(1));
  auto confirmed =
      std::async(std::launch::async, [&] { return conv.BufferResponseConfirmed("log", GetDeviceStatus{}); });
  (void)conn->Close();
  ASSERT_EQ(confirmed.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(Is(confirmed.get(), ErrMessageNotWritten));
  ASSERT_TRUE(Ends(run));
  EXPECT_TRUE(conn->Written().empty());
}

TEST_F(ConversationTest, ConfirmedSendFailsWhenReArmed) {
  Conversation conv;
  conv.Arm(conn);
  // Armed but not running: the envelope sits in the queue until the next connection is armed.
  auto confirmed =
      std::async(std::launch::async, [&] { return conv.BufferResponseConfirmed("log", GetDeviceStatus{}); });
  // The sender must have queued on the old connection before the next one is armed. If it came
  // later, its envelope would wait in the new queue, and nothing would release it.
  std::this_thread::sleep_for(100ms);
  auto next = std::make_shared<ScriptedConnection>();
  conv.Arm(next);
  if (confirmed.wait_for(kHang) != std::future_status::ready) {
    // The future's destructor waits for the sender, so a sender that is still stuck has to be
    // released before the test returns.
    conv.Abort();
    FAIL() << "confirmed sender not released by arming";
  }
  EXPECT_TRUE(Is(confirmed.get(), ErrMessageNotWritten));
  conv.Abort();
  EXPECT_FALSE(conv.SendResponse());
  EXPECT_TRUE(conn->Written().empty());
  EXPECT_TRUE(next->Written().empty());
}

TEST_F(ConversationTest, AbandonedConfirmedEnvelopeIsNotWrittenAfterwards) {
  Conversation conv;
  conv.Arm(conn);
  std::stop_source caller;
  auto confirmed = std::async(
      std::launch::async, [&] { return conv.BufferResponseConfirmed("log", GetDeviceStatus{}, caller.get_token()); });
  // Not running: nobody takes the envelope until the caller gives up.
  ASSERT_NE(confirmed.wait_for(50ms), std::future_status::ready);
  caller.request_stop();
  ASSERT_EQ(confirmed.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(Is(confirmed.get(), ErrMessageNotWritten));
  // The stop request must also withdraw the envelope. SendResponse would otherwise find it in the
  // queue and write what the caller was told had not been written.
  EXPECT_FALSE(conv.SendResponse());
  EXPECT_TRUE(conn->Written().empty()) << "the sender was told it was not written";
}

// ---- The end of a conversation while senders wait ----

TEST_F(ConversationTest, EndWhileSendersWaitNeverDeadlocks) {
  logger::SetObserver({});  // thousands of lines: keep them out of memory
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Conversation conv;
    auto c = std::make_shared<ScriptedConnection>();
    // A handler that sends, as the user handler does.
    auto handler = std::make_shared<Recorder>(
        [&conv](const json::Raw&) { EXPECT_FALSE(conv.BufferResponse("user", protocol::GetUsers{})); });
    conv.SetRouteMap({{"a", handler}});
    conv.Arm(c);
    // Held writes keep the queue full, so senders and the handler wait on it when the end comes.
    const int mode = round % 5;
    if (mode < 2) c->HoldWrites();
    for (int i = 0; i < 4; ++i) c->PushText(R"({"channel":"a","data":{}})");
    auto run = RunAsync(conv);

    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      // The index is captured by value because the loop changes it while the threads run. Sender 0
      // uses confirmed sends, the other three plain ones.
      senders.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          Error err = (t == 0) ? conv.BufferResponseConfirmed("log", GetDeviceStatus{})
                               : conv.BufferResponse("systemStatus", protocol::SystemStatus{});
          // Plain sends must succeed even when the end comes while they wait. A confirmed send may
          // fail, but only as not written or with the error of a closed connection.
          if (t != 0 && err) ++failures;
          if (t == 0 && err && !Is(err, ErrMessageNotWritten) && err.message() != "use of closed network connection") {
            ++failures;
          }
        }
      });
    }
    if (round % 3 == 0) std::this_thread::yield();
    switch (mode) {
      case 0:
      case 2:
        (void)c->Close();
        break;
      case 1:
      case 3:
        conv.Abort();
        break;
      default:
        c->PushText("not json");
        break;  // after the handlers, which do not wait here
    }
    bool ended = Ends(run);
    // If Run hangs, closing the connection is a last attempt to free the senders. They are joined
    // before the assertion, because leaving the scope with a joinable std::thread terminates the
    // process.
    if (!ended) (void)c->Close();
    for (std::thread& t : senders) t.join();
    ASSERT_TRUE(ended) << "Run did not return";
    EXPECT_EQ(failures.load(), 0);
  }
}

// ---- Receive log ----

TEST(FilterOutSensitiveTest, MasksUserSecretsAndHidesMasterKey) {
  json::Raw user{
      R"({"users":[{"id":"1","username":"alice","hashType":"argon2","hashMeta":"m=65536","srpVerifier":"abcdef",)"
      R"("srpSalt":"0102","totpKey":"","uid":1001,"extra":"dropped"}],"idType":"ID"})"};
  // The log text is built from the decoded record, not from the input: "extra" disappears and
  // absent fields such as "gid" show their defaults. The empty "totpKey" is masked like the
  // others, so the log does not tell whether it was set.
  EXPECT_EQ(filterOutSensitive("user", user),
            R"([user] {"notFound":[],"forbidden":[],"users":[{"id":"1","username":"alice","displayName":"",)"
            R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******","userStatus":"",)"
            R"("uid":1001,"gid":0,"totpKey":"******","privilege":"","version":0}],"idType":"ID"})");
  // "users" is an object where a list belongs, so the data does not decode and only the channel is
  // logged, without the unreadable text.
  EXPECT_EQ(filterOutSensitive("user", json::Raw{R"({"users":{}})"}), "[user] ");
  EXPECT_EQ(filterOutSensitive("user", json::Raw{}), "[user] ");
  EXPECT_EQ(filterOutSensitive("deviceMetaKey", json::Raw{R"({"key":"c2VjcmV0"})"}), "[deviceMetaKey] ");
  EXPECT_EQ(filterOutSensitive("deviceStatus", json::Raw{R"({"status":"approved"})"}),
            R"([deviceStatus] {"status":"approved"})");
}

TEST_F(ConversationTest, ReceivedSecretsNeverReachTheLog) {
  Conversation conv;
  auto user = std::make_shared<Recorder>();
  auto key = std::make_shared<Recorder>();
  conv.SetRouteMap({{"user", user}, {"deviceMetaKey", key}});
  conv.Arm(conn);
  // "USERS" and "SrpSalt" differ in case from the usual field names. Decoding accepts them, as the
  // logged user name shows, so masking must cover them as well.
  conn->PushText(R"({"channel":"user","data":{"USERS":[{"username":"alice","srpVerifier":"V3R1F13R",)"
                 R"("SrpSalt":"5A17","totpKey":"T0TPK3Y","hashMeta":"H4SHM3TA","hashType":"H4SHTYP3"}]}})");
  conn->PushText(R"({"channel":"deviceMetaKey","data":{"key":"M4ST3RK3Y"}})");
  auto run = RunAsync(conv);
  ASSERT_TRUE(user->WaitFor(1));
  ASSERT_TRUE(key->WaitFor(1));
  (void)conn->Close();
  ASSERT_TRUE(Ends(run));
  for (const std::string& line : logs.Lines()) {
    for (const char* secret : {"V3R1F13R", "5A17", "T0TPK3Y", "H4SHM3TA", "H4SHTYP3", "M4ST3RK3Y"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // The logger escapes quotes inside a message, so the JSON is searched for with backslashes.
  // These checks also show that the channels were logged at all; without them the search for
  // secrets could pass on an empty log.
  EXPECT_TRUE(logs.Has(R"(<<< [user] {\"notFound\":[],)"));
  EXPECT_TRUE(logs.Has(R"(\"username\":\"alice\")"));
  EXPECT_TRUE(logs.Has(R"(msg=\"<<< [deviceMetaKey] \")") || logs.Has(R"(msg="<<< [deviceMetaKey] ")"));
  // The handler still receives the data as sent.
  EXPECT_NE(key->Seen()[0].find("M4ST3RK3Y"), std::string::npos);
}

// A message that does not decode ends the conversation with a warning that gives its length,
// never its text: the decoder's own error quotes the text up to where it failed.
TEST_F(ConversationTest, AMessageThatDoesNotDecodeIsLoggedByItsLengthAlone) {
  const std::string cases[] = {
      // A line break inside a string: the parser quotes the string read so far.
      "{\"channel\":\"deviceMetaKey\",\"data\":{\"key\":\"M4ST3RK3Y\n\"}}",
      // A number where the channel's name belongs: the decoder names the number.
      R"({"channel":31415926535,"data":{"key":"M4ST3RK3Y"}})",
  };
  // Nothing closes the connection here: the undecodable message alone must make Run return.
  for (const std::string& text : cases) {
    auto c = std::make_shared<ScriptedConnection>();
    Conversation conv;
    conv.Arm(c);
    c->PushText(text);
    auto run = RunAsync(conv);
    ASSERT_TRUE(Ends(run));
    // The log capture spans both cases, but the lengths differ (55 and 50 bytes), so the line of
    // the first case cannot satisfy the check of the second.
    EXPECT_TRUE(logs.Has("Fail to load message json: " + std::to_string(text.size()) + " bytes")) << text;
    for (const std::string& logged : logs.Lines()) {
      for (const char* secret : {"M4ST3RK3Y", "31415926535", "deviceMetaKey"}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
      }
    }
  }
}

TEST(GetConversationTest, IsOneProcessWideInstance) { EXPECT_EQ(&GetConversation(), &GetConversation()); }

}  // namespace
}  // namespace q9::websocket
