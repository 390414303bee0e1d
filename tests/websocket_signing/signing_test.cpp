/*
 * Checks the signing-string builder, the RSA signer and the two header builders against exact
 * expected text, and URL parsing against inputs it must refuse. One generated RSA key serves both
 * sides: its private half goes to the signer as Base64 DER, and the same key object then verifies
 * the result through OpenSSL. Signing strings are written out literally, so a single space more or
 * less fails a test.
 */
#include "websocket/signing/signing.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "base/json_codec.h"

namespace q9::websocket::signing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// One RSA key for the whole suite, and its private half as the agent stores it.
struct TestKey {
  // The 2048-bit size fixes the signature length: 2048 / 8 = 256 bytes, which the tests below
  // count on.
  Pkey key{EVP_RSA_gen(2048), EVP_PKEY_free};
  // Encodes the key as binary DER in the named structure. Because data starts as null, the encoder
  // allocates the buffer itself, so it is copied into the string and then released with
  // OPENSSL_free.
  std::string Der(const char* structure, int selection) const {
    unsigned char* data = nullptr;
    size_t size = 0;
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "DER", structure, nullptr);
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &size), 1);
    OSSL_ENCODER_CTX_free(ctx);
    std::string out(reinterpret_cast<char*>(data), size);
    OPENSSL_free(data);
    return out;
  }
  // For an RSA key, "type-specific" means the PKCS#1 form, the one the signer accepts. The PKCS#8
  // form below wraps the same key and serves as a refused input.
  std::string Pkcs1Base64() const { return json::Base64Encode(Der("type-specific", OSSL_KEYMGMT_SELECT_KEYPAIR)); }
  std::string Pkcs8Base64() const { return json::Base64Encode(Der("PrivateKeyInfo", OSSL_KEYMGMT_SELECT_KEYPAIR)); }

  // Checks with OpenSSL directly rather than with the code under test. pctx belongs to md, so
  // freeing md releases both.
  bool Verifies(const std::string& data, const std::string& signature) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

// Generated on first use and then shared, since making an RSA key is slow.
const TestKey& Key() {
  static const TestKey key;
  return key;
}

