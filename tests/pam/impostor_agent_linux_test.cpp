// A process that answers on the agent's socket but does not hold the user's verifier cannot sign
// anyone in, even when it claims success at every step: the module checks the agent's proof itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_sign_in.h"

namespace q9::pam {
namespace {

namespace fs = std::filesystem;
// Ends every frame in both directions, so ReadFrame and Send have to agree on it.
constexpr std::string_view kDelimiter = "^^2552*1814^^";

// Reads one frame from `fd`; empty when the peer hung up.
std::string ReadFrame(int fd, std::string& buffer) {
  // A stream socket keeps no message boundaries: one recv may bring half a frame or several. The
  // buffer is searched again after each chunk, and bytes beyond the delimiter stay in it for the
  // next call.
  for (;;) {
    size_t at = buffer.find(kDelimiter);
    if (at != std::string::npos) {
      std::string frame = buffer.substr(0, at);
      buffer.erase(0, at + kDelimiter.size());
      return frame;
    }
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // Zero is a hang-up and a negative value an error; either way an unfinished frame is dropped.
    if (n <= 0) return {};
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// MSG_NOSIGNAL keeps a peer that has already hung up from killing the test program with SIGPIPE.
void Send(int fd, const std::string& payload) {
  std::string frame = payload + std::string(kDelimiter);
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

TEST(ImpostorAgent, ClaimingSuccessWithoutTheVerifierSignsNoOneIn) {
  // mkdtemp overwrites the X's in place, so the pattern has to be a mutable string.
  std::string pattern = (fs::temp_directory_path() / "q9imp-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  std::string path = (dir / "agent.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client exists, so its connect can queue even if the thread has not
  // reached accept.
  ASSERT_EQ(::listen(listener, 1), 0);

  std::vector<std::string> received;
  std::thread impostor([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    std::string buffer;
    const char* ok = R"("success":true,"error":{"code":0,"reason":""})";
    // Sent in this order whatever the requests say. The fourth carries a fixed server_M_base64,
    // not one computed from a verifier, and that is what the module has to catch.
    const std::vector<std::string> answers = {
        R"({"success":true,"data":{"ready":true}})",
        std::string("{") + ok + R"(,"s_base64":"CgsMDQ4P","user_id":"u-alice","hash_type":"srp-sha256","hash_meta":""})",
        std::string("{") + ok + R"(,"B_base64":"Ag=="})",
        std::string("{") + ok + R"(,"server_M_base64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})",
        std::string("{") + ok + "}",
    };
    for (const std::string& answer : answers) {
      std::string frame = ReadFrame(fd, buffer);
      // If the module hangs up early, received stays short and the size check below fails.
      if (frame.empty()) break;
      received.push_back(frame);
      Send(fd, answer);
    }
    ::close(fd);
  });

  Options options;
  options.socket = path;
  options.timeout = std::chrono::seconds(10);
  std::string detail;
  {
    AgentSignIn agent(options);
    ASSERT_EQ(agent.Connect(detail), Outcome::kSuccess) << detail;
    // The outcome must blame the agent, not the password.
    EXPECT_EQ(agent.Authenticate("alice", "any password", detail), Outcome::kAgentNotProved) << detail;
  }
  impostor.join();
  ::close(listener);
  fs::remove_all(dir);
  // The thread has been joined, so received can be read without a lock.
  ASSERT_EQ(received.size(), 5U);
  EXPECT_EQ(received[4], R"({"check":false})") << "the module must tell the impostor its proof failed";
}

}  // namespace
}  // namespace q9::pam
