#include "websocket/http_get.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>

#include "dev_server.h"
#include "support/ci_skip.h"
#include "support/tinyproxy.h"
#include "support/tls_front.h"

namespace q9::websocket {
namespace {

namespace fs = std::filesystem;

// Records what reaches it.
class RecordingWriter final : public IBodyWriter {
 public:
  Error Start(int status) override {
    ++starts;
    this->status = status;
    return {};
  }
  Error Write(std::string_view piece) override {
    body.append(piece);
    largest_piece = std::max(largest_piece, piece.size());
    return {};
  }

  int starts = 0;
  int status = 0;
  std::string body;
  size_t largest_piece = 0;
};

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "q9http-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    tools::DevServerOptions options;
    options.cert_dir = dir_ + "/certs";
    options.verbose = false;
    auto server = tools::DevServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
  }
  void TearDown() override {
    server_.reset();
    for (const char* name : {"SSL_CERT_FILE", "http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A TLS front with the development server's certificate (localhost, 127.0.0.1, ::1) before its
  // plain file server.
  std::unique_ptr<testing::TlsFront> HttpsFront(const std::string& bind = "127.0.0.1") const {
    return std::make_unique<testing::TlsFront>(dir_ + "/certs/server.pem", dir_ + "/certs/server.key",
                                               server_->http_port(), bind);
  }
  std::string FileUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_->http_port()) + "/" + name;
  }

  std::string dir_;
  std::unique_ptr<tools::DevServer> server_;
};

// A chain of `count` redirections ending at "pkg", mixing statuses and the forms of Location.
std::string RedirectChain(tools::DevServer& server, const std::string& prefix, int count) {
  const int statuses[] = {301, 302, 303, 307, 308};
  std::string next = "/pkg";
  std::string url;
  for (int i = count - 1; i >= 0; --i) {
    std::string name = prefix + std::to_string(i);
    std::string location = i % 2 == 0 ? next : "http://127.0.0.1:" + std::to_string(server.http_port()) + next;
    url = server.ServeRedirect(name, location, statuses[i % 5]);
    next = "/" + name;
  }
  return url;
}

TEST_F(HttpGetTest, FollowsTenRedirectionsAndRefusesTheEleventh) {
  server_->ServeFile("pkg", "package");
  struct Case {
    int redirections;
    bool ok;
  };
  for (const Case& c : {Case{0, true}, Case{10, true}, Case{11, false}}) {
    std::string url = c.redirections == 0
                          ? FileUrl("pkg")
                          : RedirectChain(*server_, "r" + std::to_string(c.redirections) + "-", c.redirections);
    RecordingWriter writer;
    auto status = HttpGet(url, writer);
    if (!c.ok) {
      ASSERT_FALSE(status.ok()) << c.redirections;
      EXPECT_NE(status.error().message().find("stopped after 10 redirects"), std::string::npos)
          << status.error().message();
      EXPECT_EQ(writer.starts, 0);
      continue;
    }
    ASSERT_TRUE(status.ok()) << c.redirections << ": " << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(writer.starts, 1);
    EXPECT_EQ(writer.body, "package");
  }
}

TEST_F(HttpGetTest, FollowsRedirectionsToHttpAndHttpsOnly) {
  server_->ServeFile("pkg", "package");
  auto front = HttpsFront();
  const std::string port = std::to_string(server_->http_port());
  struct Case {
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"pkg", true},
      {"https://localhost:" + std::to_string(front->port()) + "/pkg", true},
      {"HTTP://127.0.0.1:" + port + "/pkg", true},
      {"ftp://127.0.0.1:" + port + "/pkg", false},
      {"file:///etc/passwd", false},
      {"gopher://127.0.0.1:" + port + "/pkg", false},
      {"wss://127.0.0.1:" + port + "/pkg", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    RecordingWriter writer;
    auto status = HttpGet(server_->ServeRedirect("to" + std::to_string(n++), c.location), writer);
    if (c.followed) {
      ASSERT_TRUE(status.ok()) << c.location << ": " << status.error().message();
      EXPECT_EQ(writer.body, "package") << c.location;
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.location;
    EXPECT_NE(status.error().message().find("refused: unsupported protocol scheme"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(writer.starts, 0) << c.location;
  }
}

// Once over TLS, always over TLS: a redirection from https to http is refused before anything of
// the http answer is taken, at once and after a first https hop.
TEST_F(HttpGetTest, NeverFollowsARedirectionFromHttpsToHttp) {
  server_->ServeFile("pkg", "package");
  auto front = HttpsFront();
  const std::string https_base = "https://localhost:" + std::to_string(front->port()) + "/";
  server_->ServeRedirect("down", FileUrl("pkg"));
  server_->ServeRedirect("hop", https_base + "down");
  struct Case {
    std::string url;
    bool followed;
  };
  const Case cases[] = {
      {https_base + "down", false},
      {https_base + "hop", false},
      {FileUrl("hop"), false},  // http, then https, then http again
      {server_->ServeRedirect("up", https_base + "pkg"), true},
  };
  for (const Case& c : cases) {
    RecordingWriter writer;
    auto status = HttpGet(c.url, writer);
    if (c.followed) {
      ASSERT_TRUE(status.ok()) << c.url << ": " << status.error().message();
      EXPECT_EQ(writer.body, "package");
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.url;
    EXPECT_NE(status.error().message().find("refused: from https to http"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(writer.starts, 0) << c.url;
  }
}

// The body goes on in pieces as it arrives, never held whole; the status is not judged.
TEST_F(HttpGetTest, HandsTheBodyOnInPiecesWhateverTheStatus) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  RecordingWriter writer;
  auto status = HttpGet(server_->ServeFile("big", big), writer);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(writer.body, big);
  EXPECT_LE(writer.largest_piece, size_t{64 * 1024});

  RecordingWriter missing;
  status = HttpGet(FileUrl("missing"), missing);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 404);
  EXPECT_NE(missing.body.find("404 page not found"), std::string::npos);
}

// No byte for the idle limit fails the request: a server that goes silent within the body, over
// plain HTTP and over TLS, and one that never answers at all.
TEST_F(HttpGetTest, FailsWhenNoByteArrivesForTheIdleLimit) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  std::string stalling = server_->ServeStallingFile("slow", "first bytes", 1 << 20);
  auto front = HttpsFront();
  const std::string tls_url = "https://localhost:" + std::to_string(front->port()) + "/slow";
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  HttpGetOptions options;
  options.idle_timeout = std::chrono::milliseconds(300);
  for (const std::string& url : {stalling, tls_url, silent_url}) {
    RecordingWriter writer;
    auto status = HttpGet(url, writer, options);
    ASSERT_FALSE(status.ok()) << url;
    EXPECT_NE(status.error().message().find("no data received for 300ms"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(writer.body, url == silent_url ? "" : "first bytes") << url;
  }
}

TEST_F(HttpGetTest, VerifiesTheServersNameAndTrust) {
  server_->ServeFile("pkg", "package");
  auto front = HttpsFront("0.0.0.0");  // reachable as 127.0.0.2 too, which the certificate does not name
  const std::string port = std::to_string(front->port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    RecordingWriter writer;
    auto status = HttpGet("https://" + host + ":" + port + "/pkg", writer);
    ASSERT_TRUE(status.ok()) << host << ": " << status.error().message();
    EXPECT_EQ(writer.body, "package");
  }
  // An address and a host name ("127.1" resolves to 127.0.0.1) that the certificate does not hold.
  for (const std::string host : {"127.0.0.2", "127.1"}) {
    RecordingWriter wrong_name;
    auto status = HttpGet("https://" + host + ":" + port + "/pkg", wrong_name);
    ASSERT_FALSE(status.ok()) << host;
    EXPECT_NE(status.error().message().find("certificate verify failed"), std::string::npos)
        << status.error().message();
    EXPECT_EQ(wrong_name.starts, 0);
  }

  ASSERT_FALSE(tools::EnsureCertificates(dir_ + "/other"));
  setenv("SSL_CERT_FILE", (dir_ + "/other/ca.pem").c_str(), 1);
  RecordingWriter untrusted;
  auto status = HttpGet("https://localhost:" + port + "/pkg", untrusted);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("certificate verify failed"), std::string::npos) << status.error().message();
  EXPECT_EQ(front->Handshakes(), 2);
}

// http URLs go to the proxy of http_proxy in absolute form, https URLs through a tunnel of the
// proxy of https_proxy; credentials percent-encoded; the no-proxy list is honoured.
TEST_F(HttpGetTest, GoesThroughTheEnvironmentsProxy) {
  if (!testing::Tinyproxy::Installed()) Q9_SKIP_OR_FAIL_IN_CI() << "tinyproxy is not installed";
  server_->ServeFile("pkg", "package");
  auto front = HttpsFront();
  testing::Tinyproxy proxy(dir_, front->port(), "us.er", "p-ss");
  ASSERT_TRUE(proxy.running());
  const std::string proxy_url = "http://us%2Eer:p%2Dss@127.0.0.1:" + std::to_string(proxy.port());
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("https_proxy", proxy_url.c_str(), 1);

  const std::string https_url = "https://localhost:" + std::to_string(front->port()) + "/pkg";
  for (const std::string& url : {FileUrl("pkg"), https_url}) {
    RecordingWriter writer;
    auto status = HttpGet(url, writer);
    ASSERT_TRUE(status.ok()) << url << ": " << status.error().message();
    EXPECT_EQ(*status, 200) << url;
    EXPECT_EQ(writer.body, "package") << url;
  }
  const std::string log = proxy.Log();
  EXPECT_NE(log.find("GET " + FileUrl("pkg")), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT localhost:" + std::to_string(front->port())), std::string::npos) << log;

  setenv("no_proxy", "127.0.0.1", 1);
  RecordingWriter direct;
  ASSERT_TRUE(HttpGet(FileUrl("pkg"), direct).ok());
  EXPECT_EQ(proxy.Log(), log) << "went through the proxy";
  unsetenv("no_proxy");

  setenv("http_proxy", ("http://us.er:wrong@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  RecordingWriter refused;
  auto status = HttpGet(FileUrl("pkg"), refused);
  ASSERT_TRUE(status.ok()) << status.error().message();  // the proxy's answer is the answer
  EXPECT_NE(refused.body, "package");
}

}  // namespace
}  // namespace q9::websocket
