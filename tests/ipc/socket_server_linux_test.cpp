// The server over the Linux binding of the pipe: a Unix socket, its mode and the peer's user id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ipc/server.h"
#include "ipc/server_test_support.h"
#include "platform/linux/pipe_peer.h"

namespace q9::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace q9::ipc::testing;

// Trust depends on the effective user id of the running process, so the untrusted id is picked to
// differ from it: a run as user 1000 checks 1001, and a run as root checks 1000. The account is
// the id written in decimal.
TEST(SocketPeers, RootAndTheAgentsOwnAccountAreTrustedAndNoOneElse) {
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  EXPECT_TRUE(platform::PeerOfUserId(0).trusted);
  EXPECT_TRUE(platform::PeerOfUserId(self).trusted);
  EXPECT_FALSE(platform::PeerOfUserId(self == 1000 ? 1001 : 1000).trusted);
  EXPECT_FALSE(platform::PeerOfUserId(UINT32_MAX).trusted) << "an unknown peer";
  EXPECT_EQ(platform::PeerOfUserId(12345).account, "12345");
}

// Real sockets in a temporary folder.
class SocketServerTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, emptied of leftovers first and created before a listener needs
  // it. Q9_PIPE_PATH overrides the path derived from a pipe name, which is why tests can pass
  // names such as "x" and still meet at path_.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("q9_ipc_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "agent.sock").string();
    setenv("Q9_PIPE_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("Q9_PIPE_PATH");
    fs::remove_all(dir_);
  }

  // Starts a server and an accept loop like the pipe worker's.
  void Start(Router router) {
    auto listener = platform::ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto server = NewServerOn(std::move(*listener), std::move(router), NoHandshake());
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    // The thread starts only after server_ is set, since it reads that member. It calls Handle
    // until an error comes back, and Close is what causes that error in a normal run.
    loop_ = std::thread([this] {
      while (!server_->Handle()) {
      }
    });
  }
  // The order matters: Close makes Handle return an error, that ends the loop, and only after the
  // join may server_ be reset, because the loop thread still uses it. Call this before a test that
  // used Start ends, as destroying a joinable std::thread terminates the process. Without a server
  // it does nothing.
  void Stop() {
    if (!server_) return;
    EXPECT_TRUE(FinishesWithin(10s, [&] { return server_->Close(); })) << "Close must not hang";
    loop_.join();
    server_.reset();
  }

  // Sends one request with its delimiter and waits up to 10 s for one frame. A read error and an
  // ended stream both become "<no answer>", so the caller's comparison fails with readable text
  // instead of dereferencing an empty result.
  static std::string Exchange(platform::PipeConnection& conn, std::string_view request) {
    EXPECT_FALSE(conn.Write(std::string(request) + std::string(FrameDelimiter)));
    StringIpc ipc(conn, FrameDelimiter);
    auto frame = ipc.Read(Clock::now() + 10s);
    if (!frame.ok() || !frame->has_value()) return "<no answer>";
    return **frame;
  }

  fs::path dir_;
  std::string path_;
  // Set from Start until Stop and null otherwise, which is how Stop knows whether there is
  // anything to end.
  std::unique_ptr<Server> server_;
  std::thread loop_;
};

TEST_F(SocketServerTest, SocketIsOwnerOnlyAndReportsThePeer) {
  auto listener = platform::ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(platform::LocalPipePath("ignored"), path_);
  auto perms = fs::status(path_).permissions();
  // Masking with perms::all leaves the permission and special bits, which must equal mode 0600.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Dialing before Accept works on a single thread because a listening Unix socket queues the
  // connection. Both ends belong to this process, so the reported peer is the test's own user and
  // therefore trusted.
  auto client = platform::DialLocalPipe(path_);
  ASSERT_TRUE(client.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)->Peer().account, std::to_string(::geteuid()));
  EXPECT_TRUE((*accepted)->Peer().trusted);
  EXPECT_FALSE((*listener)->Close());
  EXPECT_FALSE(fs::exists(path_)) << "closing removes the socket file";
}

TEST_F(SocketServerTest, DefaultPathFollowsThePipeName) {
  // With the override gone the path comes from the last part of the pipe name. A space turns into
  // "_", and ".." falls back to "pipe", so a name cannot lead out of /run. Nothing is bound here;
  // only the path is computed.
  unsetenv("Q9_PIPE_PATH");
  EXPECT_EQ(platform::LocalPipePath(R"(\\.\pipe\velsq9ia-service)"), "/run/velsq9ia-service.sock");
  EXPECT_EQ(platform::LocalPipePath(R"(\\.\pipe\..)"), "/run/pipe.sock");
  EXPECT_EQ(platform::LocalPipePath(R"(\\.\pipe\a b)"), "/run/a_b.sock");
}

TEST_F(SocketServerTest, StaleSocketIsReplacedButALiveOneIsNot) {
  {
    auto first = platform::ListenLocalPipe("x");
    ASSERT_TRUE(first.ok());
    auto second = platform::ListenLocalPipe("x");
    EXPECT_FALSE(second.ok()) << "a live agent's socket must not be stolen";
  }
  // The first listener is gone; a leftover regular file is never removed.
  std::FILE* f = std::fopen(path_.c_str(), "w");
  // Opening a Unix socket file with fopen fails, so a non-null result also shows that destroying
  // the first listener removed its socket.
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(platform::ListenLocalPipe("x").ok());
}

