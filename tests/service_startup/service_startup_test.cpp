// The start-up routine and the stop, driven through the real agent binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "device_uuid/device_uuid.h"
#include "device_uuid/signature.h"
#include "support/ci_skip.h"
#include "support/temp_data_folder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class AgentProcess {
 public:
  // `output`: a file that takes the agent's standard output and error (what it logs before its
  // log file is set up), instead of this process's.
  explicit AgentProcess(const std::string& programdata, const std::string& output = "") {
    pid_ = fork();
    if (pid_ == 0) {
      if (!output.empty()) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      }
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

// Nothing in the data folder is touched before it is known to be the system's and the agent's
// alone: a data folder that another account controls, or that is a link, makes the agent refuse
// to start with a fatal line that says why, leaving the folder as it found it.
TEST_F(ServiceStartupTest, ADataFolderThatAnotherAccountControlsIsNotTouched) {
  if (geteuid() != 0) Q9_SKIP_OR_FAIL_IN_CI() << "giving a folder to another account needs root";
  namespace fs = std::filesystem;
  constexpr uid_t kNobody = 65534;
  folder_.Write("device_status", "init");
  const fs::path data = folder_.path();
  const fs::path parent = data.parent_path();
  struct Case {
    const char* name;
    std::function<fs::path()> spoil;  // returns the entry the fatal line must name
  };
  const Case cases[] = {
      {"the data folder belongs to nobody",
       [&] {
         EXPECT_EQ(chown(data.c_str(), kNobody, kNobody), 0);
         return data;
       }},
      {"a folder above it belongs to nobody",
       [&] {
         EXPECT_EQ(chown(parent.c_str(), kNobody, kNobody), 0);
         return parent;
       }},
      {"the data folder is a link",
       [&] {
         const fs::path real = fs::path(folder_.root()) / "elsewhere";
         fs::rename(data, real);
         fs::create_directory_symlink(real, data);
         return data;
       }},
  };
  const fs::path output = fs::path(folder_.root()) / "agent-output.txt";
  for (const Case& c : cases) {
    // A fresh data folder: the log folder's and the folder's own modes show whether they were changed.
    SetUp();
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "log", fs::perms(0700));
    const fs::path named = c.spoil();
    {
      AgentProcess agent(folder_.root(), output.string());
      const std::string fatal = "Refusing to start: the data folder '" + data.string() + "' is not safe to use: '" +
                                named.string() + "' ";
      auto deadline = Clock::now() + 10s;
      std::string said;
      while (said.find(fatal) == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(output);
        said.assign(std::istreambuf_iterator<char>(in), {});
      }
      int status = 0;
      agent.Stop(&status);
      EXPECT_NE(said.find(fatal), std::string::npos) << c.name << ":\n" << said;
      EXPECT_NE(said.find("level=fatal"), std::string::npos) << c.name;
    }
    struct stat st {};
    ASSERT_EQ(stat(data.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0755U) << c.name << ": the data folder's mode changed";
    ASSERT_EQ(stat((data / "log").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, 0700U) << c.name << ": the log folder's mode changed";
    EXPECT_FALSE(fs::exists(data / "log/stderr.txt")) << c.name;
    EXPECT_FALSE(fs::exists(data / "log/service.log")) << c.name;
    EXPECT_TRUE(fs::exists(data / "installers/old.deb")) << c.name;
    // Back to a data folder of root's own for the next case.
    EXPECT_EQ(chown(parent.c_str(), 0, 0), 0);
    fs::remove_all(fs::path(folder_.root()) / "Velistra");
    fs::remove_all(fs::path(folder_.root()) / "elsewhere");
    fs::create_directories(data / "log");
  }
}

// Crash output goes to "stderr.txt" itself, never through a link in its place.
TEST_F(ServiceStartupTest, AStandardErrorFileThatIsALinkIsNotFollowed) {
  namespace fs = std::filesystem;
  folder_.Write("device_status", "init");
  const fs::path victim = fs::path(folder_.root()) / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, folder_.path("log/stderr.txt"));
  const fs::path output = fs::path(folder_.root()) / "agent-output.txt";
  {
    AgentProcess agent(folder_.root(), output.string());
    auto deadline = Clock::now() + 10s;
    std::string said;
    while (said.find("InitStdErrFile failed") == std::string::npos && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(output);
      said.assign(std::istreambuf_iterator<char>(in), {});
    }
    int status = 0;
    agent.Stop(&status);
    EXPECT_NE(said.find("InitStdErrFile failed"), std::string::npos) << said;
  }
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_TRUE(fs::is_symlink(folder_.path("log/stderr.txt")));
  EXPECT_FALSE(fs::exists(folder_.path("log/service.log")));
}

}  // namespace
