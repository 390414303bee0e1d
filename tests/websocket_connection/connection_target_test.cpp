#include "websocket/connection_target.h"

#include <gtest/gtest.h>

#include <map>

#include "base/json_codec.h"

namespace q9::websocket {
namespace {

TEST(ParseWebsocketUrl, AcceptsDomainsWithAndWithoutPort) {
  struct Case {
    std::string url, host, port, authority, target;
    bool ip;
  };
  const Case cases[] = {
      {"wss://q9.example.com/ws/v1/websocket", "q9.example.com", "443", "q9.example.com", "/ws/v1/websocket", false},
      {"wss://q9.example.com:8443/ws/v1/websocket", "q9.example.com", "8443", "q9.example.com:8443", "/ws/v1/websocket",
       false},
      {"wss://127.0.0.1:9000/ws/v1/websocket?a=b", "127.0.0.1", "9000", "127.0.0.1:9000", "/ws/v1/websocket?a=b", true},
      {"wss://[::1]:9000/x", "::1", "9000", "[::1]:9000", "/x", true},
      {"wss://host", "host", "443", "host", "/", false},
  };
  for (const Case& c : cases) {
    auto url = ParseWebsocketUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->authority, c.authority) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_is_ip, c.ip) << c.url;
  }
}

TEST(ParseWebsocketUrl, RefusesBrokenUrls) {
  for (const char* url :
       {"wss://q9.example.com\n/ws/v1/websocket", "wss://q9.example.com\r\n/ws/v1/websocket", "wss://q9 example.com/ws",
        "wss:///ws/v1/websocket", "wss://:443/ws", "wss://host:0/ws", "wss://host:65536/ws", "wss://host:https/ws",
        "https://host/ws", "wss://a:b:c/ws", "wss://user@host/ws", "wss://[::1/ws"}) {
    EXPECT_FALSE(ParseWebsocketUrl(url).ok()) << url;
  }
}

TEST(ParseHttpUrl, TakesHttpAndHttpsOnly) {
  struct Case {
    std::string url, scheme, port, target;
    bool tls;
  };
  const Case cases[] = {
      {"http://files.example.com/agent.deb", "http", "80", "/agent.deb", false},
      {"HTTPS://files.example.com/a?b=c#frag", "https", "443", "/a?b=c", true},
      {"https://files.example.com:8443", "https", "8443", "/", true},
  };
  for (const Case& c : cases) {
    auto url = ParseHttpUrl(c.url);
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->tls, c.tls) << c.url;
  }
  for (const char* url : {"ftp://files.example.com/a", "file:///etc/passwd", "wss://host/x", "javascript:alert(1)",
                          "http:/host/a", "//host/a", "http://host\n/a", "http://user:pw@host/a"}) {
    EXPECT_FALSE(ParseHttpUrl(url).ok()) << url;
  }
  EXPECT_EQ(ParseHttpUrl("ftp://host/a").error().message(), R"(unsupported protocol scheme "ftp")");
}

TEST(ResolveLocation, FollowsTheFormsOfAReference) {
  auto base = ParseHttpUrl("https://files.example.com:8443/dir/agent.deb?x=1");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"http://other.example/p", "http://other.example/p"},
      {"ftp://other.example/p", "ftp://other.example/p"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"//cdn.example/p", "https://cdn.example/p"},
      {"/top?y=2#frag", "https://files.example.com:8443/top?y=2"},
      {"next.deb", "https://files.example.com:8443/dir/next.deb"},
      {"sub/x:y", "https://files.example.com:8443/dir/sub/x:y"},
      {"?z=3", "https://files.example.com:8443/dir/agent.deb?z=3"},
      {"", "https://files.example.com:8443/dir/agent.deb?x=1"},
  };
  for (const auto& [location, expected] : cases) EXPECT_EQ(ResolveLocation(*base, location), expected) << location;
}

