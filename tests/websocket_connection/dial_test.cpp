#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "dev_server.h"
#include "support/ci_skip.h"
#include "support/tinyproxy.h"
#include "support/tls_front.h"
#include "websocket/connection.h"

namespace q9::websocket {
namespace {

namespace fs = std::filesystem;

std::string TempDir(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data());
}

// A client-info header the development server accepts (it checks no signature without a key).
const char* kUserInfo =
    "eyJ0ZW5hbnQiOiJ0Iiwicm9sZSI6ImRldmljZSIsInV1aWQiOiJ1In0=";  // {"tenant":"t","role":"device","uuid":"u"}

class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("q9dial");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    StartServer("127.0.0.1");
  }
  void TearDown() override {
    server_.reset();
    unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void StartServer(const std::string& bind) {
    server_.reset();
    tools::DevServerOptions options;
    options.bind_address = bind;
    options.cert_dir = dir_ + "/certs";
    options.verbose = false;
    auto server = tools::DevServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  DialRequest Request(const std::string& host = "127.0.0.1") const {
    DialRequest r;
    r.url = "wss://" + host + ":" + std::to_string(server_->port()) + "/ws/v1/websocket";
    r.headers = {{"X-Q9-Signature", "c2ln"}, {"X-Q9-User-Info", kUserInfo}};
    r.timeout = std::chrono::seconds(10);
    return r;
  }

  std::string dir_;
  std::unique_ptr<tools::DevServer> server_;
};

TEST_F(DialTest, ExchangesTextMessagesBothWays) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = Dial(Request(host));
    ASSERT_TRUE(conn.ok()) << host << ": " << conn.error().message();
    ASSERT_FALSE((*conn)->WriteMessage(MessageType::Text, R"({"channel":"deviceStatus","data":{}})"));
    auto answer = (*conn)->ReadMessage();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->type, MessageType::Text);
    EXPECT_EQ(answer->bytes, R"({"channel":"deviceStatus","data":{"status":"updated"}})");
    EXPECT_FALSE((*conn)->Close());
  }
  auto received = server_->Received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].channel, "deviceStatus");
  EXPECT_EQ(received[0].data, "{}");
}

TEST_F(DialTest, RefusesAServerTheSystemDoesNotTrust) {
  std::string other = dir_ + "/other";
  ASSERT_FALSE(tools::EnsureCertificates(other));
  setenv("SSL_CERT_FILE", (other + "/ca.pem").c_str(), 1);
  auto conn = Dial(Request());
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos) << conn.error().message();
  EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(DialTest, RefusesACertificateForAnotherName) {
  StartServer("0.0.0.0");  // reachable as 127.0.0.2 and as the name "127.1", which the certificate does not hold
  for (const std::string host : {"127.0.0.2", "127.1"}) {
    auto conn = Dial(Request(host));
    ASSERT_FALSE(conn.ok()) << host;
    EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos) << conn.error().message();
  }
  EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(DialTest, ReportsARefusedUpgrade) {
  server_->SetRefuseStatus(401);
  auto conn = Dial(Request());
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("bad handshake"), std::string::npos) << conn.error().message();
  EXPECT_EQ(server_->Refused(), 1);
}

TEST_F(DialTest, BoundsTheWholeOpeningHandshake) {
  server_->SetStall(true);
  DialRequest r = Request();
  r.timeout = std::chrono::milliseconds(300);
  auto conn = Dial(r);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("timed out"), std::string::npos) << conn.error().message();
}

TEST_F(DialTest, CloseEndsABlockedRead) {
  auto conn = Dial(Request());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto reader = std::async(std::launch::async, [c = *conn] { return c->ReadMessage(); });
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_FALSE((*conn)->Close());
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());
  EXPECT_FALSE((*conn)->WriteMessage(MessageType::Text, "{}").ok());
  ASSERT_TRUE(
      server_->WaitUntil([](const tools::DevServer& s) { return s.OpenConnections() == 0; }, std::chrono::seconds(5)));
}

TEST_F(DialTest, ReadFailsWhenTheServerDropsTheConnection) {
  auto conn = Dial(Request());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(
      server_->WaitUntil([](const tools::DevServer& s) { return s.OpenConnections() == 1; }, std::chrono::seconds(5)));
  server_->DropAll();
  EXPECT_FALSE((*conn)->ReadMessage().ok());
}

TEST_F(DialTest, TunnelsThroughTheEnvironmentsProxy) {
  // The development server's file server is no proxy: it answers CONNECT with 404, which shows
  // that the request went to the proxy named by https_proxy.
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(server_->http_port())).c_str(), 1);
  auto via_proxy = Dial(Request());
  ASSERT_FALSE(via_proxy.ok());
  EXPECT_NE(via_proxy.error().message().find("refused the tunnel: 404"), std::string::npos)
      << via_proxy.error().message();

  setenv("no_proxy", "127.0.0.1", 1);
  auto direct = Dial(Request());
  EXPECT_TRUE(direct.ok()) << direct.error().message();
  unsetenv("no_proxy");
  unsetenv("https_proxy");
}

