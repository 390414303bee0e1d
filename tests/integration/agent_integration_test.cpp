// The real agent binary against the development management server on loopback: enrolment,
// routing by device status, reconnection and back-off, removal, trust, proxies and upgrades.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "agent_fixture.h"
#include "support/ci_skip.h"
#include "support/tiny_deb.h"
#include "support/tinyproxy.h"
#include "support/tls_front.h"

namespace q9::testing {
namespace {

TEST_F(AgentTest, FirstStartReportsOnceThenTheNextStartEnrols) {
  Provision("newly_installed", "staged");
  StartAgent();
  ASSERT_TRUE(WaitForReceived("systemInfo", 1)) << Log();
  EXPECT_TRUE(WaitForStatus("reboot_needed")) << Status();
  std::this_thread::sleep_for(2s);  // nothing more may come
  auto received = server_->Received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].channel, "systemStatus");
  EXPECT_EQ(received[1].channel, "systemInfo");
  EXPECT_EQ(server_->Accepted(), 1);
  StopAgent();
  EXPECT_EQ(Status(), "init") << "the stop turns reboot_needed into init";

  StartAgent();
  ASSERT_TRUE(WaitForReceived("deviceStatus", 1)) << Log();
  EXPECT_EQ(CountReceived("deviceMetaKey"), 1) << "the master key is asked for while none is held";
  ASSERT_TRUE(WaitForLog("SetDeviceStatus staged"));
  EXPECT_TRUE(WaitForStatus("staged")) << Status();
  EXPECT_TRUE(WaitForReceived("systemInfo", 2));
  EXPECT_EQ(CountReceived("user"), 0) << "a staged device asks for no users";
  StopAgent();
}

TEST_F(AgentTest, TheRunningAgentCannotWriteACoreFile) {
  Provision("newly_installed", "staged");
  StartAgent();
  ASSERT_TRUE(WaitForReceived("systemInfo", 1)) << Log();
  std::ifstream limits("/proc/" + std::to_string(agent_->pid()) + "/limits");
  std::string line;
  std::string core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  EXPECT_TRUE(std::regex_search(core, std::regex(R"(^Max core file size\s+0\s+0\s)"))) << core;
  StopAgent();
}

TEST_F(AgentTest, ApprovalMakesTheAgentAskForUsersAndADropReconnectsAtOnce) {
  EnrolAs("staged");
  server_->SetDeviceStatus("updated");
  server_->Push("notifyDevice", R"({"action":"approve"})");
  ASSERT_TRUE(WaitForReceived("deviceStatus", 2)) << Log();
  ASSERT_TRUE(WaitForLog("SetDeviceStatus approved"));
  std::this_thread::sleep_for(1s);  // the routes of "approved" are installed
  EXPECT_TRUE(WaitForReceived("user", 1, 10s)) << "approved asks for users at once\n" << Log();
  EXPECT_EQ(CountReceived("deviceMetaKey"), 1) << "the master key is asked for once per process";

  int accepted = server_->Accepted();
  server_->DropAll();
  ASSERT_TRUE(server_->WaitUntil([&](const tools::DevServer& s) { return s.Accepted() == accepted + 1; }, 10s))
      << Log();
  EXPECT_GE(LogCount("sleep 0s"), 3);
  StopAgent();
}

