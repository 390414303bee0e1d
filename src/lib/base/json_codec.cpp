/*
 * Holds the JSON helpers that need no template: texts for type errors, Base64 through OpenSSL, and
 * parsing that reports failure as an Error. Codec<Bytes>::Decode joins them, sending a non-string
 * to TypeMismatch and a string to Base64Decode. Parse turns the parser's exceptions into values,
 * while Codec<Raw>::Encode and UndecodedText use its non-throwing calls.
 */
#include "base/json_codec.h"

#include <openssl/evp.h>

namespace q9::json {

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "number";
  }
}

Error TypeMismatch(const Value& v, std::string_view expected) {
  // Only a number shows its value; for other types the name alone appears, which keeps string
  // contents out of the message.
  std::string shown = v.is_number() ? "number " + v.dump() : std::string(TypeName(v));
  return Errorf("json: cannot unmarshal {} into a value of type {}", shown, expected);
}

std::string Base64Encode(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. The NUL
  // that OpenSSL adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/' || c == '=';
    if (!ok) return Error::New("illegal base64 data: unexpected character");
  }
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  // At most two trailing '=' count as padding, so "====" still has one in the rest and fails.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) {
    return Error::New("illegal base64 data: misplaced padding");
  }
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::New("illegal base64 data");
  // OpenSSL counts padding as decoded zero bytes: "TQ==" returns 3, and taking off pad = 2 leaves
  // the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

void Codec<Raw>::Encode(Value& out, const Raw& v) {
  if (v.text.empty()) {
    out = nullptr;
    return;
  }
  Value parsed = Value::parse(v.text, nullptr, false);
  // Encode has no way to report an error, so text that does not parse is written as null.
  out = parsed.is_discarded() ? Value(nullptr) : std::move(parsed);
}

Error Codec<Bytes>::Decode(const Value& in, Bytes& v) {
  if (!in.is_string()) return TypeMismatch(in, "base64 string");
  Result<std::string> decoded = Base64Decode(in.get_ref<const std::string&>());
  if (!decoded.ok()) return decoded.error();
  v = Bytes(std::move(decoded).value());
  return {};
}

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

std::string UndecodedText(std::string_view text, std::string_view what) {
  if (!Value::accept(text)) return fmt::format("{} bytes that are not JSON", text.size());
  return fmt::format("{} bytes of JSON that are not {}", text.size(), what);
}

namespace detail {
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

}  // namespace q9::json
