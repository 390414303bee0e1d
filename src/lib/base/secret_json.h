// JSON that carries a secret without leaving clear copies on the heap: a SecretString field
// encodes as a JSON string, and ToSecretJson writes the text into a SecretString and zeros every
// string of the intermediate JSON value before that value is freed.
#pragma once

#include "base/json_codec.h"
#include "base/secret.h"

namespace q9::json {

template <>
struct Codec<SecretString> {
  // The value's string is a clear copy: whoever holds the value wipes it (WipeStrings).
  static void Encode(Value& out, const SecretString& v) { out = v.view(); }
  static Error Decode(const Value& in, SecretString& v) {
    if (!in.is_string()) return TypeMismatch(in, "string");
    v = in.get_ref<const std::string&>();
    return {};
  }
};

// Zeros every string value inside `value` in place (object keys are not secrets and stay).
void WipeStrings(Value& value) noexcept;

// Compact JSON text of `value`, exactly as ToJson writes it, built in wiped memory.
SecretString DumpSecret(const Value& value);

// Encodes a record as ToJson does, into a SecretString; the intermediate value's strings are
// zeroed on every way out.
template <class T>
SecretString ToSecretJson(const T& v) {
  struct WipeOnExit {
    Value& value;
    ~WipeOnExit() { WipeStrings(value); }
  };
  Value out;
  WipeOnExit wipe{out};
  json::Encode(out, v);
  return DumpSecret(out);
}

}  // namespace q9::json
