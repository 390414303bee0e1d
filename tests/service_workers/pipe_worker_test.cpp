// The pipe worker keeps trying to make its server, backing off, until the stop: a pipe still
// held by an earlier agent process must not leave the agent without one for its whole life.
#include "service/pipe_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_pipe.h"
#include "fakes/log_capture.h"

namespace q9::service {
namespace {

using namespace std::chrono_literals;

// These tests need a server that can be handled and interrupted, not one that serves requests, so
// the router is empty and the callback for the secret answers with an error.
Result<std::unique_ptr<ipc::Server>> ServerOnQueuedListener() {
  return ipc::NewServerOn(std::make_unique<fakes::QueuedListener>(), ipc::Router{},
                          [](std::string_view, ipc::IChannel&) -> Result<SecretString> { return Error::New("no"); });
}

// Counts matching lines, not matches: a line that holds `part` twice adds one.
size_t CountLines(const fakes::LogCapture& logs, std::string_view part) {
  size_t n = 0;
  for (const std::string& line : logs.Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

TEST(PipeWorker, APipeStillHeldIsTriedAgainWithBackOffUntilItIsFree) {
  fakes::LogCapture logs;
  // Six failures take the delay through 1, 3, 7 and 10 s and then repeat the 10 s step twice,
  // which shows both that the delay stops growing and that a repeated step logs nothing new.
  constexpr int kHeldAttempts = 6;
  int attempts = 0;
  std::vector<std::chrono::seconds> waits;
  std::latch created(1);
  PipeWorkerHooks hooks{
      .create = [&]() -> Result<std::unique_ptr<ipc::Server>> {
        if (++attempts <= kHeldAttempts) return Error::New("All pipe instances are busy.");
        created.count_down();
        return ServerOnQueuedListener();
      },
      .sleep = [&](std::chrono::seconds d, const std::stop_token&) {
        // Runs on the worker's thread without a lock, so `waits` and `attempts` may be read only
        // after the join. Returning true tells the worker that the wait was not cut short.
        waits.push_back(d);
        return true;
      },
  };
  std::jthread worker([&](const std::stop_token& stop) { runPipeWorker(stop, hooks); });
  // The stop must not come before the seventh attempt, or the counts below would depend on timing.
  created.wait();
  worker.request_stop();
  worker.join();

  EXPECT_EQ(attempts, kHeldAttempts + 1);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 3s, 7s, 10s, 10s, 10s}));
  // One line per step of the back-off, not one per attempt.
  EXPECT_EQ(CountLines(logs, "create ipc server failed: All pipe instances are busy."), 4U);
  EXPECT_TRUE(logs.Has({"ipc server created after 6 failed attempts"}));
}

TEST(PipeWorker, TheStopEndsTheBackOff) {
  int attempts = 0;
  std::stop_source source;
  PipeWorkerHooks hooks{
      .create = [&]() -> Result<std::unique_ptr<ipc::Server>> {
        ++attempts;
        return Error::New("All pipe instances are busy.");
      },
      .sleep = [&](std::chrono::seconds, const std::stop_token& stop) {
        // The first wait returns true and leads to attempt 2; the second requests the stop and
        // returns false, which must end the loop before a third attempt.
        if (attempts == 2) source.request_stop();
        return !stop.stop_requested();
      },
  };
  runPipeWorker(source.get_token(), hooks);
  EXPECT_EQ(attempts, 2);
}

TEST(PipeWorker, AServerFailingBeforeItsFirstClientIsMadeAgainAfterABackOff) {
  int attempts = 0;
  std::vector<std::chrono::seconds> waits;
  std::latch third(1);
  PipeWorkerHooks hooks{
      .create = [&]() -> Result<std::unique_ptr<ipc::Server>> {
        Result<std::unique_ptr<ipc::Server>> server = ServerOnQueuedListener();
        if (++attempts == 3) {
          third.count_down();
        } else {
          (*server)->Interrupt();  // its listener is closed: Handle fails at once
        }
        return server;
      },
      .sleep = [&](std::chrono::seconds d, const std::stop_token&) {
        waits.push_back(d);
        return true;
      },
  };
  std::jthread worker([&](const std::stop_token& stop) { runPipeWorker(stop, hooks); });
  third.wait();
  worker.request_stop();
  worker.join();
  // Making a server does not by itself clear the back-off: two servers that fail before a client
  // came give 1 s and then 3 s. The third is left working, so no further wait follows.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 3s}));
}

}  // namespace
}  // namespace q9::service