Request ConnectionRequest() {
  Result<Request> r = NewRequest("GET", "wss://q9.example.com/ws/v1/websocket");
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(GetSignString, DefaultFormOfTheConnectionRequest) {
  Result<std::string> text = GetSignString(ConnectionRequest(), GetSignFieldValueDefault);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Method, path, query and body are joined by single spaces. Query and body are empty here, so
  // two spaces remain at the end.
  EXPECT_EQ(*text, "GET /ws/v1/websocket  ");
}

TEST(GetSignString, DefaultFormWritesEveryPartEvenWhenEmpty) {
  Result<Request> r = NewRequest("POST", "https://h:8443/a/b?x=1&y=2", "{\"k\":1}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*GetSignString(*r, GetSignFieldValueDefault), "POST /a/b x=1&y=2 {\"k\":1}");
  Request bare;
  // Four empty parts still have their three separators.
  EXPECT_EQ(*GetSignString(bare, GetSignFieldValueDefault), "   ");
}

TEST(GetSignString, HeaderListForm) {
  Result<Request> r = NewRequest("PUT", "https://api.example.com:8443/v1/items?id=7", "payload");
  ASSERT_TRUE(r.ok());
  // Mixed separators and mixed letter case on purpose: space, comma, semicolon and tab all split
  // the list, and header names match in any case. In this form (path) carries the query and (host)
  // the port. x-missing gives an empty value, hence the space at the end of the result.
  r->headers = {{"x-q9-sign-headers", "(method) (path),(host);X-Date  (body)\tx-missing"},
                {"X-DATE", "Tue, 01 Dec 2026"}};
  Result<std::string> text = GetSignString(*r, GetSignFieldValueDefault);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "PUT /v1/items?id=7 api.example.com:8443 Tue, 01 Dec 2026 payload ");

  // The body is still there after signing.
  EXPECT_EQ(r->body, "payload");
}

TEST(GetSignString, HeaderListErrors) {
  Request r = ConnectionRequest();
  // A list made of separators alone names no field, which is an error and not an empty signing
  // string. The message repeats the header value unchanged.
  r.headers = {{"X-Q9-Sign-Headers", " ;, "}};
  Result<std::string> none = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No available field in X-Q9-Sign-Headers:  ;, ");

  r.headers = {{"X-Q9-Sign-Headers", "(method) (query)"}};
  Result<std::string> bad = GetSignString(r, GetSignFieldValueDefault);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Bad field (query)");
}

TEST(GetSignString, PseudoFieldsGoToTheGivenFunction) {
  Request r = ConnectionRequest();
  r.headers = {{"X-Q9-Sign-Headers", "(custom) (path)"}};
  // The callback gets the name with its parentheses still on, as the expected "<(custom)>" shows,
  // and may accept names the default function would refuse.
  auto fields = [](std::string_view name, const Request&) -> Result<std::string> {
    return "<" + std::string(name) + ">";
  };
  EXPECT_EQ(*GetSignString(r, fields), "<(custom)> <(path)>");
}

TEST(GetSignFieldValueDefault, PathWithoutQueryHasNoQuestionMark) {
  Request r = ConnectionRequest();
  EXPECT_EQ(*GetSignFieldValueDefault("(path)", r), "/ws/v1/websocket");
  EXPECT_EQ(*GetSignFieldValueDefault("(host)", r), "q9.example.com");
  EXPECT_EQ(*GetSignFieldValueDefault("(method)", r), "GET");
  EXPECT_EQ(*GetSignFieldValueDefault("(body)", r), "");
}

TEST(RsaSignWithSha256, SignatureVerifiesWithThePublicHalf) {
  const std::string text = "GET /ws/v1/websocket  ";
  Result<std::string> signature = RsaSignWithSha256(Key().Pkcs1Base64(), text);
  ASSERT_TRUE(signature.ok()) << signature.error().message();
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(Key().Verifies(text, *signature));
  // One trailing space fewer, then one more: the signature covers the empty query and body through
  // their separators.
  EXPECT_FALSE(Key().Verifies("GET /ws/v1/websocket ", *signature));
  EXPECT_FALSE(Key().Verifies("GET /ws/v1/websocket   ", *signature));
  // PKCS#1 v1.5 is deterministic.
  EXPECT_EQ(*RsaSignWithSha256(Key().Pkcs1Base64(), text), *signature);
}

TEST(RsaSignWithSha256, KeyErrors) {
  Result<std::string> not_base64 = RsaSignWithSha256("not base64!", "data");
  ASSERT_FALSE(not_base64.ok());
  // rfind with position 0 tests for a prefix, so the detail after the colon may vary.
  EXPECT_EQ(not_base64.error().message().rfind("private key decode error: ", 0), 0u);

  // These keys all pass Base64 decoding and must fail in the parser: bytes that are no key, the
  // PKCS#8 wrapping, nothing at all, and a good key with one extra byte behind it.
  for (const std::string& key : {json::Base64Encode("not a key"), Key().Pkcs8Base64(), std::string(),
                                 json::Base64Encode(*json::Base64Decode(Key().Pkcs1Base64()) + "x")}) {
    Result<std::string> parsed = RsaSignWithSha256(key, "data");
    ASSERT_FALSE(parsed.ok()) << key.size();
    EXPECT_EQ(parsed.error().message().rfind("ParsePKCS1PrivateKey err: ", 0), 0u) << parsed.error().message();
  }
}

TEST(GetSignData, IsTheBase64SignatureOfTheSigningString) {
  Result<std::string> header = getSignData(Key().Pkcs1Base64(), ConnectionRequest());
  ASSERT_TRUE(header.ok()) << header.error().message();
  Result<std::string> signature = json::Base64Decode(*header);
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(Key().Verifies("GET /ws/v1/websocket  ", *signature));
  // 256 = 85 * 3 + 1, so the last group holds one byte and is padded with two equals signs.
  EXPECT_EQ(header->back(), '=') << "a 256-byte signature ends in padding";
}

TEST(GetClientInfoHeader, FixedKeysInFixedOrder) {
  struct Case {
    const char* tenant;
    const char* uuid;
    const char* json;
  };
  // The last case shows that quotes and backslashes in the tenant are escaped in the JSON.
  const Case cases[] = {
      {"acme", "4C4C4544-0042-3510-8050-B4C04F564433",
       R"({"tenant":"acme","role":"device","uuid":"4C4C4544-0042-3510-8050-B4C04F564433"})"},
      {"", "", R"({"tenant":"","role":"device","uuid":""})"},
      {"t \"q\" \\", "u", R"({"tenant":"t \"q\" \\","role":"device","uuid":"u"})"},
  };
  for (const Case& c : cases) {
    // The uuid is passed first, although the tenant comes first in the JSON.
    Result<std::string> header = getClientInfoHeader(c.uuid, c.tenant);
    ASSERT_TRUE(header.ok());
    Result<std::string> decoded = json::Base64Decode(*header);
    ASSERT_TRUE(decoded.ok()) << *header;
    EXPECT_EQ(*decoded, c.json);
  }
}

TEST(NewRequest, RefusesUrlsThatDoNotParse) {
  // In turn: a line break inside the host, no scheme, and no host.
  EXPECT_FALSE(NewRequest("GET", "wss://q9.example.com\n/ws/v1/websocket").ok());
  EXPECT_FALSE(NewRequest("GET", "q9.example.com/ws").ok());
  EXPECT_FALSE(NewRequest("GET", "wss:///ws").ok());
}

}  // namespace
}  // namespace q9::websocket::signing
