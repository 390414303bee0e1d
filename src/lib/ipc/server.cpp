#include "ipc/server.h"

#include <deque>
#include <utility>

#include "ipc/log.h"
#include "platform/detached_thread.h"

namespace q9::ipc {

namespace {
// Pause after a passing accept failure (for instance out of descriptors), so that the accept
// loop never spins.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
// A worker whose client has gone waits this long for the next one before it ends, so that a
// sign-in does not pay for starting a thread; at most this many wait at a time.
constexpr std::chrono::seconds kIdleWorkerLinger{30};
constexpr size_t kMaxIdleWorkers = 8;
}  // namespace

struct Server::State {
  Router routeMap;
  Handshake handshake;
  std::stop_source abort;  // fired once by Close
  WaitGroup wg;
  std::mutex mutex;  // guards the fields below
  bool closing = false;
  std::set<platform::PipeConnection*> live;
  // Accepted clients handed to idle workers; there are never more of them than idle workers.
  std::deque<std::unique_ptr<platform::PipeConnection>> waiting;
  size_t idle = 0;
  std::condition_variable_any handoff;
};

namespace {

void serveConnection(const std::shared_ptr<Server::State>& state, std::unique_ptr<platform::PipeConnection> conn) {
  {
    std::lock_guard guard(state->mutex);
    state->live.insert(conn.get());
    // A client that arrived while Close ran is ended at once, like every other one.
    if (state->closing) conn->Interrupt();
  }
  StringIpc framed = NewStringIpc(*conn, FrameDelimiter);
  ChannelPipe channel(framed);
  Session session;
  for (;;) {
    Result<Frame> frame = channel.Read();
    if (!frame.ok()) {
      LOG_ERROR(log, "channel closed unexpectedly ({})", frame.error());
      break;
    }
    if (!frame->has_value()) {
      LOG_DEBUG(log, "channel closed by client");
      break;
    }
    handleRequest(state->routeMap, state->handshake, session, **frame, channel);
  }
  {
    std::lock_guard guard(state->mutex);
    state->live.erase(conn.get());
  }
  (void)conn->Close();
}

// The next client for a worker whose client has gone, or nothing when the worker should end.
std::unique_ptr<platform::PipeConnection> nextConnection(Server::State& state) {
  std::unique_lock lock(state.mutex);
  if (state.closing || state.idle >= kMaxIdleWorkers) return nullptr;
  ++state.idle;
  (void)detail::WaitUntil(state.handoff, lock, state.abort.get_token(), Clock::now() + kIdleWorkerLinger,
                          [&] { return !state.waiting.empty(); });
  --state.idle;
  if (state.waiting.empty()) return nullptr;
  std::unique_ptr<platform::PipeConnection> conn = std::move(state.waiting.front());
  state.waiting.pop_front();
  return conn;
}

// A worker serves its first client and then, while it is not told to end, the ones handed to it.
void runWorker(const std::shared_ptr<Server::State>& state, std::unique_ptr<platform::PipeConnection> conn) {
  while (conn) {
    serveConnection(state, std::move(conn));
    conn = nextConnection(*state);
  }
  state->wg.Done();
}

// Hands `conn` to an idle worker; false (and `conn` untouched) when none is free.
bool handToIdleWorker(Server::State& state, std::unique_ptr<platform::PipeConnection>& conn) {
  std::lock_guard guard(state.mutex);
  if (state.closing || state.idle <= state.waiting.size()) return false;
  state.waiting.push_back(std::move(conn));
  state.handoff.notify_one();
  return true;
}

}  // namespace

Server::Server(std::unique_ptr<platform::PipeListener> listener, std::shared_ptr<State> state)
    : listener(std::move(listener)), state_(std::move(state)) {}

Server::~Server() { (void)Close(); }

Error Server::Handle() {
  bool busy_logged = false;
  for (;;) {
    // The accept's count passes to a new worker (an idle one holds its own), so that Close never
    // sees zero between an accepted client and its worker.
    state_->wg.Add();
    Result<std::unique_ptr<platform::PipeConnection>> accepted = listener->Accept();
    if (!accepted.ok()) {
      state_->wg.Done();
      if (state_->abort.stop_requested()) {
        LOG_INFO(log, "ipc need to stop, stop handle");
        return accepted.error();
      }
      if (Is(accepted.error(), platform::ErrPipeAcceptBusy)) {
        if (!busy_logged) LOG_ERROR(log, "accept failed ({})", accepted.error());
        busy_logged = true;
        if (!SleepFor(kAcceptRetryPause, state_->abort.get_token())) {
          LOG_INFO(log, "ipc need to stop, stop handle");
          return Error(platform::ErrPipeClosed);
        }
        continue;
      }
      LOG_ERROR(log, "accept failed ({})", accepted.error());
      return accepted.error();
    }
    std::unique_ptr<platform::PipeConnection> conn = std::move(*accepted);
    if (!conn->Peer().trusted) {
      LOG_WARNING(log, "refused pipe client of account {}", conn->Peer().account);
      (void)conn->Close();
      state_->wg.Done();
      continue;
    }

    if (handToIdleWorker(*state_, conn)) {
      state_->wg.Done();  // the idle worker holds its own count
      return {};
    }
    Error started = platform::StartDetachedThread(
        [state = state_, c = std::move(conn)]() mutable { runWorker(state, std::move(c)); });
    if (started) {
      // The connection went with the worker that could not start; wait a moment and go on.
      state_->wg.Done();
      LOG_ERROR(log, "start connection worker failed ({})", started);
      if (!SleepFor(kAcceptRetryPause, state_->abort.get_token())) return Error(platform::ErrPipeClosed);
      continue;
    }
    return {};
  }
}

void Server::Interrupt() {
  std::lock_guard guard(lock);
  if (interrupted) return;
  interrupted = true;
  state_->abort.request_stop();
  close_error = listener->Close();
  if (close_error) LOG_WARNING(log, "ipc close failed {}", close_error);
  std::lock_guard live_guard(state_->mutex);
  state_->closing = true;
  for (platform::PipeConnection* conn : state_->live) conn->Interrupt();
}

Error Server::Close() {
  Interrupt();
  {
    std::lock_guard guard(lock);
    if (closed) return {};
    closed = true;
  }
  state_->wg.Wait();
  std::lock_guard guard(lock);
  return close_error;
}

Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener> listener, Router router,
                                            Handshake handshake) {
  auto state = std::make_shared<Server::State>();
  state->routeMap = std::move(router);
  state->handshake = std::move(handshake);
  return std::unique_ptr<Server>(new Server(std::move(listener), std::move(state)));
}

}  // namespace q9::ipc
