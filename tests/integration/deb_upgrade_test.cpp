// The agent's upgrade with its real Debian package: the development server offers the package
// that scripts/package makes from this build and signs with a throw-away publisher key, the agent
// downloads it, checks its digest, its signature and the version it holds and starts dpkg, which
// installs it into a throw-away root (never this machine's own database). A package signed by
// someone else and an older one that the publisher signed are refused first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "support/tiny_deb.h"

namespace q9::testing {
namespace {

// The entry of `package` in a dpkg status file, or "" when it has none.
std::string StatusEntry(const std::string& status, const std::string& package) {
  const std::string head = "Package: " + package + "\n";
  size_t at = status.rfind(head, 0) == 0 ? 0 : status.find("\n" + head);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  size_t end = status.find("\n\n", at);
  return status.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class DebUpgradeTest : public AgentTest {
 protected:
  // An empty dpkg database in a folder of the test, and the installer program the agent starts:
  // dpkg into that root, its maintainer scripts run outside a chroot (they honour DPKG_ROOT) and
  // the package's libraries, which that root does not list, not checked.
  void MakeThrowAwayRoot() {
    dpkg_root_ = fs::path(root_) / "dpkg-root";
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"}) {
      fs::create_directories(dpkg_root_ / dir);
    }
    std::ofstream(dpkg_root_ / "var/lib/dpkg/status");
    std::ofstream(dpkg_root_ / "var/lib/dpkg/available");
    // The account database as base-passwd leaves it in every Debian root: the package adds its
    // service account there.
    fs::create_directories(dpkg_root_ / "etc");
    std::ofstream(dpkg_root_ / "etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n";
    std::ofstream(dpkg_root_ / "etc/group") << "root:x:0:\n";
    std::ofstream(dpkg_root_ / "etc/shadow") << "root:*:19000:0:99999:7:::\n";
    std::ofstream(dpkg_root_ / "etc/gshadow") << "root:*::\n";
    fs::permissions(dpkg_root_ / "etc/shadow", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dpkg_root_ / "etc/gshadow", fs::perms::owner_read | fs::perms::owner_write);
    installer_ = root_ + "/dpkg-into-root.sh";
    std::ofstream(installer_) << "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nexport PATH\n"
                              << "echo \"$@\" > " << root_ << "/installer-args\n"
                              << "exec dpkg --root=" << dpkg_root_.string()
                              << " --force-script-chrootless --force-depends --log=" << root_ << "/dpkg.log \"$@\" > "
                              << root_ << "/dpkg.out 2>&1\n";
    fs::permissions(installer_, fs::perms::owner_all);
  }
  std::string InstalledEntry() const {
    return StatusEntry(ReadText(dpkg_root_ / "var/lib/dpkg/status"), "velsq9ia-service");
  }

  fs::path dpkg_root_;
};

TEST_F(DebUpgradeTest, TheOfferedPackageIsDownloadedCheckedAndInstalledByDpkg) {
  // Throw-away keys: the publisher's, whose public half the agent is told to trust, and a stranger's.
  auto publisher = tools::GenerateEd25519Key();
  auto stranger = tools::GenerateEd25519Key();
  ASSERT_TRUE(publisher.ok() && stranger.ok());
  const std::string publisher_private = root_ + "/publisher-private.pem";
  const std::string publisher_private_pem = publisher->private_pem;
  std::ofstream(publisher_private) << publisher_private_pem;
  publisher_key_ = root_ + "/publisher.pem";
  std::ofstream(publisher_key_) << publisher->public_pem;

  // The same program packaged as the next build, so that the agent takes it for an upgrade.
  const std::string out = root_ + "/packages";
  pid_t packaging = Spawn({"bash", std::string(Q9_SOURCE_DIR) + "/scripts/package", "--build", Q9_BUILD_DIR,
                           "--version", "1.0.0-00184", "--out", out, "--sign-key", publisher_private, "--quick"},
                          {}, root_ + "/package.log");
  ASSERT_GT(packaging, 0);
  ASSERT_EQ(WaitChild(packaging, 300s), 0) << ReadText(root_ + "/package.log");
  const std::string package = ReadText(out + "/velsq9ia-service_1.0.0-184_amd64.deb");
  const std::string signature = ReadText(out + "/velsq9ia-service_1.0.0-184_amd64.deb.sig");
  ASSERT_FALSE(package.empty()) << ReadText(root_ + "/package.log");
  ASSERT_EQ(signature.size(), 64U) << ReadText(root_ + "/package.log");
  auto foreign = tools::SignEd25519(stranger->private_pem, package);
  ASSERT_TRUE(foreign.ok()) << foreign.error().message();

  MakeThrowAwayRoot();
  EnrolAs("staged");
  const std::string offer = R"({"major":"1","minor":"0","hotfix":"0","build_number":"184","url":")";
  const std::string checksum = R"(","checksum":")" + tools::Md5Hex(package) + R"("})";
  // Signed by someone else: refused, deleted, nothing started.
  server_->ServeFile("foreign.deb.sig", *foreign);
  server_->Push("deviceUpgrade", offer + server_->ServeFile("foreign.deb", package) + checksum);
  ASSERT_TRUE(WaitForLog("its signature is not the publisher's")) << Log();
  EXPECT_TRUE(fs::is_empty(data_ / "installers"));
  EXPECT_EQ(Log().find("RunInstaller '"), std::string::npos) << Log();