TEST_F(AgentTest, FailedAttemptsBackOff) {
  Provision("init");
  WriteKey("domain", "localhost:" + std::to_string(FreePort()));
  StartAgent();
  ASSERT_TRUE(WaitForLog("sleep 10s\"", 60s));
  ASSERT_TRUE(WaitForLog("create connection failed", 60s));
  // Wait for the sixth attempt.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (LogCount("connect to server 'localhost") < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  StopAgent();
  std::string log = Log();
  std::regex attempt(
      R"(time="(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)[^"]*" level=info msg="connect to server 'localhost)");
  std::vector<int64_t> seconds;
  for (std::sregex_iterator it(log.begin(), log.end(), attempt), end; it != end; ++it) {
    const auto& m = *it;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    seconds.push_back(static_cast<int64_t>(timegm(&tm)));
  }
  ASSERT_GE(seconds.size(), 6U) << log;
  const int64_t waits[] = {1, 3, 7, 10, 10};
  for (size_t i = 0; i < 5; ++i) {
    int64_t gap = seconds[i + 1] - seconds[i];
    EXPECT_GE(gap, waits[i] - 1) << "attempt " << i + 2;
    EXPECT_LE(gap, waits[i] + 2) << "attempt " << i + 2;
  }
  for (const char* s : {"sleep 0s", "sleep 1s", "sleep 3s", "sleep 7s", "sleep 10s"}) EXPECT_GE(LogCount(s), 1) << s;
}

TEST_F(AgentTest, RemovalEndsReconnectingAndTheNextStartStaysIdle) {
  EnrolAs("staged");
  int accepted = server_->Accepted();
  server_->Push("error", R"({"code":3,"message":"removed","timestamp":1})");
  ASSERT_TRUE(WaitForLog("deviceStatus go into removed, break")) << Log();
  EXPECT_TRUE(WaitForStatus("removed")) << Status();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_->Accepted(), accepted);
  StopAgent();

  StartAgent();
  ASSERT_TRUE(WaitForLog("Service start with status 'removed'"));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server_->Accepted(), accepted);
  StopAgent();
}

TEST_F(AgentTest, AnUntrustedServerIsRefused) {
  Provision("init");
  std::string other = root_ + "/other-ca";
  ASSERT_FALSE(tools::EnsureCertificates(other));
  StartAgent({{"SSL_CERT_FILE", other + "/ca.pem"}});
  ASSERT_TRUE(WaitForLog("certificate verify failed")) << Log();
  EXPECT_EQ(server_->Accepted(), 0);
  StopAgent();
}

TEST_F(AgentTest, ConnectsThroughTheEnvironmentsProxyUnlessNoProxyNamesTheHost) {
  if (!fs::exists("/usr/bin/tinyproxy")) Q9_SKIP_OR_FAIL_IN_CI() << "tinyproxy is not installed";
  int proxy_port = FreePort();
  std::string conf = root_ + "/tinyproxy.conf";
  std::string proxy_log = root_ + "/tinyproxy.log";
  std::ofstream(conf) << "Port " << proxy_port << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\nLogFile \""
                      << proxy_log << "\"\nAllow 127.0.0.1\nConnectPort " << server_->port() << "\n";
  pid_t proxy = Spawn({"/usr/bin/tinyproxy", "-d", "-c", conf}, {});
  ASSERT_GT(proxy, 0);
  std::this_thread::sleep_for(500ms);

  Provision("init");
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  StartAgent({{"https_proxy", proxy_url}});
  ASSERT_TRUE(WaitForReceived("deviceStatus", 1)) << Log();
  StopAgent();
  std::string tunnel = "localhost:" + std::to_string(server_->port());
  EXPECT_NE(ReadText(proxy_log).find(tunnel), std::string::npos) << ReadText(proxy_log);

  size_t before = ReadText(proxy_log).size();
  StartAgent({{"HTTPS_PROXY", proxy_url}, {"no_proxy", "localhost"}});
  ASSERT_TRUE(WaitForReceived("deviceStatus", 2)) << Log();
  StopAgent();
  EXPECT_EQ(ReadText(proxy_log).substr(before).find(tunnel), std::string::npos) << "went through the proxy";

  ::kill(proxy, SIGTERM);
  WaitChild(proxy, 5s);
}

