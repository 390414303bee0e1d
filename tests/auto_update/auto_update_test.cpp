#include "auto_update/auto_update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dev_server.h"
#include "support/temp_data_folder.h"

namespace q9::auto_update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "pretend installer package\n";
constexpr const char* kPackageMd5 = "a97b268fce179960c581d338f746d5f1";

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::DevServerOptions options;
    options.cert_dir = folder_.root() + "/certs";
    options.verbose = false;
    auto server = tools::DevServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    // The installer program is a recorder that writes its arguments down.
    recorder_out_ = folder_.root() + "/installer-args";
    std::string recorder = folder_.root() + "/recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\necho \"$@\" > " << recorder_out_ << ".tmp && mv " << recorder_out_ << ".tmp "
                            << recorder_out_ << "\n";
    fs::permissions(recorder, fs::perms::owner_all);
    setenv("Q9_INSTALLER_PROGRAM", recorder.c_str(), 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
  }
  void TearDown() override { unsetenv("Q9_INSTALLER_PROGRAM"); }

  // The recorded arguments, waiting a little for the detached installer to run.
  std::string InstallerArgs() const {
    for (int i = 0; i < 100 && !fs::exists(recorder_out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(recorder_out_);
    std::string line;
    std::getline(in, line);
    return line;
  }
  std::vector<fs::path> Installers() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_.path("installers"), ec)) out.push_back(e.path());
    return out;
  }

  testing::TempDataFolder folder_;
  std::unique_ptr<tools::DevServer> server_;
  std::string recorder_out_;
};

TEST(GetMd5, IsLowerCaseHex) {
  testing::TempDataFolder folder;
  folder.Write("abc", "abc");
  auto md5 = getMd5(folder.path("abc").string());
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, "900150983cd24fb0d6963f7d28e17f72");
  folder.Write("pkg", kPackage);
  EXPECT_EQ(*getMd5(folder.path("pkg").string()), kPackageMd5);
  EXPECT_FALSE(getMd5(folder.path("missing").string()).ok());
}

TEST(NewPackageName, HasTheInstallerShape) {
  auto a = newPackageName();
  auto b = newPackageName();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), std::string("installer-12345678.deb").size());
  EXPECT_EQ(a->rfind("installer-", 0), 0U);
  EXPECT_EQ(a->substr(18), ".deb");
  EXPECT_NE(*a, *b);
}

TEST_F(AutoUpdateTest, TheSameBuildIsNotInstalled) {
  for (const char* build : {"183", "00183", "+183"}) {
    EXPECT_FALSE(updateFrom("1.0.0-00183", build, "http://127.0.0.1:1/unreachable", kPackageMd5)) << build;
  }
  EXPECT_TRUE(Installers().empty());
  EXPECT_FALSE(fs::exists(recorder_out_));
}

TEST_F(AutoUpdateTest, AnotherBuildIsDownloadedCheckedAndInstalled) {
  std::string url = server_->ServeFile("agent.deb", kPackage);
  ASSERT_FALSE(updateFrom("1.0.0-00183", "182", url, kPackageMd5));  // a downgrade is allowed
  auto files = Installers();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(InstallerArgs(), "-i " + files[0].string());
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kPackage);
}

TEST_F(AutoUpdateTest, AMatchingPackageInTheFolderIsReused) {
  folder_.Write("installers/sub/installer-ffffffff.deb", kPackage);  // a folder's content is not looked at
  folder_.Write("installers/installer-aaaaaaaa.deb", "another package");
  folder_.Write("installers/installer-bbbbbbbb.deb", kPackage);
  ASSERT_FALSE(updateFrom("1.0.0-00183", "184", "http://127.0.0.1:1/unreachable", kPackageMd5));
  EXPECT_EQ(InstallerArgs(), "-i " + folder_.path("installers/installer-bbbbbbbb.deb").string());
}

TEST_F(AutoUpdateTest, AFolderIsNeverTakenForAPackage) {
  fs::create_directories(folder_.path("installers/" + std::string(kPackageMd5)));
  Error err = updateFrom("1.0.0-00183", "184", "http://127.0.0.1:1/unreachable", kPackageMd5);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("download to"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(recorder_out_));
}

TEST_F(AutoUpdateTest, AWrongDigestIsNotInstalled) {
  struct Case {
    std::string url;
    std::string checksum;
  };
  const Case cases[] = {
      {server_->ServeFile("agent.deb", kPackage), "A97B268FCE179960C581D338F746D5F1"},  // upper case never matches
      {server_->ServeFile("other.deb", "tampered"), kPackageMd5},
      {"http://127.0.0.1:" + std::to_string(server_->http_port()) + "/missing.deb", kPackageMd5},  // error page
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_.path("installers"));  // as the next service start does
    auto path = getFile("1", "0", "0", "184", c.url, c.checksum);
    ASSERT_FALSE(path.ok()) << c.url;
    EXPECT_NE(path.error().message().find("file checksum not match for"), std::string::npos) << path.error().message();
  }
  fs::remove_all(folder_.path("installers"));
  EXPECT_TRUE(updateFrom("1.0.0-00183", "184", cases[1].url, kPackageMd5));
  EXPECT_FALSE(fs::exists(recorder_out_));
}

TEST_F(AutoUpdateTest, AStalledDownloadFails) {
  std::string url = server_->ServeStallingFile("slow.deb", "first bytes", 1 << 20);
  auto md5 = downloadFile(folder_.path("slow.deb").string(), url, std::chrono::seconds(1));
  ASSERT_FALSE(md5.ok());
  EXPECT_NE(md5.error().message().find("no data received for 1s"), std::string::npos) << md5.error().message();
}

TEST_F(AutoUpdateTest, AnUnreachableServerFailsTheDownload) {
  auto md5 = downloadFile(folder_.path("x.deb").string(), "http://127.0.0.1:1/x.deb");
  ASSERT_FALSE(md5.ok());
  EXPECT_FALSE(fs::exists(folder_.path("x.deb")));
}

// The digest comes from the bytes as they were written, in one pass: a package larger than one
// piece, reached through a redirection.
TEST_F(AutoUpdateTest, TheDownloadIsHashedAsItIsWritten) {
  std::string package(1 << 20, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 253);
  package += kPackage;
  server_->ServeFile("big.deb", package);
  std::string url = server_->ServeRedirect("latest.deb", "/big.deb");
  std::string path = folder_.path("big.deb").string();
  auto md5 = downloadFile(path, url);
  ASSERT_TRUE(md5.ok()) << md5.error().message();
  EXPECT_EQ(folder_.Read("big.deb"), package);
  auto reread = getMd5(path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*md5, *reread);
  EXPECT_EQ(md5->size(), 32U);
}

TEST_F(AutoUpdateTest, AnInstallerThatCannotStartIsReported) {
  setenv("Q9_INSTALLER_PROGRAM", (folder_.root() + "/no-such-program").c_str(), 1);
  EXPECT_TRUE(RunInstaller("/tmp/whatever.deb"));
}

}  // namespace
}  // namespace q9::auto_update
