/*
 * Works out where a connection goes: it splits server and proxy URLs into their parts, resolves
 * redirect locations and picks the proxy from environment variables. Server URLs pass a character
 * and scheme check and then share one parser; proxy URLs have a parser of their own, since they
 * may lack a scheme and carry credentials. Both use the same host and port splitter. The proxy
 * lookup consults the exclusion list before it parses the proxy URL. Nothing here opens a
 * connection.
 */
#include "websocket/connection_target.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "base/go_format.h"
#include "base/json_codec.h"

namespace q9::websocket {
namespace {

// False for empty text, so the std::stoul calls behind this check always get at least one digit.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

Error CheckPort(std::string_view port) {
  // The length is checked before the conversion, so std::stoul cannot overflow. "65535" passes;
  // "0", "65536" and "+80" do not.
  if (!IsDigits(port) || port.size() > 5 || std::stoul(std::string(port)) == 0 ||
      std::stoul(std::string(port)) > 65535) {
    return Errorf("invalid port {}", Quote(port));
  }
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    // The first three parts must end at a dot and the fourth takes all that is left, so "1.2.3"
    // fails for lack of a dot and "1.2.3.4.5" fails because "4.5" is not a number. Leading zeros
    // are read as decimal: "010" is 10.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    if (!IsDigits(part) || part.size() > 3) return std::nullopt;
    unsigned v = std::stoul(std::string(part));
    if (v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return out;
}

// Any colon is enough, as callers pass a host whose port and brackets are already split off.
bool LooksLikeIPv6(std::string_view s) { return s.find(':') != std::string_view::npos; }

// Splits "host:port", "[v6]:port", "[v6]" or "host" into host (without brackets) and port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view authority, std::string_view default_port) {
  std::string host;
  std::string_view port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("missing ']' in host {}", Quote(authority));
    // For "[::1]:8443" the bracket closes at index 4, so the host is "::1" and the rest is
    // ":8443".
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Errorf("invalid host {}", Quote(authority));
      port = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      // More than one colon outside brackets is refused, since the port could not be told from the
      // address: "::1" must be written "[::1]". A trailing colon, as in "host:", leaves an empty
      // port, which CheckPort rejects.
      if (authority.find(':') != colon) return Errorf("invalid host {}", Quote(authority));
      host = std::string(authority.substr(0, colon));
      port = authority.substr(colon + 1);
    } else {
      host = std::string(authority);
    }
  }
  if (host.empty()) return Errorf("missing host in {}", Quote(authority));
  if (Error err = CheckPort(port)) return err;
  return std::make_pair(std::move(host), std::string(port));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences become their bytes; a "%" not followed by two hexadecimal digits fails.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at index 1 and 1 + 2 reaches the
    // size 3, so decoding fails.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// The proxy URL with its user information replaced by "***", for error texts and logs.
std::string WithoutUserInfo(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  // The search for "@" ends where the path, query or fragment begins. "u:p@proxy:3128" becomes
  // "***@proxy:3128".
  size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

// The rest of a URL whose scheme (already checked) is `scheme`.
Result<ServerUrl> ParseAfterScheme(std::string_view url, const std::string& scheme) {
  std::string_view rest = url.substr(url.find("://") + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos)
    return Errorf("parse {}: user information not allowed", Quote(url));
  const bool tls = scheme != "http";
  // Every scheme but "http" means TLS, so "wss" and "https" both default to port 443.
  auto split = SplitHostPort(authority, tls ? "443" : "80");
  if (!split.ok()) return Errorf("parse {}: {}", Quote(url), split.error());
  ServerUrl out;
  out.scheme = scheme;
  out.tls = tls;
  out.host = split->first;
  out.port = split->second;
  // Kept as written, with brackets and explicit port, for use as the host name in requests; `host`
  // has neither.
  out.authority = std::string(authority);
  out.host_is_ip = ParseIPv4(out.host).has_value() || LooksLikeIPv6(out.host);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The fragment is dropped, as it is never sent to a server. A query without a path gets one:
  // "?a=1" becomes "/?a=1".
  target = target.substr(0, target.find('#'));
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

// The proxy named by the first non-empty of two variables, unless the no-proxy list names
// host:port.
Result<std::optional<ProxySetting>> proxyFrom(const char* lower, const char* upper, const std::string& host,
                                              const std::string& port, const EnvLookup& env) {
  std::optional<std::string> proxy = env(lower);
  // The lower-case name wins, but a variable that is set and empty counts as unset and falls
  // through to the upper-case one.
  if (!proxy || proxy->empty()) proxy = env(upper);
  if (!proxy || proxy->empty()) return std::optional<ProxySetting>{};
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy || no_proxy->empty()) no_proxy = env("NO_PROXY");
  // Checked before the proxy URL is parsed, so a malformed proxy setting does not fail hosts that
  // bypass it.
  if (no_proxy && NoProxyMatches(*no_proxy, host, port)) return std::optional<ProxySetting>{};

  auto setting = ParseProxyUrl(*proxy);
  if (!setting.ok()) return setting.error();
  return std::optional<ProxySetting>(std::move(*setting));
}

}  // namespace

Result<WebsocketUrl> ParseWebsocketUrl(std::string_view url) {
  // Spaces and control characters are refused up front, so no line break can get from the URL into
  // the request text.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Errorf("parse {}: invalid character in URL", Quote(url));
  }
  constexpr std::string_view kScheme = "wss://";
  // This comparison is case-sensitive, unlike the one for HTTP URLs, so "WSS" is refused.
  if (url.substr(0, kScheme.size()) != kScheme) return Errorf("parse {}: scheme must be wss", Quote(url));
  return ParseAfterScheme(url, "wss");
}

