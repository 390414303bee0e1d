// One arbitrary frame handed to the router of an unauthenticated connection, "auth" included
// (against a fixed user; the client's later frames never come). It must never crash, never
// authenticate, never run a protected action, and always answer with JSON frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json_codec.h"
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
    if (name == "nobody") return q9::Error(q9::login_manager::ErrUserForbidden);
    q9::ipc::UserCtx u;
    u.UserID = "uid-1";
    u.Username = name;
    u.SrpSalt = "0a0b0c";
    u.SrpVerifier = "1234567890abcdef";
    u.UserStatus = name == "off" ? "Disabled" : "Active";
    return u;
  }
};

class Stub final : public q9::ipc::IHandler {
 public:
  explicit Stub(bool protect) : protected_(protect) {}
  q9::ipc::Response Handle(std::string_view data) override {
    if (protected_) std::abort();  // never reached without authentication
    q9::ipc::Response r;
    r.SetData(true, q9::json::Value(std::string(data)));
    return r;
  }
  void AfterHandle(const q9::ipc::Response&) override {}

 private:
  bool protected_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep configuration reads away from the machine's data folder.
  setenv("Q9_PROGRAMDATA", "/tmp/q9_fuzz_programdata", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  q9::ipc::log.set_level(0);
  static FixedUser users;
  static const q9::ipc::Router router = [] {
    q9::ipc::Router r;
    r["get_random_key"] = q9::ipc::Config{true, std::make_shared<Stub>(true)};
    r["check_master_key"] = q9::ipc::Config{false, std::make_shared<Stub>(false)};
    return r;
  }();
  q9::ipc::HandshakeDeps deps;
  deps.loginManager = &users;
  deps.localLookup = [](const std::string&) -> q9::Result<q9::ipc::UserCtx> { return q9::Error::New("none"); };
  q9::ipc::Handshake handshake = [&](std::string_view data, q9::ipc::IChannel& channel) {
    return q9::ipc::srpHandshakeWith(deps, data, channel);
  };

  q9::fuzz::MemoryPipe pipe({});
  q9::ipc::StringIpc ipc(pipe, q9::ipc::FrameDelimiter);
  q9::ipc::ChannelPipe channel(ipc);
  bool authenticated = false;
  q9::ipc::handleRequest(router, handshake, authenticated, std::string_view(reinterpret_cast<const char*>(bytes), size),
                         channel);
  if (authenticated || channel.Stages() != 0) std::abort();
  // Every answer is one JSON object followed by the delimiter.
  std::string rest = pipe.written;
  const std::string delimiter(q9::ipc::FrameDelimiter);
  while (!rest.empty()) {
    size_t at = rest.find(delimiter);
    if (at == std::string::npos) std::abort();
    auto parsed = q9::json::Parse(rest.substr(0, at));
    if (!parsed.ok() || !parsed->is_object()) std::abort();
    rest.erase(0, at + delimiter.size());
  }
  return 0;
}
