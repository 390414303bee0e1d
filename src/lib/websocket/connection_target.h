// Where a connection goes: the parsed "wss", "http" or "https" URL and the proxy the environment
// names for it. Kept free of the network library so that the rules are cheap to test.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::websocket {

struct ServerUrl {
  std::string scheme;     // lower case: "wss", "http" or "https"
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // the scheme's port unless the URL names one
  std::string authority;  // host and port as written in the URL: the Host header
  std::string target;     // path and query, "/" at least
  bool host_is_ip = false;
  bool tls = false;  // "wss" and "https"
};
using WebsocketUrl = ServerUrl;

// Parses "wss://authority/path?query". Control characters, white space, a missing host, user
// information or a bad port fail.
Result<WebsocketUrl> ParseWebsocketUrl(std::string_view url);

// Parses "http://..." or "https://..." (the scheme in any case) under the same rules; any other
// scheme fails with an error that names it.
Result<ServerUrl> ParseHttpUrl(std::string_view url);

// The absolute URL that a redirection's Location value names, relative to `base`: an absolute
// URL is taken as it is, "//authority/..." keeps the scheme, "/path" keeps scheme and authority,
// and any other text replaces the last segment of the base path. The fragment is dropped.
std::string ResolveLocation(const ServerUrl& base, std::string_view location);

// A proxy to tunnel through with HTTP CONNECT.
struct ProxySetting {
  bool tls = false;  // "https://": the hop to the proxy is itself TLS, verified like the server
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
  bool host_is_ip = false;
  std::string authorization;  // "Basic ..." when the proxy URL carries user information
};

// Parses a proxy URL as the proxy variables hold it: "[scheme://][user[:password]@]host[:port][/]".
// The schemes are "http" (the default; port 80) and "https" (port 443); user and password are
// percent-decoded. Any other scheme fails with an error that names it. Error texts never carry
// the user information.
Result<ProxySetting> ParseProxyUrl(std::string_view url);

// Reads one environment variable; an absent variable gives nothing.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// The HTTP proxy to tunnel through for a secure connection to host:port, taken from
// https_proxy/HTTPS_PROXY and skipped when no_proxy/NO_PROXY names the host. No proxy gives
// nothing; a proxy value that cannot be used fails.
Result<std::optional<ProxySetting>> ProxyFor(const std::string& host, const std::string& port,
                                             const EnvLookup& env = ProcessEnv);

// The same for a plain "http" request to host:port, which goes to the proxy in absolute form:
// taken from http_proxy/HTTP_PROXY, with the same no-proxy list.
Result<std::optional<ProxySetting>> PlainProxyFor(const std::string& host, const std::string& port,
                                                  const EnvLookup& env = ProcessEnv);

// The proxy for `url` by its scheme: PlainProxyFor for "http", ProxyFor otherwise.
Result<std::optional<ProxySetting>> ProxyForUrl(const ServerUrl& url, const EnvLookup& env = ProcessEnv);

// Whether a no-proxy list ("*", names that also cover their sub-domains, IP addresses, IPv4
// CIDR ranges, each optionally with ":port") names host:port.
bool NoProxyMatches(std::string_view list, std::string_view host, std::string_view port);

}  // namespace q9::websocket
