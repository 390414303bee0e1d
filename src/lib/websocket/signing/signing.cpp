/*
 * Builds the text that stands for a request, signs it with an RSA key and encodes the signature
 * for use in a header. getSignData runs the whole path: GetSignString joins the request's parts,
 * and RsaSignWithSha256 decodes the key, checks its form and signs. NewRequest fills a Request
 * from a URL but leaves its headers empty, so a list of fields to sign has to be added before
 * signing.
 */
#include "websocket/signing/signing.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "base/go_format.h"
#include "base/json_codec.h"
#include "protocol/payloads.h"

namespace q9::websocket::signing {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '(' || c == ')';
}

// Any run of other characters separates names, so "(path), Date;;X-Id" gives "(path)", "Date" and
// "X-Id", and no name is empty. The results are views into `list`, which must outlive them.
std::vector<std::string_view> splitNames(std::string_view list) {
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && !isNameChar(list[i])) ++i;
    size_t start = i;
    while (i < list.size() && isNameChar(list[i])) ++i;
    if (i > start) names.push_back(list.substr(start, i - start));
  }
  return names;
}

// Reports the oldest queued OpenSSL error and empties the queue, so that a later failure on this
// thread does not pick up what is left of this one.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads one DER tag and length at `pos`; returns false when they do not fit in `der`.
bool readTagLength(std::string_view der, size_t& pos, unsigned char& tag, size_t& length) {
  if (pos + 2 > der.size()) return false;
  tag = static_cast<unsigned char>(der[pos++]);
  size_t first = static_cast<unsigned char>(der[pos++]);
  if (first < 0x80) {
    length = first;
  } else {
    // The low seven bits count the length bytes that follow: 82 01 0A has two of them, giving
    // 0x010A, or 266.
    size_t count = first & 0x7f;
    // A count of zero is the indefinite form, which DER forbids; a count above the size of size_t
    // would shift leading bytes out of the result.
    if (count == 0 || count > sizeof(size_t) || pos + count > der.size()) return false;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(der[pos++]);
  }
  // `pos` is at most the size here, so the subtraction cannot wrap, whereas adding a huge length
  // to `pos` could.
  return length <= der.size() - pos;
}

// PKCS#1 RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }; a PKCS#8 wrapper has
// a SEQUENCE (the algorithm) in second place. Only the former is a PKCS#1 key.
bool looksLikePkcs1(std::string_view der) {
  size_t pos = 0;
  unsigned char tag = 0;
  size_t length = 0;
  if (!readTagLength(der, pos, tag, length) || tag != 0x30) return false;
  // `pos` is not moved past the SEQUENCE's content, so this reads the first element inside it.
  if (!readTagLength(der, pos, tag, length) || tag != 0x02) return false;
  // Skips the version's value to reach the second element; readTagLength has already checked that
  // it fits.
  pos += length;
  return readTagLength(der, pos, tag, length) && tag == 0x02;
}

// Parses exactly one DER-encoded PKCS#1 RSAPrivateKey, nothing before or after it.
Result<Pkey> parsePkcs1PrivateKey(std::string_view der) {
  if (!looksLikePkcs1(der)) return Error::New("asn1: structure error: not a PKCS#1 RSA private key");
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr,
                                    nullptr),
      OSSL_DECODER_CTX_free);
  if (!ctx) return Error::New(opensslError("no decoder for RSA private keys"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // The decoder advances `data` and lowers `left` by what it consumed, which is how trailing bytes
  // are noticed below.
  if (der.empty() || OSSL_DECODER_from_data(ctx.get(), &data, &left) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Error::New("asn1: structure error: not a PKCS#1 RSA private key");
  }
  Pkey owned(key);
  if (left != 0) return Error::New("asn1: syntax error: trailing data");
  return owned;
}

}  // namespace

// An absent header and one with an empty value look the same to the caller.
std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return "";
}

Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return Errorf("parse {}: missing scheme", Quote(url));
  std::string_view rest = url.substr(scheme_end + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t path_start = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, path_start);
  if (host.empty()) return Errorf("parse {}: missing host", Quote(url));
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Errorf("parse {}: invalid control character in URL", Quote(url));
  }
  Request request;
  request.method = std::move(method);
  request.host = std::string(host);
  request.body = std::move(body);
  if (path_start != std::string_view::npos) {
    std::string_view target = rest.substr(path_start);
    size_t q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) request.raw_query = std::string(target.substr(q + 1));
  }
  return request;
}

Result<std::string> GetSignFieldValueDefault(std::string_view name, const Request& request) {
  if (name == "(body)") return request.body;
  if (name == "(host)") return request.host;
  if (name == "(path)") {
    // An empty path becomes "/" here, while the default signing string in GetSignString writes it
    // as it is.
    std::string uri = request.path.empty() ? "/" : request.path;
    if (!request.raw_query.empty()) uri += "?" + request.raw_query;
    return uri;
  }
  if (name == "(method)") return request.method;
  return Errorf("Bad field {}", name);
}

Result<std::string> GetSignString(const Request& request, const FieldValueFunc& field_value) {
  std::string list = request.Header(kSignHeadersHeader);
  if (list.empty()) {
    // Empty parts keep their separators: a GET of "/a" without query or body gives "GET /a"
    // followed by two spaces.
    return request.method + " " + request.path + " " + request.raw_query + " " + request.body;
  }
  std::vector<std::string_view> names = splitNames(list);
  if (names.empty()) return Errorf("No available field in {}: {}", kSignHeadersHeader, list);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    // Reading the first character is valid because splitNames returns no empty names.
    if (names[i].front() == '(') {
      out += TRY(field_value(names[i], request));
    } else {
      // A listed header that is absent adds an empty value but keeps its space, so the other
      // values hold their positions.
      out += request.Header(names[i]);
    }
  }
  return out;
}

Result<std::string> RsaSignWithSha256(std::string_view base64_private_key, std::string_view data) {
  Result<std::string> der = json::Base64Decode(base64_private_key);
  if (!der.ok()) return Errorf("private key decode error: {}", der.error());
  Result<Pkey> key = parsePkcs1PrivateKey(*der);
  // Wipes the decoded private key before the result is checked, so it is cleared on the error path
  // too.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key.ok()) return Errorf("ParsePKCS1PrivateKey err: {}", key.error());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
  size_t size = 0;
  std::string signature;
  // The chain stops at the first failure, so `pctx` is used only after the init call has set it.
  // The last call passes no buffer and only asks how much room the signature needs.
  bool ok =
      md && EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key->get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call stores the length actually written, which may be less than the room first
    // asked for.
    signature.resize(size);
  }
  if (!ok) return Errorf("Error from signing:: {}", Error::New(opensslError("signing failed")));
  return signature;
}

Result<std::string> getSignData(std::string_view base64_private_key, const Request& request) {
  std::string text = TRY(GetSignString(request, GetSignFieldValueDefault));
  std::string signature = TRY(RsaSignWithSha256(base64_private_key, text));
  return json::Base64Encode(signature);
}

Result<std::string> getClientInfoHeader(std::string_view device_id, std::string_view tenant) {
  protocol::WebsocketClientInfo info;
  info.tenant = std::string(tenant);
  info.role = "device";
  info.uuid = std::string(device_id);
  return json::Base64Encode(json::ToJson(info));
}

}  // namespace q9::websocket::signing
