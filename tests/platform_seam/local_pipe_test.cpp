// The local pipe's mechanics, the same on every platform: bytes both ways, the peer's account,
// deadlines, and the interruptions the agent's stop relies on.
#include "platform/local_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/test_pipe.h"

namespace q9::platform {
namespace {

using namespace std::chrono_literals;
using q9::testing::TestPipe;

// Owns both ends of one connection and the listener it came through. Members are destroyed in
// reverse order, so the connections go before the listener.
struct Pair {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeConnection> server;
  std::unique_ptr<PipeConnection> client;
};

// On a failure the remaining pointers stay null, and a non-fatal EXPECT records it. Callers
// therefore assert on server and client before using them.
Pair Connect(const TestPipe& pipe) {
  Pair p;
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  EXPECT_TRUE(listener.ok()) << listener.error().message();
  if (!listener.ok()) return p;
  p.listener = std::move(*listener);
  auto client = DialLocalPipe(pipe.path());
  EXPECT_TRUE(client.ok()) << client.error().message();
  if (!client.ok()) return p;
  p.client = std::move(*client);
  auto server = p.listener->Accept();
  EXPECT_TRUE(server.ok()) << server.error().message();
  if (server.ok()) p.server = std::move(*server);
  return p;
}

// A single Read may return fewer bytes than were written, hence the loop. The result is shorter
// than n after an error, a timeout or the end of the stream, and can be longer, because each Read
// asks for a full buffer. The 10 seconds apply to each Read, not to the whole call.
std::string ReadExactly(PipeConnection& conn, size_t n) {
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    auto got = conn.Read(buffer, sizeof buffer, PipeClock::now() + 10s);
    if (!got.ok() || *got == 0) break;
    out.append(buffer, *got);
  }
  return out;
}

TEST(LocalPipe, BytesFlowBothWaysAndTheClientRunsAsATrustedAccount) {
  TestPipe pipe;
  Pair p = Connect(pipe);
  ASSERT_TRUE(p.server && p.client);
  EXPECT_TRUE(p.server->Peer().trusted) << "a client of the agent's own account";
  EXPECT_FALSE(p.server->Peer().account.empty());
  EXPECT_TRUE(p.client->Peer().trusted) << "the server runs as this account too";

  ASSERT_FALSE(p.client->Write("ping"));
  EXPECT_EQ(ReadExactly(*p.server, 4), "ping");
  // More than the pipe holds at once: the writer waits for the reader, nothing is lost.
  std::string big(300000, '\0');
  // The pattern repeats every 256 bytes, so lost or shifted data shows up in the comparison, which
  // a constant fill would hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The write needs its own thread: it cannot finish until this thread drains the other end.
  auto writer = std::async(std::launch::async, [&] { return p.server->Write(big); });
  EXPECT_EQ(ReadExactly(*p.client, big.size()), big);
  EXPECT_FALSE(writer.get());

  // The client's close is the end of the stream for the server.
  EXPECT_FALSE(p.client->Close());
  char byte = 0;
  // The end of the stream is a successful read of 0 bytes, not an error.
  auto end = p.server->Read(&byte, 1, PipeClock::now() + 10s);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0U);
}

// Here the close comes before the server's first read, so the buffered bytes must outlive the
// writer's end and come before the end of the stream.
TEST(LocalPipe, BytesWrittenBeforeTheWriterClosedAreStillRead) {
  TestPipe pipe;
  Pair p = Connect(pipe);
  ASSERT_TRUE(p.server && p.client);
  ASSERT_FALSE(p.client->Write("last words"));
  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(ReadExactly(*p.server, 10), "last words");
  char byte = 0;
  auto end = p.server->Read(&byte, 1, PipeClock::now() + 10s);
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(*end, 0U);
}

