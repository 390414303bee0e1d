// An arbitrary byte stream served like one pipe connection (frames handled one after another, as
// the connection worker does) against a fixed user: the handshake steps see arbitrary A values,
// proofs and verdicts. It must never crash; without the password it must never authenticate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/handle_request.h"
#include "ipc/handshake.h"
#include "ipc/log.h"
#include "login_manager/login_manager.h"
#include "pipe_fake.h"

namespace {

class FixedUser final : public q9::login_manager::ILoginManager {
 public:
  void Done(const q9::ipc::UserCtx&, bool) override {}
  q9::Result<q9::ipc::UserCtx> Request(const std::string& name, std::chrono::nanoseconds) override {
    q9::ipc::UserCtx u;
    u.UserID = "uid-1";
    u.Username = name;
    u.SrpSalt = "00ff10";
    // The verifier of a password nobody knows (x = 2^255 + 7).
    u.SrpVerifier = verifier;
    u.UserStatus = "Active";
    return u;
  }
  std::string verifier =
      "4e3ad2f1b9c1a7d6e5f4c3b2a1908f7e6d5c4b3a29180f1e2d3c4b5a69788796a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2"
      "a1b0"
      "c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4"
      "e3"
      "f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7"
      "b6"
      "c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5";
};

class Count final : public q9::ipc::IHandler {
 public:
  q9::ipc::Response Handle(std::string_view) override {
    q9::ipc::Response r;
    r.SetData(true, q9::json::Value::object());
    return r;
  }
  void AfterHandle(const q9::ipc::Response&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("Q9_PROGRAMDATA", "/tmp/q9_fuzz_programdata", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  q9::ipc::log.set_level(0);
  static FixedUser users;
  static const q9::ipc::Router router = [] {
    q9::ipc::Router r;
    r["get_random_key"] = q9::ipc::Config{true, std::make_shared<Count>()};
    return r;
  }();
  q9::ipc::HandshakeDeps deps;
  deps.loginManager = &users;
  deps.localLookup = [](const std::string&) -> q9::Result<q9::ipc::UserCtx> { return q9::Error::New("none"); };
  q9::ipc::Handshake handshake = [&](std::string_view data, q9::ipc::IChannel& channel) {
    return q9::ipc::srpHandshakeWith(deps, data, channel);
  };

  q9::fuzz::MemoryPipe pipe({std::string(reinterpret_cast<const char*>(bytes), size)});
  q9::ipc::StringIpc ipc(pipe, q9::ipc::FrameDelimiter);
  q9::ipc::ChannelPipe channel(ipc);
  bool authenticated = false;
  // The connection worker's loop, bounded.
  for (int i = 0; i < 64; ++i) {
    q9::Result<q9::ipc::Frame> frame = channel.Read();
    if (!frame.ok() || !frame->has_value()) break;
    q9::ipc::handleRequest(router, handshake, authenticated, **frame, channel);
  }
  if (authenticated) std::abort();
  return 0;
}