// Both proxy schemes, with user information percent-encoded as URLs carry it ("us.er" and
// "p-ss" written "us%2Eer" and "p%2Dss"). The "https" proxy is tinyproxy behind a TLS front with
// the development server's certificate, whose CA is the only trusted root.
TEST_F(DialTest, TunnelsThroughHttpAndHttpsProxiesWithEncodedCredentials) {
  if (!testing::Tinyproxy::Installed()) Q9_SKIP_OR_FAIL_IN_CI() << "tinyproxy is not installed";
  testing::Tinyproxy proxy(dir_, server_->port(), "us.er", "p-ss");
  ASSERT_TRUE(proxy.running());
  testing::TlsFront front(dir_ + "/certs/server.pem", dir_ + "/certs/server.key", proxy.port());
  const std::string plain = std::to_string(proxy.port());
  const std::string tls = std::to_string(front.port());
  struct Case {
    std::string proxy_url;
    const char* failure;  // text of the expected error; null: the tunnel works
  };
  const Case cases[] = {
      {"http://us%2Eer:p%2Dss@127.0.0.1:" + plain, nullptr},
      {"HTTP://us%2eer:p%2dss@127.0.0.1:" + plain + "/", nullptr},
      {"https://us%2Eer:p%2Dss@localhost:" + tls, nullptr},
      {"https://us%2Eer:p%2Dss@127.0.0.1:" + tls, nullptr},
      {"http://us.er:wrong@127.0.0.1:" + plain, "refused the tunnel: 401"},  // tinyproxy's answer
  };
  for (const Case& c : cases) {
    setenv("https_proxy", c.proxy_url.c_str(), 1);
    auto conn = Dial(Request());
    if (c.failure != nullptr) {
      ASSERT_FALSE(conn.ok()) << c.proxy_url;
      EXPECT_NE(conn.error().message().find(c.failure), std::string::npos)
          << c.proxy_url << ": " << conn.error().message();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << c.proxy_url << ": " << conn.error().message();
    ASSERT_FALSE((*conn)->WriteMessage(MessageType::Text, R"({"channel":"deviceStatus","data":{}})"));
    auto answer = (*conn)->ReadMessage();
    ASSERT_TRUE(answer.ok()) << c.proxy_url << ": " << answer.error().message();
    EXPECT_EQ(answer->bytes, R"({"channel":"deviceStatus","data":{"status":"updated"}})") << c.proxy_url;
  }
  unsetenv("https_proxy");
  EXPECT_EQ(front.Handshakes(), 2);
  EXPECT_NE(proxy.Log().find("CONNECT 127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << proxy.Log();
}

TEST_F(DialTest, AnHttpsProxyMustBeTrusted) {
  if (!testing::Tinyproxy::Installed()) Q9_SKIP_OR_FAIL_IN_CI() << "tinyproxy is not installed";
  testing::Tinyproxy proxy(dir_, server_->port());
  ASSERT_TRUE(proxy.running());
  std::string other = dir_ + "/other";
  ASSERT_FALSE(tools::EnsureCertificates(other));
  testing::TlsFront front(other + "/server.pem", other + "/server.key", proxy.port());
  setenv("https_proxy", ("https://localhost:" + std::to_string(front.port())).c_str(), 1);
  auto conn = Dial(Request());
  unsetenv("https_proxy");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("certificate verify failed"), std::string::npos) << conn.error().message();
  EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(DialTest, RefusesAProxySchemeItCannotSpeak) {
  setenv("https_proxy", "socks5://user:secret@127.0.0.1:1080", 1);
  auto conn = Dial(Request());
  unsetenv("https_proxy");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find(R"(unsupported proxy scheme "socks5")"), std::string::npos)
      << conn.error().message();
  EXPECT_EQ(conn.error().message().find("secret"), std::string::npos) << conn.error().message();
}

// A message over the limit is read to its end and dropped; the connection goes on with the next
// one. One between Beast's default limit (16 MiB) and ours arrives whole.
TEST_F(DialTest, DropsAMessageOverTheLimitAndReadsOn) {
  auto conn = Dial(Request());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(
      server_->WaitUntil([](const tools::DevServer& s) { return s.OpenConnections() == 1; }, std::chrono::seconds(5)));
  const std::string over = "\"" + std::string(kMaxInboundMessage, 'o') + "\"";
  const std::string under = "\"" + std::string(17 << 20, 'u') + "\"";
  ASSERT_EQ(server_->Push("big", over), 1);
  ASSERT_EQ(server_->Push("small", R"({"n":1})"), 1);
  ASSERT_EQ(server_->Push("large", under), 1);

  auto dropped = (*conn)->ReadMessage();
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(Is(dropped.error(), ErrMessageTooLarge)) << dropped.error().message();
  const size_t size = std::string(R"({"channel":"big","data":})").size() + over.size();
  EXPECT_EQ(dropped.error().message(),
            "inbound message of " + std::to_string(size) + " bytes is larger than the limit of 33554432 bytes");

  auto next = (*conn)->ReadMessage();
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->bytes, R"({"channel":"small","data":{"n":1}})");
  auto large = (*conn)->ReadMessage();
  ASSERT_TRUE(large.ok()) << large.error().message();
  EXPECT_EQ(large->bytes.size(), std::string(R"({"channel":"large","data":})").size() + under.size());
}

// The threads of this process.
long ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// An idle agent keeps one thread per connection, its I/O: the name lookup's task ends with the
// lookup instead of waiting beside the connection for the next one.
TEST_F(DialTest, AnOpenConnectionKeepsOneThread) {
  const long before = ThreadCount();
  auto conn = Dial(Request("localhost"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  long added = ThreadCount() - before;
  for (int i = 0; i < 100 && added != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    added = ThreadCount() - before;
  }
  EXPECT_EQ(added, 1);
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(DialTest, FailsOnABrokenDomain) {
  DialRequest r = Request();
  r.url = "wss://127.0.0.1\n/ws/v1/websocket";
  EXPECT_FALSE(Dial(r).ok());
}

}  // namespace
}  // namespace q9::websocket
