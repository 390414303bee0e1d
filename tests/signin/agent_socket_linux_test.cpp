// A sign-in never hangs: connecting, writing and reading each end by the deadline, against Unix
// sockets that accept, read or answer nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "signin/client.h"

namespace q9::signin {
namespace {

using namespace std::chrono_literals;

// A listening socket in a temporary folder that never accepts anyone.
class SilentAgent {
 public:
  explicit SilentAgent(int backlog) {
    char tmpl[] = "/tmp/q9-signin-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/agent.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~SilentAgent() {
    for (int c : clients_) ::close(c);
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  // Connects other clients until the backlog refuses the next one.
  void FillBacklog() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    for (int i = 0; i < 256; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(c);
        return;
      }
      clients_.push_back(c);
    }
    ADD_FAILURE() << "the backlog never filled";
  }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
  std::vector<int> clients_;
};

TEST(AgentSocket, ConnectingToAFullAgentEndsAtTheDeadline) {
  SilentAgent agent(0);
  agent.FillBacklog();
  auto client = Client::Dial(agent.path(), 100ms);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(Is(client.error(), ErrAgentTimeout)) << client.error().message();
}

TEST(AgentSocket, AnAgentThatNeverReadsCannotHoldAWrite) {
  SilentAgent agent(4);
  auto client = Client::Dial(agent.path(), 200ms);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // Far more than the socket buffers hold.
  auto answer = (*client)->Exchange(std::string(16 << 20, 'x'));
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(Is(answer.error(), ErrAgentTimeout)) << answer.error().message();
}

TEST(AgentSocket, AnAgentThatNeverAnswersCannotHoldARead) {
  SilentAgent agent(4);
  auto client = Client::Dial(agent.path(), 200ms);
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto answer = (*client)->Call("check_master_key");
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(Is(answer.error(), ErrAgentTimeout)) << answer.error().message();
}

TEST(AgentSocket, AnAgentThatHungUpIsAnErrorNotASignal) {
  SilentAgent agent(4);
  auto client = Client::Dial(agent.path(), 1s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ::close(agent.Accept());
  // Without MSG_NOSIGNAL the second write raises SIGPIPE and ends this test program.
  Error first = (*client)->SendRaw(std::string(1 << 16, 'x'));
  Error second = (*client)->SendRaw(std::string(1 << 16, 'x'));
  EXPECT_TRUE(first || second);
}

}  // namespace
}  // namespace q9::signin
