// Request signing of the connection to the management server: what is signed (the signing
// string), the RSA-SHA256 signature over it, and the client-info header that names the device.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace q9::websocket::signing {

// The header that, when present and not empty, lists the fields to sign.
inline constexpr std::string_view kSignHeadersHeader = "X-Q9-Sign-Headers";

// The parts of an HTTP request that signing can see.
struct Request {
  std::string method;
  std::string host;
  std::string path;       // the URL path
  std::string raw_query;  // the query without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header `name` (compared without regard to ASCII case); empty when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
};

// A request for `url` ("scheme://host[:port]/path?query"); a URL without scheme or host fails.
Result<Request> NewRequest(std::string method, std::string_view url, std::string body = "");

// Resolves a parenthesised pseudo-field name to its value.
using FieldValueFunc = std::function<Result<std::string>(std::string_view name, const Request& request)>;

// The text that is signed. Without a "X-Q9-Sign-Headers" header: method, path, raw query and body
// joined by single spaces, each written even when empty. With it: one value per listed name,
// joined by single spaces; names are split at every character that is not a letter, a digit,
// "-", "(" or ")"; a name beginning with "(" goes to `field_value`, any other is a header value.
Result<std::string> GetSignString(const Request& request, const FieldValueFunc& field_value);

// "(body)", "(host)", "(path)" (path plus "?" and query when there is one) and "(method)";
// anything else fails with "Bad field <name>".
Result<std::string> GetSignFieldValueDefault(std::string_view name, const Request& request);

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with the private key given as the Base64 text of a
// DER-encoded PKCS#1 RSA private key. Returns the raw signature bytes.
Result<std::string> RsaSignWithSha256(std::string_view base64_private_key, std::string_view data);

// The Base64 signature of the request's signing string (the "X-Q9-Signature" header value).
Result<std::string> getSignData(std::string_view base64_private_key, const Request& request);

// The Base64 of {"tenant":...,"role":"device","uuid":...} (the "X-Q9-User-Info" header value).
Result<std::string> getClientInfoHeader(std::string_view device_id, std::string_view tenant);

}  // namespace q9::websocket::signing