// An "https" proxy (tinyproxy behind a TLS front) whose user information is percent-encoded.
TEST_F(AgentTest, ConnectsThroughAnHttpsProxyWithEncodedCredentials) {
  if (!Tinyproxy::Installed()) Q9_SKIP_OR_FAIL_IN_CI() << "tinyproxy is not installed";
  Tinyproxy proxy(root_, server_->port(), "us.er", "p-ss");
  ASSERT_TRUE(proxy.running());
  TlsFront front(root_ + "/certs/server.pem", root_ + "/certs/server.key", proxy.port());
  Provision("init");
  StartAgent({{"https_proxy", "https://us%2Eer:p%2Dss@localhost:" + std::to_string(front.port())}});
  ASSERT_TRUE(WaitForReceived("deviceStatus", 1)) << Log();
  StopAgent();
  EXPECT_GE(front.Handshakes(), 1);
  EXPECT_NE(proxy.Log().find("CONNECT localhost:" + std::to_string(server_->port())), std::string::npos) << proxy.Log();
}

// The approved device asks about its local accounts; an answer over the message limit is dropped
// with its size in the log, and the agent neither reconnects nor asks again.
TEST_F(AgentTest, AnAnswerOverTheMessageLimitIsDroppedWithoutAskingAgain) {
  Provision("init", "updated");
  nlohmann::ordered_json alice = {{"id", "u-alice"},
                                  {"username", "alice"},
                                  {"displayName", std::string(33 << 20, 'A')},
                                  {"hashType", "srp-sha256"},
                                  {"hashMeta", ""},
                                  {"srpVerifier", "0badc0ffee"},
                                  {"srpSalt", "a1b2c3d4"},
                                  {"userStatus", "Active"},
                                  {"uid", 0},
                                  {"gid", 0},
                                  {"totpKey", ""},
                                  {"privilege", "general"},
                                  {"version", 1}};
  server_->SetUsers(nlohmann::ordered_json::array({alice}));
  StartAgent();
  ASSERT_TRUE(WaitForLog("bytes is larger than the limit of 33554432 bytes")) << LogCount("connect to server");
  EXPECT_EQ(LogCount("level=warning msg=\"Drop message: inbound message of "), 1) << Log().substr(0, 20000);
  std::this_thread::sleep_for(3s);  // a reconnection would come at once
  EXPECT_EQ(server_->Accepted(), 1);
  EXPECT_EQ(CountReceived("user"), 1);
  StopAgent();
}

TEST_F(AgentTest, AnUpgradeOfferIsCheckedBeforeTheInstallerStarts) {
  auto publisher = tools::GenerateEd25519Key();
  ASSERT_TRUE(publisher.ok());
  publisher_key_ = root_ + "/publisher.pem";
  std::ofstream(publisher_key_) << publisher->public_pem;
  EnrolAs("staged");
  const std::string package = MakeTinyDeb(root_, "agent-184.deb", "1.0.0-184");
  ASSERT_FALSE(package.empty());
  auto signature = tools::SignEd25519(publisher->private_pem, package);
  ASSERT_TRUE(signature.ok());
  server_->ServeFile("agent-184.deb.sig", *signature);
  std::string url = server_->ServeFile("agent-184.deb", package);

  server_->Push("deviceUpgrade", R"({"major":"1","minor":"0","hotfix":"0","build_number":"184","url":")" + url +
                                     R"(","checksum":"00000000000000000000000000000000"})");
  ASSERT_TRUE(WaitForLog("file checksum not match for")) << Log();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(recorder_out_)) << "a wrong digest starts no installer";

  server_->Push("deviceUpgrade", R"({"major":"1","minor":"0","hotfix":"0","build_number":"184","url":")" + url +
                                     R"(","checksum":")" + tools::Md5Hex(package) + R"("})");
  ASSERT_TRUE(WaitForLog("RunInstaller '")) << Log();
  for (int i = 0; i < 100 && !fs::exists(recorder_out_); ++i) std::this_thread::sleep_for(50ms);
  std::string args = ReadText(recorder_out_);
  EXPECT_EQ(args.rfind("-i " + (data_ / "installers").string() + "/installer-", 0), 0U) << args;
  StopAgent();
}

}  // namespace
}  // namespace q9::testing
