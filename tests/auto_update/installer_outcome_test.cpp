// What Windows Installer's exit status makes of an upgrade, and the agent's wait for it, over a
// stand-in of msiexec that ends with the status it is given.
#include "auto_update/installer_outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "auto_update/auto_update.h"
#include "fakes/log_capture.h"
#include "support/temp_data_folder.h"
#include "utils/service_context.h"

namespace q9::auto_update {
namespace {

namespace fs = std::filesystem;

struct StatusCase {
  int status;
  std::string failure;  // "" for an upgrade made
};

// 0 and 3010 are an upgrade made; 1638 (the package's refusal of an older version) and every
// other status a failure that names the status and the log.
const StatusCase kStatuses[] = {
    {0, ""},
    {3010, ""},
    {1638, "msiexec failed with status 1638 (another version of this product is already installed), its log: "},
    {1603, "msiexec failed with status 1603 (a fatal error during installation), its log: "},
    {1618, "msiexec failed with status 1618 (another installation is already in progress), its log: "},
    {1641, "msiexec failed with status 1641 (the installer started a restart), its log: "},
    {1, "msiexec failed with status 1, its log: "},
    {255, "msiexec failed with status 255, its log: "},
};

TEST(InstallerOutcome, OnlySuccessAndRestartRequiredAreAnUpgradeMade) {
  const std::string log_file = R"(C:\ProgramData\Velistra\Q9IdentityAgent\log\installer.log)";
  for (const StatusCase& c : kStatuses) {
    fakes::LogCapture lines;
    Error err = InstallerOutcome(c.status, log_file);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << c.status << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.status;
      EXPECT_EQ(err.message(), c.failure + "'" + log_file + "'");
    }
    EXPECT_EQ(lines.Has({"level=warning", "the PC must restart", "status 3010", "installer.log"}), c.status == 3010)
        << c.status;
  }
  EXPECT_EQ(InstallerOutcome(1638, "").message(),
            "msiexec failed with status 1638 (another version of this product is already installed), its log: none");
}

class RunInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = folder_.root() + "/msiexec-stand-in.sh";
    std::ofstream(installer_) << "#!/bin/sh\n[ \"$1\" = sleep ] && exec sleep 5\nexit \"$1\"\n";
    fs::permissions(installer_, fs::perms::owner_all);
    log_file_ = folder_.root() + "/installer.log";
  }
  void TearDown() override { utils::ResetServiceContextForTest(); }

  platform::InstallerCommand Command(const std::string& arg) const {
    return platform::InstallerCommand{installer_, {arg}, true};
  }

  testing::TempDataFolder folder_;
  std::string installer_;
  std::string log_file_;
};

// The agent waits for the installer that reports its status and takes that status as the result.
TEST_F(RunInstallerTest, TheInstallersExitStatusIsTheResult) {
  for (const StatusCase& c : kStatuses) {
    // A program's exit status has 8 bits here: the stand-in cannot end with the larger ones, which
    // the table above covers.
    if (c.status > 255) continue;
    Error err = runInstaller(Command(std::to_string(c.status)), log_file_);
    if (c.failure.empty()) {
      EXPECT_FALSE(err) << c.status << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.status;
      EXPECT_EQ(err.message(), c.failure + "'" + log_file_ + "'");
    }
  }
}

// Windows Installer stops the service it replaces: the stop ends the wait, and the installer goes
// on alone (the stand-in sleeps 5 s and then ends with 0, which would log no stop).
TEST_F(RunInstallerTest, AStopOfTheServiceEndsTheWait) {
  fakes::LogCapture lines;
  auto waiting = std::async(std::launch::async, [&] { return runInstaller(Command("sleep"), log_file_); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  utils::ServiceContext().request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(lines.Has({"level=info", "The service stops while the installer runs", log_file_}));
}

TEST_F(RunInstallerTest, AnInstallerThatCannotStartIsReported) {
  platform::InstallerCommand missing{folder_.root() + "/no-such-msiexec", {"/i", "x.msi"}, true};
  Error err = runInstaller(missing, log_file_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("no-such-msiexec"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace q9::auto_update