Result<ServerUrl> ParseHttpUrl(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Errorf("parse {}: invalid character in URL", Quote(url));
  }
  size_t colon = url.find(':');
  // Without a colon the scheme becomes empty and is refused on the next line, so `colon` is a
  // valid position afterwards.
  std::string scheme = Lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme {}", Quote(scheme));
  if (url.substr(colon + 1, 2) != "//") return Errorf("parse {}: missing \"//\" after the scheme", Quote(url));
  return ParseAfterScheme(url, scheme);
}

// Turns a redirect's location into a full URL relative to `base`. Segments such as ".." are not
// resolved but passed on as they are.
std::string ResolveLocation(const ServerUrl& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  size_t scheme_end = location.find(':');
  // A colon ends a scheme only when it comes before any "/" or "?", so "a/b:c" is still a relative
  // path.
  if (scheme_end != std::string_view::npos && scheme_end > 0 && location.find_first_of("/?") > scheme_end) {
    return std::string(location);  // has a scheme of its own
  }
  if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
  const std::string origin = base.scheme + "://" + base.authority;
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  std::string path = base.target.substr(0, base.target.find('?'));
  if (location.empty()) return origin + base.target;
  if (location.front() == '?') return origin + path + std::string(location);
  // A relative path replaces what follows the last slash: with the base target "/a/b?x=1", "c"
  // gives "/a/c", while "?y" in the line above gives "/a/b?y".
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
  // An unset variable gives no value, which differs from one that is set to empty text.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Goes through a comma-separated list and stops at the first entry that matches. Entries that
// cannot be parsed are skipped, so one bad entry does not disable the others.
bool NoProxyMatches(std::string_view list, std::string_view host_in, std::string_view port) {
  std::string host = Lower(host_in);
  auto host_v4 = ParseIPv4(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "name:port", "[v6]:port"; a bare IPv6 literal has several colons.
    std::string entry_port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < entry.size() && entry[close + 1] == ':') entry_port = entry.substr(close + 2);
      entry = entry.substr(1, close - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entry_port = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // An entry with a port applies to that port only. The comparison is textual, so "0443" does
    // not match "443".
    if (!entry_port.empty() && entry_port != port) continue;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      auto net = ParseIPv4(entry.substr(0, slash));
      std::string bits_text = entry.substr(slash + 1);
      // Ranges work for IPv4 only and need a numeric host: names are not resolved here, so a name
      // never matches a range.
      if (!net || !host_v4 || !IsDigits(bits_text) || bits_text.size() > 2) continue;
      unsigned bits = std::stoul(bits_text);
      if (bits > 32) continue;
      uint32_t a = 0;
      uint32_t b = 0;
      for (int i = 0; i < 4; ++i) {
        a = (a << 8) | (*net)[i];
        b = (b << 8) | (*host_v4)[i];
      }
      // 24 bits give the mask 0xFFFFFF00. Zero bits need their own case, because shifting a 32-bit
      // value by 32 is undefined.
      uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((a & mask) == (b & mask)) return true;
      continue;
    }
    // "*.corp.test", ".corp.test" and "corp.test" all end up as the last form, so each matches the
    // name itself as well as everything below it.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    if (entry.front() == '.') entry = entry.substr(1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The character before the suffix must be a dot: "x.corp.test" matches "corp.test", but
    // "xcorp.test" does not.
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxySetting>> ProxyFor(const std::string& host, const std::string& port, const EnvLookup& env) {
  return proxyFrom("https_proxy", "HTTPS_PROXY", host, port, env);
}

Result<std::optional<ProxySetting>> PlainProxyFor(const std::string& host, const std::string& port,
                                                  const EnvLookup& env) {
  return proxyFrom("http_proxy", "HTTP_PROXY", host, port, env);
}

Result<std::optional<ProxySetting>> ProxyForUrl(const ServerUrl& url, const EnvLookup& env) {
  // Every other scheme, "wss" included, uses the variables for HTTPS.
  if (url.scheme == "http") return PlainProxyFor(url.host, url.port, env);
  return ProxyFor(url.host, url.port, env);
}

Result<ProxySetting> ParseProxyUrl(std::string_view url) {
  // Error texts use this masked form, because the URL may contain a password.
  const std::string shown = Quote(WithoutUserInfo(Trim(url)));
  std::string_view rest = Trim(url);
  ProxySetting out;
  std::string default_port = "80";
  size_t scheme_end = rest.find("://");
  // Without a scheme the text is taken as a plain HTTP proxy, so "proxy:3128" is accepted and
  // "proxy" alone gets port 80.
  if (scheme_end != std::string_view::npos) {
    std::string scheme = Lower(rest.substr(0, scheme_end));
    if (scheme == "https") {
      out.tls = true;
      default_port = "443";
    } else if (scheme != "http") {
      return Errorf("proxy {}: unsupported proxy scheme {} (use http or https)", shown, Quote(scheme));
    }
    rest = rest.substr(scheme_end + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so an unescaped "@" in a password still parses.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    // The first colon separates user and password, so a password may contain colons; without one
    // the password is empty. Decoding comes after the split, so an encoded colon in the user name
    // does not move the boundary.
    size_t colon = user_info.find(':');
    auto user = PercentDecode(user_info.substr(0, colon));
    auto password = PercentDecode(colon == std::string_view::npos ? std::string_view{} : user_info.substr(colon + 1));
    if (!user || !password) return Errorf("proxy {}: invalid percent-encoding in the user information", shown);
    out.authorization = "Basic " + json::Base64Encode(*user + ":" + *password);
    rest = rest.substr(at + 1);
  }
  auto split = SplitHostPort(rest, default_port);
  if (!split.ok()) return Errorf("proxy {}: {}", shown, split.error());
  out.host = split->first;
  out.port = split->second;
  out.host_is_ip = ParseIPv4(out.host).has_value() || LooksLikeIPv6(out.host);
  return out;
}

}  // namespace q9::websocket
