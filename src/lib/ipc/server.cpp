#include "ipc/server.h"

#include <thread>
#include <utility>

#include "ipc/log.h"

namespace q9::ipc {

namespace {
// Pause after a passing accept failure (for instance out of descriptors), so that the accept
// loop never spins.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
}  // namespace

struct Server::State {
  Router routeMap;
  Handshake handshake;
  std::stop_source abort;  // fired once by Close
  WaitGroup wg;
  std::mutex mutex;  // guards the two fields below
  bool closing = false;
  std::set<platform::PipeConnection*> live;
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
  bool authenticated = false;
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
    handleRequest(state->routeMap, state->handshake, authenticated, **frame, channel);
  }
  {
    std::lock_guard guard(state->mutex);
    state->live.erase(conn.get());
  }
  (void)conn->Close();
}

}  // namespace

bool IsTrustedPeer(uint32_t user_id) {
  return user_id == platform::kSystemUserId || user_id == platform::CurrentUserId();
}

Server::Server(std::unique_ptr<platform::PipeListener> listener, std::shared_ptr<State> state)
    : listener(std::move(listener)), state_(std::move(state)) {}

Server::~Server() { (void)Close(); }

Error Server::Handle() {
  bool busy_logged = false;
  for (;;) {
    // The accept's count passes to the connection's worker, so that Close never sees zero
    // between an accepted client and its worker.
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
    if (!IsTrustedPeer(conn->PeerUserId())) {
      LOG_WARNING(log, "refused pipe client of account {}", conn->PeerUserId());
      (void)conn->Close();
      state_->wg.Done();
      continue;
    }

    try {
      std::thread([state = state_, c = std::move(conn)]() mutable {
        serveConnection(state, std::move(c));
        state->wg.Done();
      }).detach();
    } catch (const std::exception& e) {
      // The connection went with the worker that could not start; wait a moment and go on.
      state_->wg.Done();
      LOG_ERROR(log, "start connection worker failed ({})", e.what());
      if (!SleepFor(kAcceptRetryPause, state_->abort.get_token())) return Error(platform::ErrPipeClosed);
      continue;
    }
    return {};
  }
}

Error Server::Close() {
  std::lock_guard guard(lock);
  if (stopped) return {};
  stopped = true;
  state_->abort.request_stop();
  Error err = listener->Close();
  if (err) LOG_WARNING(log, "ipc close failed {}", err);
  {
    std::lock_guard live_guard(state_->mutex);
    state_->closing = true;
    for (platform::PipeConnection* conn : state_->live) conn->Interrupt();
  }
  state_->wg.Wait();
  return err;
}

Result<std::unique_ptr<Server>> NewServerOn(std::unique_ptr<platform::PipeListener> listener, Router router,
                                            Handshake handshake) {
  auto state = std::make_shared<Server::State>();
  state->routeMap = std::move(router);
  state->handshake = std::move(handshake);
  return std::unique_ptr<Server>(new Server(std::move(listener), std::move(state)));
}

}  // namespace q9::ipc
