#include "auto_update/auto_update.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "auto_update/package_signature.h"
#include "dev_server.h"
#include "fakes/log_capture.h"
#include "server_crypto.h"
#include "support/temp_data_folder.h"
#include "support/tiny_deb.h"
#include "support/tls_front.h"
#include "utils/config.h"

namespace q9::auto_update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "pretend installer package\n";

// A throw-away Ed25519 key standing in for the publisher's (or a stranger's).
class TestKey {
 public:
  [[nodiscard]] const std::string& PublicPem() const { return pair_.public_pem; }
  [[nodiscard]] const std::string& PrivatePem() const { return pair_.private_pem; }
  [[nodiscard]] std::string Sign(std::string_view message) const {
    return tools::SignEd25519(pair_.private_pem, message).value();
  }

 private:
  tools::Ed25519KeyPair pair_ = tools::GenerateEd25519Key().value();
};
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
    // The publisher's key is a throw-away one; the agent is told where it is as tests tell it.
    key_file_ = folder_.root() + "/publisher.pem";
    std::ofstream(key_file_) << publisher_.PublicPem();
    setenv(kPublisherKeyVariable, key_file_.c_str(), 1);
    unsetenv("INVOCATION_ID");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(name);
    utils::ResetConfigCacheForTest();
    // A real package of the next build, for what reaches the installer.
    package_ = testing::MakeTinyDeb(folder_.root(), "next.deb", "1.0.0-184");
    ASSERT_FALSE(package_.empty());
    package_md5_ = tools::Md5Hex(package_);
  }
  void TearDown() override {
    unsetenv("Q9_INSTALLER_PROGRAM");
    unsetenv(kPublisherKeyVariable);
    unsetenv("SSL_CERT_FILE");
    utils::ResetConfigCacheForTest();
  }

  // Serves `body` at "/<name>" and `signature` at "/<name>.sig"; the package's URL.
  std::string Offer(const std::string& name, const std::string& body, const std::string& signature) {
    server_->ServeFile(name + ".sig", signature);
    return server_->ServeFile(name, body);
  }
  std::string Offer(const std::string& name, const std::string& body) {
    return Offer(name, body, publisher_.Sign(body));
  }
  std::string Missing(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port()) + "/" + name;
  }

  // The recorded arguments, waiting a little for the detached installer to run.
  std::string InstallerArgs() const {
    for (int i = 0; i < 100 && !fs::exists(recorder_out_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(recorder_out_);
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Whether the installer was started (refusals return before it could be).
  bool InstallerStarted() const { return fs::exists(recorder_out_); }
  // An offer of version 1.0.0-<build> to an agent of version 1.0.0-00183.
  static Error Offered(const std::string& build, const std::string& url, const std::string& checksum,
                       const std::string& hotfix = "0") {
    return updateFrom("1.0.0-00183", "1", "0", hotfix, build, url, checksum);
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
  TestKey publisher_;
  std::string key_file_;
  std::string package_;
  std::string package_md5_;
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

TEST(SignatureUrl, AppendsToThePathAndKeepsTheQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/a/agent.deb", "https://h/a/agent.deb.sig"},
      {"https://h/agent.msi?token=x&y=1", "https://h/agent.msi.sig?token=x&y=1"},
      {"http://h:8080/agent.deb#part", "http://h:8080/agent.deb.sig"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(SignatureUrl(url), want) << url;
}

// The key a test names is taken only outside the system's service: under systemd the installed
// file is the only one, whatever the environment says.
TEST(PublisherKeyFile, TheEnvironmentNamesAnotherOnlyOutsideTheService) {
  testing::ScopedEnv key(kPublisherKeyVariable, "/tmp/test-publisher.pem");
  {
    testing::ScopedEnv service("INVOCATION_ID", std::nullopt);
    EXPECT_EQ(PublisherKeyFile().value_or(""), "/tmp/test-publisher.pem");
  }
  testing::ScopedEnv service("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(PublisherKeyFile().value_or(""), "/usr/share/velsq9ia-service/publisher.pem");
}

TEST_F(AutoUpdateTest, TheSameBuildIsNotInstalled) {
  for (const char* build : {"183", "00183", "+183"}) {
    EXPECT_FALSE(Offered(build, "http://127.0.0.1:1/unreachable", kPackageMd5)) << build;
  }
  EXPECT_TRUE(Installers().empty());
  EXPECT_FALSE(fs::exists(recorder_out_));
}

// The publisher's file may hold several keys (while keys change): a signature by any of them
// counts.
TEST_F(AutoUpdateTest, ANewerBuildIsDownloadedCheckedAndInstalled) {
  TestKey next;
  std::ofstream(key_file_, std::ios::trunc) << "next key:\n"
                                            << next.PublicPem() << "current key:\n"
                                            << publisher_.PublicPem();
  std::string url = Offer("agent.deb", package_);
  ASSERT_FALSE(Offered("184", url, package_md5_));
  auto files = Installers();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(InstallerArgs(), "-i " + files[0].string());
  std::ifstream in(files[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package_);
}

// A package in the folder is reused without downloading it again (its URL serves nothing), once
// it carries the signature published beside the offer's URL; a matching one that does not is
// deleted.
TEST_F(AutoUpdateTest, AMatchingSignedPackageInTheFolderIsReused) {
  folder_.Write("installers/sub/installer-ffffffff.deb", kPackage);  // a folder's content is not looked at
  folder_.Write("installers/installer-aaaaaaaa.deb", "another package");
  folder_.Write("installers/installer-bbbbbbbb.deb", package_);
  server_->ServeFile("gone.deb.sig", publisher_.Sign(package_));
  ASSERT_FALSE(Offered("184", Missing("gone.deb"), package_md5_));
  EXPECT_EQ(InstallerArgs(), "-i " + folder_.path("installers/installer-bbbbbbbb.deb").string());

  fs::remove(recorder_out_);
  TestKey stranger;
  server_->ServeFile("other.deb.sig", stranger.Sign(package_));
  Error err = Offered("184", Missing("other.deb"), package_md5_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(folder_.path("installers/installer-bbbbbbbb.deb")));
  EXPECT_TRUE(fs::exists(folder_.path("installers/installer-aaaaaaaa.deb")));
  EXPECT_FALSE(InstallerStarted());
}

TEST_F(AutoUpdateTest, AFolderIsNeverTakenForAPackage) {
  fs::create_directories(folder_.path("installers/" + std::string(kPackageMd5)));
  server_->ServeFile("gone.deb.sig", publisher_.Sign(kPackage));
  Error err = Offered("184", Missing("gone.deb"), kPackageMd5);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("file checksum not match for"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(recorder_out_));
}

// The MD5 of the offer is still checked (the server relies on it), before the signature; a
// mismatching download is deleted at once.
TEST_F(AutoUpdateTest, AWrongDigestIsNotInstalled) {
  struct Case {
    std::string url;
    std::string checksum;
  };
  const Case cases[] = {
      {Offer("agent.deb", kPackage), "A97B268FCE179960C581D338F746D5F1"},  // upper case never matches
      {Offer("other.deb", "tampered", publisher_.Sign(kPackage)), kPackageMd5},
      {Missing("missing.deb"), kPackageMd5},  // an error page
  };
  server_->ServeFile("missing.deb.sig", publisher_.Sign(kPackage));
  for (const Case& c : cases) {
    auto path = getFile("1", "0", "0", "184", c.url, c.checksum);
    ASSERT_FALSE(path.ok()) << c.url;
    EXPECT_NE(path.error().message().find("file checksum not match for"), std::string::npos) << path.error().message();
    EXPECT_TRUE(Installers().empty()) << c.url;
  }
  EXPECT_TRUE(Offered("184", cases[1].url, kPackageMd5));
  EXPECT_FALSE(InstallerStarted());
}

// What the publisher did not sign is never started and never kept: a package changed after
// signing (with the digest of the changed bytes, as a server that was taken over would send), one
// signed by another key, none or a damaged signature, an https download sent on to http, a body
// past the configured limit.
TEST_F(AutoUpdateTest, WhatThePublisherDidNotSignIsRefusedAndDeleted) {
  const std::string tampered = std::string(kPackage) + "#!/bin/sh\n";
  TestKey stranger;
  const std::string big(4096, 'x');
  server_->ServeFile("redirected.deb", kPackage);
  server_->ServeRedirect("down.deb", Missing("redirected.deb"));
  testing::TlsFront front(folder_.root() + "/certs/server.pem", folder_.root() + "/certs/server.key",
                          server_->http_port());
  setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  server_->ServeFile("down.deb.sig", publisher_.Sign(kPackage));
  const std::string https_url = "https://localhost:" + std::to_string(front.port()) + "/down.deb";
  folder_.Write(kInstallerMaxSizeKey, "4095");

  struct Case {
    std::string what;
    std::string url;
    std::string checksum;
    std::string refusal;
  };
  const Case cases[] = {
      {"tampered", Offer("tampered.deb", tampered, publisher_.Sign(kPackage)), tools::Md5Hex(tampered),
       "its signature is not the publisher's"},
      {"foreign key", Offer("foreign.deb", kPackage, stranger.Sign(kPackage)), kPackageMd5,
       "its signature is not the publisher's"},
      {"no signature", server_->ServeFile("unsigned.deb", kPackage), kPackageMd5, "no package signature"},
      {"short signature", Offer("short.deb", kPackage, publisher_.Sign(kPackage).substr(1)), kPackageMd5,
       "no package signature"},
      {"long signature", Offer("long.deb", kPackage, publisher_.Sign(kPackage) + "\n"), kPackageMd5,
       "no package signature"},
      {"https to http", https_url, kPackageMd5, "refused: from https to http"},
      {"too big", Offer("big.deb", big), tools::Md5Hex(big), "package larger than the limit of 4095 bytes"},
  };
  for (const Case& c : cases) {
    auto path = getFile("1", "0", "0", "184", c.url, c.checksum);
    ASSERT_FALSE(path.ok()) << c.what;
    EXPECT_NE(path.error().message().find(c.refusal), std::string::npos) << c.what << ": " << path.error().message();
    EXPECT_TRUE(Installers().empty()) << c.what;
    EXPECT_TRUE(Offered("184", c.url, c.checksum)) << c.what;
    EXPECT_TRUE(Installers().empty()) << c.what;
  }
  EXPECT_FALSE(InstallerStarted());
}

// Without a sound publisher key nobody is trusted: nothing is even downloaded.
TEST_F(AutoUpdateTest, NoPackageIsTakenWithoutASoundPublisherKey) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                             EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), ec_key.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);  // before `data` is read
  const std::string ec_pem(data, static_cast<size_t>(length));
  std::string damaged = publisher_.PublicPem();
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  struct Case {
    std::string what;
    std::optional<std::string> content;  // none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"empty", ""},
      {"text", "publisher key goes here\n"},
      {"private key", publisher_.PrivatePem()},
      {"not Ed25519", ec_pem},
      {"one good, one not Ed25519", publisher_.PublicPem() + ec_pem},
      {"damaged", damaged},
  };
  const std::string url = Offer("agent.deb", kPackage);
  for (const Case& c : cases) {
    fs::remove(key_file_);
    if (c.content) std::ofstream(key_file_) << *c.content;
    Error err = Offered("184", url, kPackageMd5);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.message().find("publisher key file '" + key_file_ + "'"), std::string::npos)
        << c.what << ": " << err.message();
    EXPECT_TRUE(Installers().empty()) << c.what;
  }
  EXPECT_FALSE(InstallerStarted());
}

// Rolling an agent back with a package the publisher once signed: the version inside the signed
// package decides, whatever the offer says, and it must be the offered one. Each package is
// signed by the publisher and has the MD5 the offer names; it is downloaded, refused, deleted,
// and nothing is started.
TEST_F(AutoUpdateTest, ASignedPackageThatIsNotTheOfferedNewerVersionIsRefusedAndDeleted) {
  struct Case {
    std::string what;
    std::string inside;  // the package's own version; "" for a file that is no package
    std::string build;   // the offer's, with major 1, minor 0, hotfix 0
    std::string refusal;
  };
  const Case cases[] = {
      {"an older build offered as the next", "1.0.0-100", "184",
       "it holds version 1.0.0-100, not the offered 1.0.0-184"},
      {"the running build offered as the next", "1.0.0-183", "184",
       "it holds version 1.0.0-183, not the offered 1.0.0-184"},
      {"a newer build than the offered", "1.0.0-185", "184", "it holds version 1.0.0-185, not the offered 1.0.0-184"},
      {"another hotfix", "1.0.1-184", "184", "it holds version 1.0.1-184, not the offered 1.0.0-184"},
      {"a signed file that is no package", "", "184", "its own version cannot be read"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "pkg-" + std::to_string(++n) + ".deb";
    const std::string body =
        c.inside.empty() ? std::string(kPackage) : testing::MakeTinyDeb(folder_.root(), name, c.inside);
    ASSERT_FALSE(body.empty()) << c.what;
    fakes::LogCapture lines;
    Error err = Offered(c.build, Offer(name, body), tools::Md5Hex(body));
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.message().find(c.refusal), std::string::npos) << c.what << ": " << err.message();
    EXPECT_TRUE(lines.Has({"level=error", c.refusal, "; deleted"})) << c.what;
    EXPECT_TRUE(lines.Has({"level=info", "No md5-matched file exists, download from"})) << c.what;
    EXPECT_TRUE(Installers().empty()) << c.what;
  }
  // The same refusal for a signed older package already in the folder.
  const std::string older = testing::MakeTinyDeb(folder_.root(), "older.deb", "1.0.0-100");
  folder_.Write("installers/installer-cccccccc.deb", older);
  server_->ServeFile("kept.deb.sig", publisher_.Sign(older));
  Error err = Offered("184", Missing("kept.deb"), tools::Md5Hex(older));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("it holds version 1.0.0-100, not the offered 1.0.0-184"), std::string::npos)
      << err.message();
  EXPECT_TRUE(Installers().empty());
  EXPECT_FALSE(InstallerStarted());
}

// An offer that is not newer than the running agent is refused before anything is fetched: the
// package's URL is never asked for (an unreachable one would fail the download otherwise).
TEST_F(AutoUpdateTest, AnOfferThatIsNotNewerIsRefusedBeforeTheDownload) {
  struct Case {
    std::string major, minor, hotfix, build;
    std::string refusal;
  };
  const Case cases[] = {
      {"1", "0", "0", "100", "deviceUpgrade to 1.0.0-100 refused: not newer than this agent's 1.0.0-183"},
      {"0", "9", "9", "500", "deviceUpgrade to 0.9.9-500 refused: not newer than this agent's 1.0.0-183"},
      {"", "", "", "184", "the offer's version '..-184' is not a version"},
      {"1", "0", "x", "184", "the offer's version '1.0.x-184' is not a version"},
  };
  for (const Case& c : cases) {
    fakes::LogCapture lines;
    Error err =
        updateFrom("1.0.0-00183", c.major, c.minor, c.hotfix, c.build, "http://127.0.0.1:1/pkg.deb", package_md5_);
    ASSERT_TRUE(err) << c.refusal;
    EXPECT_NE(err.message().find(c.refusal), std::string::npos) << err.message();
    EXPECT_TRUE(lines.Has({"level=error", c.refusal})) << c.refusal;
    EXPECT_FALSE(lines.Has({"download from"})) << c.refusal;
  }
  EXPECT_TRUE(Installers().empty());
  EXPECT_FALSE(InstallerStarted());
}

TEST_F(AutoUpdateTest, AStalledDownloadFailsAndLeavesNothing) {
  std::string url = server_->ServeStallingFile("slow.deb", "first bytes", 1 << 20);
  DownloadLimits limits;
  limits.stall = std::chrono::seconds(1);
  auto md5 = downloadFile(folder_.path("slow.deb").string(), url, limits);
  ASSERT_FALSE(md5.ok());
  EXPECT_NE(md5.error().message().find("no data received for 1s"), std::string::npos) << md5.error().message();
  EXPECT_FALSE(fs::exists(folder_.path("slow.deb")));
}

TEST_F(AutoUpdateTest, AnUnreachableServerFailsTheDownload) {
  auto md5 = downloadFile(folder_.path("x.deb").string(), "http://127.0.0.1:1/x.deb");
  ASSERT_FALSE(md5.ok());
  EXPECT_FALSE(fs::exists(folder_.path("x.deb")));
}

// The digest comes from the bytes as they were written, in one pass: a package larger than one
// piece, reached through a redirection, exactly at the size limit.
TEST_F(AutoUpdateTest, TheDownloadIsHashedAsItIsWritten) {
  std::string package(1 << 20, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 % 253);
  package += kPackage;
  server_->ServeFile("big.deb", package);
  std::string url = server_->ServeRedirect("latest.deb", "/big.deb");
  std::string path = folder_.path("big.deb").string();
  DownloadLimits limits;
  limits.max_size = static_cast<int64_t>(package.size());
  auto md5 = downloadFile(path, url, limits);
  ASSERT_TRUE(md5.ok()) << md5.error().message();
  EXPECT_EQ(folder_.Read("big.deb"), package);
  auto reread = getMd5(path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(*md5, *reread);
  EXPECT_EQ(md5->size(), 32U);
}

TEST_F(AutoUpdateTest, TheSizeLimitComesFromTheConfiguration) {
  const std::pair<std::string, int64_t> cases[] = {{"1048576", 1048576},
                                                   {"0", kDefaultInstallerMaxSize},
                                                   {"-5", kDefaultInstallerMaxSize},
                                                   {"big", kDefaultInstallerMaxSize},
                                                   {"", kDefaultInstallerMaxSize}};
  for (const auto& [value, want] : cases) {
    utils::ResetConfigCacheForTest();
    folder_.Write(kInstallerMaxSizeKey, value);
    EXPECT_EQ(ConfiguredLimits().max_size, want) << value;
  }
  utils::ResetConfigCacheForTest();
  fs::remove(folder_.path(kInstallerMaxSizeKey));
  EXPECT_EQ(ConfiguredLimits().max_size, int64_t{512} * 1024 * 1024);
}

TEST_F(AutoUpdateTest, AnInstallerThatCannotStartIsReported) {
  setenv("Q9_INSTALLER_PROGRAM", (folder_.root() + "/no-such-program").c_str(), 1);
  EXPECT_TRUE(RunInstaller("/tmp/whatever.deb"));
}

}  // namespace
}  // namespace q9::auto_update