TEST_F(SocketServerTest, RequestsInOneWriteAreAnsweredInOrder) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto client = platform::DialLocalPipe(path_);
  ASSERT_TRUE(client.ok());
  // The number 1 comes back as the string "1" because the handler echoes the raw JSON text of
  // "data".
  ASSERT_FALSE((*client)->Write(R"({"action":"echo","data":1})" + D + R"({"action":"echo","data":2})" + D));
  // Both reads share one StringIpc, since a single receive could bring in bytes of both answers.
  StringIpc ipc(**client, FrameDelimiter);
  auto one = ipc.Read(Clock::now() + 10s);
  auto two = ipc.Read(Clock::now() + 10s);
  ASSERT_TRUE(one.ok() && two.ok() && one->has_value() && two->has_value());
  EXPECT_EQ(**one, R"({"success":true,"data":{"echo":"1"}})");
  EXPECT_EQ(**two, R"({"success":true,"data":{"echo":"2"}})");
  Stop();
}

TEST_F(SocketServerTest, UnterminatedLastFrameIsHandledWhenTheClientCloses) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto client = platform::DialLocalPipe(path_);
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Write(R"({"action":"echo","data":3})"));
  // Half-close: our writing end ends, the answer can still come back.
  (*client)->Interrupt();
  // The request is handled on a server thread, so the count is polled for up to 100 × 20 ms = 2 s,
  // ending early once it rises.
  for (int i = 0; i < 100 && echo->calls.load() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(echo->calls.load(), 1);
  Stop();
}

// The frame has kMaxFrameSize - D.size() + 1 filler bytes plus the delimiter, so it is
// kMaxFrameSize + 1 long, one byte over the limit. The result of the write is dropped because the
// server may close the connection while it is still going on.
TEST_F(SocketServerTest, OverlongFrameEndsTheConnectionOnly) {
  LogLines logs;
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  auto bad = platform::DialLocalPipe(path_);
  ASSERT_TRUE(bad.ok());
  (void)(*bad)->Write(std::string(kMaxFrameSize - D.size() + 1, 'x') + D);
  char byte = 0;
  // This read also serves as the wait for the server's reaction. A timeout is the one error not
  // accepted, as it would mean the connection was left open. The log check below relies on the
  // line being written before the close is seen here.
  auto end = (*bad)->Read(&byte, 1, Clock::now() + 10s);
  // The agent closes the connection: the end of the stream, or a reset since bytes were unread.
  if (end.ok()) {
    EXPECT_EQ(*end, 0U);
  } else {
    EXPECT_FALSE(Is(end.error(), platform::ErrPipeTimeout));
  }
  EXPECT_TRUE(logs.Has("channel closed unexpectedly (frame is too long"));

  // A second client on the same server shows that the accept loop outlived the bad connection.
  auto good = platform::DialLocalPipe(path_);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(Exchange(**good, R"({"action":"echo","data":4})"), R"({"success":true,"data":{"echo":"4"}})");
  Stop();
}

TEST_F(SocketServerTest, CloseEndsIdleAndVanishedClients) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  // Holds the connections open past Stop, so Close has to end workers that are still waiting for
  // input, including the one with half a request.
  std::vector<std::unique_ptr<platform::PipeConnection>> idle;
  for (int i = 0; i < 5; ++i) {
    auto c = platform::DialLocalPipe(path_);
    ASSERT_TRUE(c.ok());
    idle.push_back(std::move(*c));
  }
  ASSERT_FALSE(idle[0]->Write("{\"action\":\"ec"));  // half a request, then silence
  auto answered = platform::DialLocalPipe(path_);
  ASSERT_TRUE(answered.ok());
  // The idle clients must not hold up this one. A request without "data" reaches the handler as
  // empty text.
  EXPECT_EQ(Exchange(**answered, R"({"action":"echo"})"), R"({"success":true,"data":{"echo":""}})");
  Stop();
}

// Workers whose clients have gone take the next ones; Close ends them without their linger.
TEST_F(SocketServerTest, ClientsOneAfterAnotherAreServedByFreedWorkers) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<platform::PipeConnection>> clients;
    for (int i = 0; i < 12; ++i) {  // more than stay waiting, so some workers end and some are new
      auto c = platform::DialLocalPipe(path_);
      ASSERT_TRUE(c.ok());
      // Numbers differ over the whole test, for example 211 for round 2 and client 11, so an
      // answer meant for another request cannot match.
      std::string n = std::to_string(round * 100 + i);
      EXPECT_EQ(Exchange(**c, R"({"action":"echo","data":)" + n + "}"),
                R"({"success":true,"data":{"echo":")" + n + R"("}})");
      // Keeping the client connected makes all 12 connections of a round exist together, each
      // holding on to its worker.
      clients.push_back(std::move(*c));
    }
    clients.clear();  // every worker is free again
    // Lets the workers notice the closed connections before the next round dials.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(echo->calls.load(), 36);
  Stop();
}

// Dialing, writing and reading are separate loops, so all 200 connections are open before the
// first request and all requests are sent before the first answer is read. Both ends live in this
// process, which takes at least 400 descriptors. The index in each answer shows that replies are
// not mixed up between clients.
TEST_F(SocketServerTest, HundredsOfClientsAtOnce) {
  auto echo = std::make_shared<EchoHandler>();
  Start(EchoRouter(echo));
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<platform::PipeConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = platform::DialLocalPipe(path_);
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