// The deadline is a point in time, not a duration. Missing it gives ErrPipeTimeout, unlike the 0
// bytes that mark the end, and must not use up bytes that arrive later.
TEST(LocalPipe, ReadPastItsDeadlineTimesOutAndTheConnectionStaysUsable) {
  TestPipe pipe;
  Pair p = Connect(pipe);
  ASSERT_TRUE(p.server && p.client);
  char buffer[16];
  auto late = p.server->Read(buffer, sizeof buffer, PipeClock::now() + 50ms);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), ErrPipeTimeout)) << late.error().message();
  ASSERT_FALSE(p.client->Write("after"));
  EXPECT_EQ(ReadExactly(*p.server, 5), "after");
}

TEST(LocalPipe, InterruptEndsABlockedReadAndLaterOnes) {
  TestPipe pipe;
  Pair p = Connect(pipe);
  ASSERT_TRUE(p.server && p.client);
  auto reader = std::async(std::launch::async, [&]() -> Result<size_t> {
    char buffer[16];
    return p.server->Read(buffer, sizeof buffer, kPipeNoDeadline);
  });
  // Gives the reader time to block. If it is slower than that the outcome is the same, since a
  // read begun after Interrupt also returns 0 bytes.
  std::this_thread::sleep_for(100ms);
  p.server->Interrupt();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready) << "Interrupt must end a blocked read";
  auto first = reader.get();
  EXPECT_TRUE(first.ok() && *first == 0U);
  char byte = 0;
  auto again = p.server->Read(&byte, 1, kPipeNoDeadline);
  EXPECT_TRUE(again.ok() && *again == 0U);
  // A true Error is a failure: the write has to be refused.
  EXPECT_TRUE(p.server->Write("x")) << "no writes after an interrupt";
  EXPECT_FALSE(p.server->Close());
}

// Accept runs on another thread while Close is called on this one, so the listener has to support
// both at once. A closed listener answers with ErrPipeClosed, which lets an accept loop tell a
// stop from other failures.
TEST(LocalPipe, CloseEndsABlockedAcceptAndEveryLaterOne) {
  TestPipe pipe;
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto accepter = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*listener)->Close());
  ASSERT_EQ(accepter.wait_for(10s), std::future_status::ready) << "Close must end a blocked accept";
  auto accepted = accepter.get();
  ASSERT_FALSE(accepted.ok());
  EXPECT_TRUE(Is(accepted.error(), ErrPipeClosed)) << accepted.error().message();
  auto later = (*listener)->Accept();
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(Is(later.error(), ErrPipeClosed));
  EXPECT_FALSE((*listener)->Close()) << "a second close does nothing";
}

TEST(LocalPipe, ClientsThatArriveBeforeTheAcceptAreServedInTurn) {
  TestPipe pipe;
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The accept loop runs as the agent's does, one accept after another.
  std::vector<std::unique_ptr<PipeConnection>> served;
  // served is filled by this thread alone and read after join, so it needs no lock.
  std::thread loop([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = (*listener)->Accept();
      if (!c.ok()) return;
      served.push_back(std::move(*c));
    }
  });
  std::vector<std::unique_ptr<PipeConnection>> clients;
  bool dialled = true;
  for (int i = 0; i < 3 && dialled; ++i) {
    auto c = DialLocalPipe(pipe.path());
    // Each client sends its own index, so served[i] must later yield the digit i; a swap in the
    // order of connection would show.
    dialled = c.ok() && !(*c)->Write(std::to_string(i));
    if (dialled) clients.push_back(std::move(*c));
  }
  // After a failed dial fewer than three clients arrive, and the loop would wait in Accept with
  // join waiting on it. Closing the listener ends that Accept.
  if (!dialled) (void)(*listener)->Close();
  loop.join();
  // Asserted only after the join: an ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the whole program.
  ASSERT_TRUE(dialled) << "every client connects, one after another";
  ASSERT_EQ(served.size(), 3U);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadExactly(*served[i], 1), std::to_string(i));
  EXPECT_FALSE((*listener)->Close());
}

}  // namespace
}  // namespace q9::platform
