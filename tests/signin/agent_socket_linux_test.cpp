// A sign-in never hangs: connecting, writing and reading each end by the deadline, against Unix
// sockets that accept, read or answer nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "signin/client.h"
#include "support/ci_skip.h"

namespace q9::signin {
namespace {

using namespace std::chrono_literals;

// Removes a temporary folder when the test ends, also when an assertion ends it early.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::string dir) : dir_(std::move(dir)) {}
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  std::string dir_;
};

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

// An answer longer than any frame the agent writes ends the exchange at once instead of growing
// the client's buffer until the deadline.
TEST(AgentSocket, AnAnswerLongerThanAFrameIsRefused) {
  SilentAgent agent(4);
  auto client = Client::Dial(agent.path(), 10s);
  ASSERT_TRUE(client.ok()) << client.error().message();
  int served = agent.Accept();
  std::thread flood([served] {
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 64; ++i) {
      if (::send(served, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto answer = (*client)->Call("check_master_key");
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().message().find("too long"), std::string::npos) << answer.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the client waited for the deadline";
  ::shutdown(served, SHUT_RDWR);
  flood.join();
  ::close(served);
}

// A socket that an ordinary user's process listens on is not the agent's, whatever it would answer:
// the client refuses it before sending a byte, also when it trusts its own account (root here).
TEST(AgentSocket, ASocketServedByAnotherUserIsRefusedBeforeAnythingIsSent) {
  if (::geteuid() != 0) Q9_SKIP_OR_FAIL_IN_CI() << "needs root to start a listener as another user";
  char tmpl[] = "/tmp/q9-signin-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const RemovedAtEnd removed(dir);
  std::string path = dir + "/agent.sock";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child: an ordinary user's listener that counts what reaches it.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(fd, nullptr, nullptr);
    char byte = 0;
    // Exit status 0 only when the client sent nothing before it hung up.
    ::_exit(::recv(c, &byte, 1, 0) == 0 ? 0 : 5);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  for (TrustedServer trust : {TrustedServer::kSystem, TrustedServer::kSystemOrSelf}) {
    auto client = Client::Dial(path, 2s, trust);
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(Is(client.error(), ErrUntrustedAgent)) << client.error().message();
    EXPECT_NE(client.error().message().find("served by uid 65534, not by root"), std::string::npos)
        << client.error().message();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the listener received bytes: " << status;
}

}  // namespace
}  // namespace q9::signin