  // A roll-back to a build the publisher once signed (00100, older than this agent's 00183).
  const std::string older = MakeTinyDeb(root_, "velsq9ia-service_1.0.0-100_amd64.deb", "1.0.0-100");
  ASSERT_FALSE(older.empty());
  auto older_signature = tools::SignEd25519(publisher_private_pem, older);
  ASSERT_TRUE(older_signature.ok()) << older_signature.error().message();
  server_->ServeFile("older.deb.sig", *older_signature);
  const std::string older_url = server_->ServeFile("older.deb", older);
  const std::string older_checksum = R"(","checksum":")" + tools::Md5Hex(older) + R"("})";
  // Offered as what it is: refused before anything is fetched.
  server_->Push("deviceUpgrade",
                R"({"major":"1","minor":"0","hotfix":"0","build_number":"100","url":")" + older_url + older_checksum);
  ASSERT_TRUE(WaitForLog("deviceUpgrade to 1.0.0-100 refused: not newer than this agent's 1.0.0-183")) << Log();
  // Offered as the next build, with its own digest: the version inside the signed package decides.
  server_->Push("deviceUpgrade", offer + older_url + older_checksum);
  ASSERT_TRUE(WaitForLog("it holds version 1.0.0-100, not the offered 1.0.0-184; deleted")) << Log();
  EXPECT_TRUE(fs::is_empty(data_ / "installers"));
  EXPECT_EQ(Log().find("RunInstaller '"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(root_ + "/installer-args"));

  server_->ServeFile("velsq9ia-service_1.0.0-184_amd64.deb.sig", signature);
  std::string url = server_->ServeFile("velsq9ia-service_1.0.0-184_amd64.deb", package);
  server_->Push("deviceUpgrade", offer + url + checksum);
  ASSERT_TRUE(WaitForLog("RunInstaller '")) << Log();

  // dpkg runs detached from the agent: its database tells when it has finished.
  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (InstalledEntry().find("Status: install ok installed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  std::string entry = InstalledEntry();
  EXPECT_NE(entry.find("Status: install ok installed"), std::string::npos) << entry << "\n"
                                                                           << ReadText(root_ + "/dpkg.out");
  EXPECT_NE(entry.find("Version: 1.0.0-184"), std::string::npos) << entry;
  EXPECT_EQ(ReadText(root_ + "/installer-args").rfind("-i " + (data_ / "installers").string() + "/installer-", 0), 0U)
      << ReadText(root_ + "/installer-args");

  // What the package's scripts did in that root: the unit enabled, the data folder the agent's.
  EXPECT_TRUE(fs::is_regular_file(dpkg_root_ / "usr/sbin/velsq9ia-service"));
  EXPECT_EQ(ReadText(dpkg_root_ / "usr/share/velsq9ia-service/publisher.pem"), ReadText(publisher_key_));
  EXPECT_EQ(fs::read_symlink(dpkg_root_ / "etc/systemd/system/multi-user.target.wants/velsq9ia-service.service"),
            "/lib/systemd/system/velsq9ia-service.service");
  fs::path data_folder = dpkg_root_ / "var/lib/Velistra/Q9IdentityAgent";
  ASSERT_TRUE(fs::is_directory(data_folder));
  EXPECT_EQ(fs::status(data_folder).permissions(), fs::perms::owner_all);
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
