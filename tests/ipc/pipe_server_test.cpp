// The server over the platform's real pipe: framing across writes, a client that leaves early,
// stops that end idle clients, many clients at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/server.h"
#include "ipc/server_test_support.h"
#include "support/test_pipe.h"

namespace q9::ipc {
namespace {

using namespace std::chrono_literals;
using namespace q9::ipc::testing;

// A real pipe of the platform (a Unix socket, a Windows named pipe) of the test's own.
class PipeServerTest : public ::testing::Test {
 protected:
  // Starts a server and an accept loop like the pipe worker's.
  void Start(Router router) {
    auto listener = platform::ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto server = NewServerOn(std::move(*listener), std::move(router), NoHandshake());
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    loop_ = std::thread([this] {
      while (!server_->Handle()) {
      }
    });
  }
  void Stop() {
    if (!server_) return;
    EXPECT_TRUE(FinishesWithin(10s, [&] { return server_->Close(); })) << "Close must not hang";
    loop_.join();
    server_.reset();
  }

  static std::string Exchange(platform::PipeConnection& conn, std::string_view request) {
    EXPECT_FALSE(conn.Write(std::string(request) + std::string(FrameDelimiter)));
    StringIpc ipc(conn, FrameDelimiter);
    auto frame = ipc.Read(Clock::now() + 10s);
    if (!frame.ok() || !frame->has_value()) return "<no answer>";
    return **frame;
  }

  q9::testing::TestPipe pipe_;
  std::unique_ptr<Server> server_;
  std::thread loop_;
};

TEST_F(PipeServerTest, RequestsInOneWriteAreAnsweredInOrder) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto client = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Write(R"({"action":"echo","data":1})" + D + R"({"action":"echo","data":2})" + D));
  StringIpc ipc(**client, FrameDelimiter);
  auto one = ipc.Read(Clock::now() + 10s);
  auto two = ipc.Read(Clock::now() + 10s);
  ASSERT_TRUE(one.ok() && two.ok() && one->has_value() && two->has_value());
  EXPECT_EQ(**one, R"({"success":true,"data":{"echo":"1"}})");
  EXPECT_EQ(**two, R"({"success":true,"data":{"echo":"2"}})");
  Stop();
}

TEST_F(PipeServerTest, UnterminatedLastFrameIsHandledWhenTheClientCloses) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto client = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Write(R"({"action":"echo","data":3})"));
  // The client goes away without ending its frame.
  EXPECT_FALSE((*client)->Close());
  for (int i = 0; i < 100 && echo->calls.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo->calls.load(), 1);
  Stop();
}

TEST_F(PipeServerTest, OverlongFrameEndsTheConnectionOnly) {
  LogLines logs;
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto bad = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(bad.ok());
  (void)(*bad)->Write(std::string(kMaxFrameSize - D.size() + 1, 'x') + D);
  char byte = 0;
  auto end = (*bad)->Read(&byte, 1, Clock::now() + 10s);
  // The agent closes the connection: the end of the stream, or a reset since bytes were unread.
  if (end.ok()) {
    EXPECT_EQ(*end, 0U);
  } else {
    EXPECT_FALSE(Is(end.error(), platform::ErrPipeTimeout));
  }
  EXPECT_TRUE(logs.Has("channel closed unexpectedly (frame is too long"));

  auto good = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(Exchange(**good, R"({"action":"echo","data":4})"), R"({"success":true,"data":{"echo":"4"}})");
  Stop();
}

TEST_F(PipeServerTest, CloseEndsIdleAndVanishedClients) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  std::vector<std::unique_ptr<platform::PipeConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    auto c = platform::DialLocalPipe(pipe_.path());
    ASSERT_TRUE(c.ok());
    idle.push_back(std::move(*c));
  }
  ASSERT_FALSE(idle[0]->Write("{\"action\":\"ec"));  // half a request, then silence
  auto answered = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(Exchange(**answered, R"({"action":"echo"})"), R"({"success":true,"data":{"echo":""}})");
  Stop();
}

// A handler that holds its worker until released.
class GateHandler final : public IHandler {
 public:
  Response Handle(std::string_view) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    Response r;
    r.SetData(true, json::Value::object());
    return r;
  }
  void AfterHandle(const Response&) override {}
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// The stop's first step must not wait for a client being served (it runs in the stopping task);
// Close then waits for that worker.
TEST_F(PipeServerTest, InterruptEndsAcceptingWithoutWaitingAndCloseWaitsForTheWorker) {
  auto gate = std::make_shared<GateHandler>();
  Router router;
  router["hold"] = Config{false, gate};
  Start(std::move(router));
  auto client = platform::DialLocalPipe(pipe_.path());
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Write(R"({"action":"hold"})" + D));
  ASSERT_TRUE(gate->WaitEntered());

  EXPECT_TRUE(FinishesWithin(5s, [&] { server_->Interrupt(); }));
  loop_.join();  // Handle has returned for good
  auto closing = std::async(std::launch::async, [&] { return server_->Close(); });
  EXPECT_EQ(closing.wait_for(300ms), std::future_status::timeout) << "Close returned before the worker ended";
  gate->Open();
  EXPECT_EQ(closing.wait_for(10s), std::future_status::ready);
  server_.reset();
}

// Workers whose clients have gone take the next ones; Close ends them without their linger.
TEST_F(PipeServerTest, ClientsOneAfterAnotherAreServedByFreedWorkers) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<platform::PipeConnection>> clients;
    for (int i = 0; i < 12; ++i) {  // more than stay waiting, so some workers end and some are new
      auto c = platform::DialLocalPipe(pipe_.path());
      ASSERT_TRUE(c.ok());
      std::string n = std::to_string(round * 100 + i);
      EXPECT_EQ(Exchange(**c, R"({"action":"echo","data":)" + n + "}"),
                R"({"success":true,"data":{"echo":")" + n + R"("}})");
      clients.push_back(std::move(*c));
    }
    clients.clear();  // every worker is free again
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(echo->calls.load(), 36);
  Stop();
}

TEST_F(PipeServerTest, HundredsOfClientsAtOnce) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<platform::PipeConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = platform::DialLocalPipe(pipe_.path());
    ASSERT_TRUE(c.ok()) << c.error().message();
    clients.push_back(std::move(*c));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_FALSE(clients[i]->Write(R"({"action":"echo","data":)" + std::to_string(i) + "}" + D));
  }
  for (int i = 0; i < kClients; ++i) {
    StringIpc ipc(*clients[i], FrameDelimiter);
    auto frame = ipc.Read(Clock::now() + 20s);
    ASSERT_TRUE(frame.ok() && frame->has_value()) << i;
    EXPECT_EQ(**frame, R"({"success":true,"data":{"echo":")" + std::to_string(i) + "\"}}");
  }
  Stop();
}

}  // namespace
}  // namespace q9::ipc
