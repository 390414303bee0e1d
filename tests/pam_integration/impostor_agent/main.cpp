// impostor_agent SOCKET PASSWORD: what an unprivileged user can run on a socket of their own. It
// speaks the agent's protocol with the agent's own code and accepts PASSWORD for any name: it holds
// a verifier of that password, so its proof matches the client's and only the client's check of
// who serves the socket keeps it from signing anyone in. Runs until it is killed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "ipc/handshake.h"
#include "ipc/server.h"
#include "login_manager/login_manager.h"
#include "platform/local_pipe.h"
#include "signin/password_method.h"
#include "signin/srp_client.h"
#include "support/fixed_answer.h"

namespace {

using q9::ipc::UserCtx;

class AnyNameIsKnown final : public q9::login_manager::ILoginManager {
 public:
  explicit AnyNameIsKnown(UserCtx user) : user_(std::move(user)) {}
  void Done(const UserCtx&, bool) override {}
  q9::Result<UserCtx> Request(const std::string& name, std::chrono::nanoseconds) override {
    UserCtx u = user_;
    u.Username = name;
    return u;
  }

 private:
  UserCtx user_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: impostor_agent SOCKET PASSWORD\n";
    return 2;
  }
  ::setenv("Q9_PIPE_PATH", argv[1], 1);
  UserCtx user;
  user.UserID = "u-impostor";
  user.HashType = "srp-sha256";
  user.SrpSalt = "0badc0ffee";
  auto salt = q9::signin::HexToBytes(user.SrpSalt);
  auto x = q9::signin::DeriveX(user.HashType, "", *salt, user.UserID, argv[2]);
  user.SrpVerifier = *q9::signin::VerifierHex(*x);
  user.UserStatus = "Active";
  AnyNameIsKnown manager(user);
  q9::ipc::HandshakeDeps deps;
  deps.loginManager = &manager;

  q9::ipc::Router router;
  router["check_master_key"] =
      q9::ipc::Config{false, std::make_shared<q9::testing::FixedAnswer>(q9::json::Value{{"ready", true}})};
  router["get_totp_key"] =
      q9::ipc::Config{true, std::make_shared<q9::testing::FixedAnswer>(q9::json::Value{{"key", ""}})};
  router["add_activity"] =
      q9::ipc::Config{false, std::make_shared<q9::testing::FixedAnswer>(q9::json::Value::object())};
  auto listener = q9::platform::ListenLocalPipe("impostor");
  if (!listener.ok()) {
    std::cerr << "listen: " << listener.error().message() << "\n";
    return 1;
  }
  auto server = q9::ipc::NewServerOn(std::move(*listener), std::move(router),
                                     [&deps](std::string_view data, q9::ipc::IChannel& channel) {
                                       return q9::ipc::srpHandshakeWith(deps, data, channel);
                                     });
  if (!server.ok()) {
    std::cerr << "serve: " << server.error().message() << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  while (!(*server)->Handle()) {
  }
  return 0;
}
