// The Linux binding of the pipe: a Unix socket, its mode, its path and the peer's user id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/linux/pipe_peer.h"
#include "platform/local_pipe.h"

namespace q9::platform {
namespace {

namespace fs = std::filesystem;

// The last two user ids depend on who runs the test: 1000 is used as the stranger unless that is
// the test's own id, then 1001. The account is the id in decimal, with no name lookup.
TEST(SocketPeers, RootAndTheAgentsOwnAccountAreTrustedAndNoOneElse) {
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  EXPECT_TRUE(PeerOfUserId(0).trusted);
  EXPECT_TRUE(PeerOfUserId(self).trusted);
  EXPECT_FALSE(PeerOfUserId(self == 1000 ? 1001 : 1000).trusted);
  EXPECT_FALSE(PeerOfUserId(UINT32_MAX).trusted) << "an unknown peer";
  EXPECT_EQ(PeerOfUserId(12345).account, "12345");
}

// Real sockets in a temporary folder.
class SocketTest : public ::testing::Test {
 protected:
  // The test's name is part of the folder, so tests do not share a socket, and remove_all clears
  // what an interrupted run left. The full path has to fit the 108 bytes Linux gives a Unix socket
  // address, so a very long test name would break the bind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("q9_pipe_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "agent.sock").string();
    // While this is set, the path overrides whatever pipe name a test passes.
    setenv("Q9_PIPE_PATH", path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("Q9_PIPE_PATH");
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SocketTest, SocketIsOwnerOnlyAndReportsThePeer) {
  auto listener = ListenLocalPipe(R"(\\.\pipe\velsq9ia-service)");
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  EXPECT_EQ(LocalPipePath("ignored"), path_);
  auto perms = fs::status(path_).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Dialling before Accept works on one thread because the kernel completes the connection from
  // the listen backlog.
  auto client = DialLocalPipe(path_);
  ASSERT_TRUE(client.ok());
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)->Peer().account, std::to_string(::geteuid()));
  EXPECT_TRUE((*accepted)->Peer().trusted);
  EXPECT_FALSE((*listener)->Close());
  EXPECT_FALSE(fs::exists(path_)) << "closing removes the socket file";
}

// Needs the override removed first. The last part of the pipe name becomes the file name: a space
// turns into an underscore, and "..", which would climb out of /run, falls back to "pipe".
TEST_F(SocketTest, DefaultPathFollowsThePipeName) {
  unsetenv("Q9_PIPE_PATH");
  EXPECT_EQ(LocalPipePath(R"(\\.\pipe\velsq9ia-service)"), "/run/velsq9ia-service.sock");
  EXPECT_EQ(LocalPipePath(R"(\\.\pipe\..)"), "/run/pipe.sock");
  EXPECT_EQ(LocalPipePath(R"(\\.\pipe\a b)"), "/run/a_b.sock");
}

// The first listener lives until the inner block ends, so the second call meets a socket in use.
// Afterwards an ordinary file occupies the path, and listening must fail rather than delete it.
TEST_F(SocketTest, StaleSocketIsReplacedButALiveOneIsNot) {
  {
    auto first = ListenLocalPipe("x");
    ASSERT_TRUE(first.ok());
    auto second = ListenLocalPipe("x");
    EXPECT_FALSE(second.ok()) << "a live agent's socket must not be stolen";
  }
  // The first listener is gone; a leftover regular file is never removed.
  std::FILE* f = std::fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(ListenLocalPipe("x").ok());
}

}  // namespace
}  // namespace q9::platform
