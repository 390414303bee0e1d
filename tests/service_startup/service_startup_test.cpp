// The start-up routine and the stop, driven through the real agent binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "device_uuid/device_uuid.h"
#include "device_uuid/signature.h"
#include "support/temp_data_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AgentProcess {
 public:
  explicit AgentProcess(const std::string& programdata) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("Q9_PROGRAMDATA", programdata.c_str(), 1);
      setenv("Q9_PIPE_PATH", (programdata + "/pipe.sock").c_str(), 1);
      execl(Q9_AGENT_BINARY, Q9_AGENT_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~AgentProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Sends SIGTERM and returns how long the process took to exit, with its status.
  std::chrono::milliseconds Stop(int* status) {
    auto start = Clock::now();
    kill(pid_, SIGTERM);
    waitpid(pid_, status, 0);
    pid_ = -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

 private:
  pid_t pid_ = -1;
};

class ServiceStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Write("config_version", "3");
    folder_.Write("tenant", "acme");
    folder_.Write("domain", "127.0.0.1:1");  // nothing listens: the link keeps retrying
    auto signature = q9::device_uuid::CollectDeviceSignature();
    ASSERT_TRUE(signature.ok()) << signature.error().message();
    ASSERT_TRUE(q9::device_uuid::SaveToFile(folder_.path("device_signature").string(), *signature).ok());
    folder_.Write("installers/old.deb", "left over");
  }

  std::string Log() const { return folder_.Read("log/service.log"); }

  // Runs the agent until `ready` appears in the log (or 10 s pass), then stops it.
  std::chrono::milliseconds RunUntil(const std::string& ready) {
    AgentProcess agent(folder_.root());
    auto deadline = Clock::now() + 10s;
    while (Log().find(ready) == std::string::npos && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(300ms);
    int status = 0;
    auto took = agent.Stop(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return took;
  }

  q9::testing::TempDataFolder folder_;
};

TEST_F(ServiceStartupTest, FirstStartRebootNeededThenStopLeavesInit) {
  folder_.Write("device_status", "newly_installed");
  auto took = RunUntil("Service start with status 'newly_installed'");
  EXPECT_LT(took, 6s);
  std::string log = Log();
  EXPECT_NE(log.find("msg=\"====== Start service: 1.0.0-00183 ======\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"SetDeviceStatus reboot_needed\""), std::string::npos);
  EXPECT_NE(log.find("msg=\"====== Stop service: 1.0.0-00183 ======\""), std::string::npos);
  EXPECT_NE(log.find("\r\n"), std::string::npos);
  EXPECT_EQ(folder_.Read("device_status"), "init");
  EXPECT_FALSE(std::filesystem::exists(folder_.path("installers")));
  EXPECT_NE(folder_.Read("log/stderr.txt").find("Init at "), std::string::npos);
}

TEST_F(ServiceStartupTest, TerminalStatusStaysIdleAndStopsAtOnce) {
  folder_.Write("device_status", "removed");
  auto took = RunUntil("Service start with status 'removed'");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(folder_.Read("device_status"), "removed");
  EXPECT_EQ(Log().find("Unable to init"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_.path("random.db")));
}

TEST_F(ServiceStartupTest, MissingStatusFileStopsStartUpAfterTheBanner) {
  RunUntil("ReloadDeviceStatus failed");
  std::string log = Log();
  EXPECT_NE(log.find("ReloadDeviceStatus failed ("), std::string::npos) << log;
  EXPECT_EQ(log.find("Service start with status"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder_.path("installers")));
}

TEST_F(ServiceStartupTest, MigrationFailureStopsStartUp) {
  folder_.Write("device_status", "init");
  folder_.Write("config_version", "4");
  RunUntil("updater.ConfigUpdater failed");
  EXPECT_NE(Log().find("Failed to find update path from 4 to 3"), std::string::npos);
  EXPECT_EQ(Log().find("Service start with status"), std::string::npos);
}

TEST_F(ServiceStartupTest, MissingLogFolderWritesNoServiceLog) {
  folder_.Write("device_status", "init");
  std::filesystem::remove_all(folder_.path("log"));
  AgentProcess agent(folder_.root());
  std::this_thread::sleep_for(700ms);
  int status = 0;
  agent.Stop(&status);
  EXPECT_FALSE(std::filesystem::exists(folder_.path("log/service.log")));
  EXPECT_TRUE(std::filesystem::exists(folder_.path("installers")));  // start-up ended before step 6
}

}  // namespace
