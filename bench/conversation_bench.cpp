// Messages per second through a running conversation over an in-memory connection: inbound
// envelopes dispatched to a handler, and outbound envelopes queued and written. Argument 1 logs
// every message as the agent does (into a log file), argument 0 measures the engine alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fakes/scripted_connection.h"
#include "logger/logger.h"
#include "protocol/payloads.h"
#include "support/temp_data_folder.h"
#include "websocket/conversation.h"
#include "websocket/log.h"

namespace {

using namespace q9;

// Drives a Conversation whose Run loop has a thread of its own, while the benchmark thread feeds
// it and waits for results. Inbound text goes from a scripted connection through the route map to
// a counting handler; outbound messages end in a connection that counts and discards them. Each
// benchmark arms the conversation before starting Run, then closes the connection and joins the
// thread before its locals go away. The log folder is shared and lasts until the program exits.
testing::TempDataFolder& Folder() {
  static testing::TempDataFolder folder;
  return folder;
}

// The level stays set on the shared websocket logger, so each benchmark calls this first rather
// than inherit the previous run's setting.
void ConfigureLogging(bool enabled) {
  logger::ResetLogPathAndLogLevel(Folder().path("log/service.log").string(), "");
  websocket::log.set_level(enabled ? static_cast<int>(logger::Level::Info) : static_cast<int>(logger::Level::Warning));
}

class CountingHandler : public websocket::MessageHandlerInterface {
 public:
  // Decoding is part of the measured cost and happens outside the lock. The message counts whether
  // or not it decodes.
  void Handle(const json::Raw& data) override {
    Result<protocol::DeviceStatusMessage> m = protocol::DecodePayload<protocol::DeviceStatusMessage>(data);
    benchmark::DoNotOptimize(m);
    std::lock_guard guard(mutex_);
    ++count_;
    if (count_ >= target_) cv_.notify_all();
  }
  // Target and count change under one mutex, so messages handled before this call are seen by the
  // first check and no wakeup is lost.
  void WaitFor(int64_t n) {
    std::unique_lock lock(mutex_);
    target_ = n;
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  int64_t target_ = 0;
};

// Writes go nowhere; reads block until Close.
class SinkConnection : public websocket::ConnectionInterface {
 public:
  Error Close() override {
    std::lock_guard guard(mutex_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Result<websocket::ReceivedMessage> ReadMessage() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_; });
    return Error::New("use of closed network connection");
  }
  Error WriteMessage(websocket::MessageType, const std::string& bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    std::lock_guard guard(mutex_);
    ++written_;
    // The blocked reader and WaitForWritten share this condition variable; waking just one could
    // pick the reader, which would go back to sleep and leave the waiter stuck.
    cv_.notify_all();
    return {};
  }
  void WaitForWritten(int64_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return written_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  int64_t written_ = 0;
};

void BM_InboundDispatch(benchmark::State& state) {
  ConfigureLogging(state.range(0) != 0);
  // Waiting once per 1000 messages spreads the cost of the thread handover over the batch.
  constexpr int kBatch = 1000;
  const std::string envelope = R"({"channel":"deviceStatus","data":{"status":"approved"}})";
  auto conn = std::make_shared<fakes::ScriptedConnection>();
  auto handler = std::make_shared<CountingHandler>();
  websocket::Conversation conv;
  conv.SetRouteMap({{"deviceStatus", handler}});
  conv.Arm(conn);
  std::thread run([&] { conv.Run(); });
  int64_t handled = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) conn->PushText(envelope);
    handled += kBatch;
    // The handler's count is not reset between passes, so the target is the running total: 1000,
    // then 2000, and so on.
    handler->WaitFor(handled);
  }
  (void)conn->Close();
  run.join();
  state.SetItemsProcessed(handled);
}
// Dispatch happens on the Run thread, which the benchmark thread's CPU time would leave out, so
// wall time is used.
BENCHMARK(BM_InboundDispatch)->Arg(0)->Arg(1)->UseRealTime();

void BM_OutboundQueue(benchmark::State& state) {
  ConfigureLogging(state.range(0) != 0);
  auto conn = std::make_shared<SinkConnection>();
  websocket::Conversation conv;
  conv.Arm(conn);
  std::thread run([&] { conv.Run(); });
  const protocol::SystemStatus status{1700000000, 512110190592, 201326592000, true, "10.0.0.2"};
  int64_t sent = 0;
  for (auto _ : state) {
    if (Error err = conv.BufferResponse(protocol::kChannelSystemStatus, status)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    ++sent;
  }
  // Runs after the timed loop, so the drain is not in the measured time; it lets the queued
  // messages reach the connection before Close.
  conn->WaitForWritten(sent);
  (void)conn->Close();
  run.join();
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_OutboundQueue)->Arg(0)->Arg(1)->UseRealTime();

// One confirmed send at a time: the round trip from the sender through the sending task.
void BM_ConfirmedSend(benchmark::State& state) {
  ConfigureLogging(false);
  auto conn = std::make_shared<SinkConnection>();
  websocket::Conversation conv;
  conv.Arm(conn);
  std::thread run([&] { conv.Run(); });
  const protocol::GetDeviceStatus request;
  for (auto _ : state) {
    if (Error err = conv.BufferResponseConfirmed(protocol::kChannelDeviceStatus, request)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  (void)conn->Close();
  run.join();
  // Here one iteration is one message, unlike the inbound benchmark with its 1000 per iteration.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConfirmedSend)->UseRealTime();

}  // namespace
