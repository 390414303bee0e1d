/*
 * Drives the server over scripted listeners and pipes, so what accepting yields is set in advance
 * and no real socket is used. A test queues peers or errors, moves the listener into the server,
 * calls Handle by hand and then Close. Both return an Error that is true on failure, hence
 * EXPECT_FALSE for success; the recorded log lines show what happened inside a call.
 */
#include "ipc/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_pipe.h"
#include "ipc/server_test_support.h"

namespace q9::ipc {
namespace {

using namespace std::chrono_literals;
using namespace q9::ipc::testing;

TEST(ServerPeers, RefusedPeerIsClosedUnservedAndTheNextOneIsServed) {
  LogLines logs;
  auto echo = std::make_shared<EchoHandler>();
  auto listener = std::make_unique<fakes::QueuedListener>();
  auto* raw_listener = listener.get();
  // The stranger sends the same valid request as the trusted peer, so serving both would raise the
  // echo count to 2.
  auto stranger = std::make_unique<fakes::ScriptedPipe>(std::vector<std::string>{R"({"action":"echo"})" + D}, platform::PipePeer{"12345", false});
  raw_listener->Push(std::move(stranger));
  raw_listener->Push(std::make_unique<fakes::ScriptedPipe>(std::vector<std::string>{R"({"action":"echo"})" + D},
                                                           platform::PipePeer{"0", true}));
  auto server = NewServerOn(std::move(listener), EchoRouter(echo), NoHandshake());
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE((*server)->Handle());
  ASSERT_TRUE(FinishesWithin(10s, [&] { return (*server)->Close(); }));
  EXPECT_TRUE(logs.Has("refused pipe client of account 12345"));
  EXPECT_EQ(echo->calls.load(), 1) << "only the trusted peer is served";
}

TEST(ServerAccept, PassingFailuresAreRetriedNotReturned) {
  LogLines logs;
  auto echo = std::make_shared<EchoHandler>();
  auto listener = std::make_unique<fakes::QueuedListener>();
  // One Handle call has to absorb all three errors and return on the connection queued behind
  // them. The wrapped ErrPipeAcceptBusy is what sets them apart from the plain error in the next
  // test, which Handle returns.
  for (int i = 0; i < 3; ++i) listener->PushError(Wrap("accept: Too many open files", platform::ErrPipeAcceptBusy));
  listener->Push(std::make_unique<fakes::ScriptedPipe>(std::vector<std::string>{}));
  auto server = NewServerOn(std::move(listener), EchoRouter(echo), NoHandshake());
  ASSERT_TRUE(server.ok());
  EXPECT_FALSE((*server)->Handle()) << "running out of descriptors must not end the accept loop";
  EXPECT_TRUE(logs.Has("accept failed (accept: Too many open files)"));
  EXPECT_FALSE((*server)->Close());
}

TEST(ServerAccept, OtherFailuresAndStopAreReturned) {
  LogLines logs;
  auto listener = std::make_unique<fakes::QueuedListener>();
  listener->PushError(Error::New("accept: bad things"));
  listener->close_error = Error::New("close went wrong");
  auto server = NewServerOn(std::move(listener), Router{}, NoHandshake());
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE((*server)->Handle());
  EXPECT_TRUE(logs.Has("accept failed (accept: bad things)"));

  std::thread closer([&] {
    // Gives the main thread time to enter the second Handle call, so that Close normally arrives
    // while it is running.
    std::this_thread::sleep_for(50ms);
    Error err = (*server)->Close();
    EXPECT_EQ(err.message(), "close went wrong");
    EXPECT_FALSE((*server)->Close()) << "a second Close does nothing";
  });
  EXPECT_TRUE((*server)->Handle());
  closer.join();
  EXPECT_TRUE(logs.Has("ipc need to stop, stop handle"));
  EXPECT_TRUE(logs.Has("ipc close failed close went wrong"));
}

}  // namespace
}  // namespace q9::ipc