TEST(NoProxyMatches, FollowsTheUsualRules) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  };
  const Case cases[] = {
      {"*", "anything.example", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "q9.example.com", "443", true},
      {".example.com", "q9.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"*.example.com", "q9.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.com.evil", "443", false},
      {"other.org, EXAMPLE.com ", "Example.COM", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"127.0.0.1", "127.0.0.1", "9000", true},
      {"127.0.0.1:9000", "127.0.0.1", "9001", false},
      {"10.0.0.0/8", "10.2.3.4", "443", true},
      {"10.0.0.0/8", "11.2.3.4", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"::1", "::1", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"", "example.com", "443", false},
      {",,", "example.com", "443", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match) << c.list << " vs " << c.host << ":" << c.port;
  }
}

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, TakesTheSecureProxyVariables) {
  auto none = ProxyFor("q9.example.com", "443", FakeEnv({{"http_proxy", "http://plain:1"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "the plain-HTTP proxy does not apply to wss";

  auto lower = ProxyFor("q9.example.com", "443",
                        FakeEnv({{"https_proxy", "http://lower:3128"}, {"HTTPS_PROXY", "http://upper:3128"}}));
  ASSERT_TRUE(lower.ok() && lower->has_value());
  EXPECT_EQ((*lower)->host, "lower");
  EXPECT_EQ((*lower)->port, "3128");

  auto upper = ProxyFor("q9.example.com", "443", FakeEnv({{"HTTPS_PROXY", "upper:8080"}}));
  ASSERT_TRUE(upper.ok() && upper->has_value());
  EXPECT_EQ((*upper)->host, "upper");
  EXPECT_EQ((*upper)->port, "8080");
  EXPECT_TRUE((*upper)->authorization.empty());

  auto with_user = ProxyFor("q9.example.com", "443", FakeEnv({{"https_proxy", "http://user:pw@proxy/"}}));
  ASSERT_TRUE(with_user.ok() && with_user->has_value());
  EXPECT_EQ((*with_user)->port, "80");
  EXPECT_EQ((*with_user)->authorization, "Basic dXNlcjpwdw==");
}

TEST(ProxyFor, HonoursTheNoProxyList) {
  auto lower =
      ProxyFor("q9.example.com", "443", FakeEnv({{"https_proxy", "http://proxy:3128"}, {"no_proxy", "example.com"}}));
  ASSERT_TRUE(lower.ok());
  EXPECT_FALSE(lower->has_value());
  auto upper =
      ProxyFor("127.0.0.1", "9000", FakeEnv({{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "127.0.0.1"}}));
  ASSERT_TRUE(upper.ok());
  EXPECT_FALSE(upper->has_value());
  auto other =
      ProxyFor("q9.example.com", "443", FakeEnv({{"https_proxy", "http://proxy:3128"}, {"no_proxy", "other.example"}}));
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->has_value());
}

TEST(ProxyForUrl, TakesTheVariablesOfTheScheme) {
  auto env = FakeEnv({{"http_proxy", "http://plain:1"}, {"HTTPS_PROXY", "http://secure:2"}, {"no_proxy", "inside"}});
  struct Case {
    const char* url;
    const char* proxy_host;  // null: no proxy
  };
  const Case cases[] = {
      {"http://files.example/a", "plain"},
      {"https://files.example/a", "secure"},
      {"http://inside/a", nullptr},
      {"https://inside/a", nullptr},
  };
  for (const Case& c : cases) {
    auto proxy = ProxyForUrl(*ParseHttpUrl(c.url), env);
    ASSERT_TRUE(proxy.ok()) << c.url;
    ASSERT_EQ(proxy->has_value(), c.proxy_host != nullptr) << c.url;
    if (c.proxy_host != nullptr) {
      EXPECT_EQ((*proxy)->host, c.proxy_host) << c.url;
    }
  }
  auto upper = PlainProxyFor("files.example", "80", FakeEnv({{"HTTP_PROXY", "https://up:3"}}));
  ASSERT_TRUE(upper.ok() && upper->has_value());
  EXPECT_TRUE((*upper)->tls);
}

TEST(ProxyFor, RefusesProxiesItCannotUse) {
  for (const char* value : {"socks5://proxy:1080", "http://proxy:notaport", "http://:3128"}) {
    EXPECT_FALSE(ProxyFor("q9.example.com", "443", FakeEnv({{"https_proxy", value}})).ok()) << value;
  }
}

TEST(ParseProxyUrl, TakesBothSchemesAndDecodesTheCredentials) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* credentials;  // user ":" password as sent, before Base64; null: none
  };
  const Case cases[] = {
      {"http://proxy:3128", false, "proxy", "3128", nullptr},
      {"proxy", false, "proxy", "80", nullptr},
      {"https://proxy", true, "proxy", "443", nullptr},
      {"HTTPS://proxy.example:8443/", true, "proxy.example", "8443", nullptr},
      {"https://[::1]:3129", true, "::1", "3129", nullptr},
      {"http://us%40er:p%3Ass@host:3128", false, "host", "3128", "us@er:p:ss"},
      {"https://us%40er:p%3Ass@host:3128", true, "host", "3128", "us@er:p:ss"},
      {"http://user@host", false, "host", "80", "user:"},
      {"http://a%2fb:%25%7e@host", false, "host", "80", "a/b:%~"},
      {"http://user:p@ss@host", false, "host", "80", "user:p@ss"},
  };
  for (const Case& c : cases) {
    auto proxy = ParseProxyUrl(c.url);
    ASSERT_TRUE(proxy.ok()) << c.url << ": " << proxy.error().message();
    EXPECT_EQ(proxy->tls, c.tls) << c.url;
    EXPECT_EQ(proxy->host, c.host) << c.url;
    EXPECT_EQ(proxy->port, c.port) << c.url;
    std::string expected = c.credentials ? "Basic " + json::Base64Encode(c.credentials) : "";
    EXPECT_EQ(proxy->authorization, expected) << c.url;
  }
}

TEST(ParseProxyUrl, NamesTheSchemeItRefusesAndNeverTheCredentials) {
  struct Case {
    const char* url;
    const char* names;
  };
  const Case cases[] = {
      {"socks5://user:secret@proxy:1080", R"(unsupported proxy scheme "socks5")"},
      {"socks5h://proxy:1080", R"(unsupported proxy scheme "socks5h")"},
      {"ftp://proxy", R"(unsupported proxy scheme "ftp")"},
      {"http://user:secret%zz@proxy:3128", "invalid percent-encoding"},
      {"http://user:secret%4@proxy:3128", "invalid percent-encoding"},
      {"https://user:secret@proxy:notaport", "invalid port"},
      {"http://user:secret@:3128", "missing host"},
  };
  for (const Case& c : cases) {
    auto proxy = ParseProxyUrl(c.url);
    ASSERT_FALSE(proxy.ok()) << c.url;
    EXPECT_NE(proxy.error().message().find(c.names), std::string::npos) << c.url << ": " << proxy.error().message();
    EXPECT_EQ(proxy.error().message().find("secret"), std::string::npos) << proxy.error().message();
  }
}

}  // namespace
}  // namespace q9::websocket
