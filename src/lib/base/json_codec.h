// The one JSON mechanism: records declare their fields once, in wire order, and one generic
// encoder and decoder serve them all.
//
//   struct Ping { std::string channel; int64_t seq = 0; };
//   Q9_JSON_FIELDS(Ping, Q9_FIELD("channel", channel), Q9_FIELD("seq", seq))
//
// Encoding writes the keys in the declared order. Decoding matches each key exactly, else
// without regard to ASCII case; unknown keys are ignored, absent keys and null leave the field as
// it was, and a value of the wrong JSON type fails the whole decoding.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace q9::json {

// Objects keep the order in which keys were inserted.
using Value = nlohmann::ordered_json;

// JSON text held as it came, decoded later by whoever understands it. Empty text means absent.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

// A byte string carried as standard Base64 with padding; `null` distinguishes "no value"
// (written as JSON null) from an empty value (written as "").
struct Bytes {
  std::string data;
  bool null = true;
  Bytes() = default;
  explicit Bytes(std::string d) : data(std::move(d)), null(false) {}
  bool operator==(const Bytes&) const = default;
};

std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  bool omit_empty = false;
};

std::string_view TypeName(const Value& v);
Error TypeMismatch(const Value& v, std::string_view expected);

template <class T, class = void>
struct Codec;

// Records declare their table with Q9_JSON_FIELDS, found by argument-dependent lookup.
template <class T>
concept HasFields = requires(const T* p) { JsonFieldsOf(p); };

template <class T>
void Encode(Value& out, const T& v) {
  Codec<T>::Encode(out, v);
}
template <class T>
Error Decode(const Value& in, T& v) {
  // null leaves the target as it was, except where the raw text itself is kept.
  if constexpr (!std::is_same_v<T, Raw> && !std::is_same_v<T, Value>) {
    if (in.is_null()) return {};
  }
  return Codec<T>::Decode(in, v);
}

template <>
struct Codec<std::string> {
  static void Encode(Value& out, const std::string& v) { out = v; }
  static Error Decode(const Value& in, std::string& v) {
    if (!in.is_string()) return TypeMismatch(in, "string");
    v = in.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Codec<bool> {
  static void Encode(Value& out, bool v) { out = v; }
  static Error Decode(const Value& in, bool& v) {
    if (!in.is_boolean()) return TypeMismatch(in, "bool");
    v = in.get<bool>();
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(Value& out, T v) { out = v; }
  static Error Decode(const Value& in, T& v) {
    if (in.is_number_unsigned()) {
      auto u = in.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return TypeMismatch(in, "integer in range");
      v = static_cast<T>(u);
      return {};
    }
    if (in.is_number_integer()) {
      auto i = in.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) return TypeMismatch(in, "unsigned integer");
        if (static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return TypeMismatch(in, "integer in range");
        }
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return TypeMismatch(in, "integer in range");
        }
      }
      v = static_cast<T>(i);
      return {};
    }
    return TypeMismatch(in, "integer");
  }
};

template <>
struct Codec<double> {
  static void Encode(Value& out, double v) { out = v; }
  static Error Decode(const Value& in, double& v) {
    if (!in.is_number()) return TypeMismatch(in, "number");
    v = in.get<double>();
    return {};
  }
};

template <>
struct Codec<Value> {
  static void Encode(Value& out, const Value& v) { out = v; }
  static Error Decode(const Value& in, Value& v) {
    v = in;
    return {};
  }
};

template <>
struct Codec<Raw> {
  static void Encode(Value& out, const Raw& v);
  static Error Decode(const Value& in, Raw& v) {
    v.text = in.dump();
    return {};
  }
};

template <>
struct Codec<Bytes> {
  static void Encode(Value& out, const Bytes& v) {
    if (v.null) {
      out = nullptr;
    } else {
      out = Base64Encode(v.data);
    }
  }
  static Error Decode(const Value& in, Bytes& v);
};

template <class T>
struct Codec<std::vector<T>> {
  static void Encode(Value& out, const std::vector<T>& v) {
    out = Value::array();
    for (const auto& item : v) {
      Value element;
      json::Encode(element, item);
      out.push_back(std::move(element));
    }
  }
  static Error Decode(const Value& in, std::vector<T>& v) {
    if (!in.is_array()) return TypeMismatch(in, "array");
    std::vector<T> items(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (Error err = json::Decode(in[i], items[i])) return err;
    }
    v = std::move(items);
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(Value& out, const std::optional<T>& v) {
    if (v) {
      json::Encode(out, *v);
    } else {
      out = nullptr;
    }
  }
  static Error Decode(const Value& in, std::optional<T>& v) {
    T inner{};
    if (Error err = json::Decode(in, inner)) return err;
    v = std::move(inner);
    return {};
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void Encode(Value& out, const std::map<std::string, T>& v) {
    out = Value::object();
    for (const auto& [key, item] : v) json::Encode(out[key], item);
  }
  static Error Decode(const Value& in, std::map<std::string, T>& v) {
    if (!in.is_object()) return TypeMismatch(in, "object");
    for (const auto& [key, item] : in.items()) {
      T decoded{};
      if (auto it = v.find(key); it != v.end()) decoded = it->second;
      if (Error err = json::Decode(item, decoded)) return err;
      v[key] = std::move(decoded);
    }
    return {};
  }
};

namespace detail {
bool EqualFoldAscii(std::string_view a, std::string_view b);

template <class Field>
bool IsEmptyValue(const Field& f, const auto& member) {
  (void)f;
  using M = std::remove_cvref_t<decltype(member)>;
  if constexpr (std::is_same_v<M, std::string>) {
    return member.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return member == M{};
  } else if constexpr (requires { member.empty(); }) {
    return member.empty();
  } else if constexpr (requires { member.has_value(); }) {
    return !member.has_value();
  } else {
    return false;
  }
}
}  // namespace detail

template <HasFields T>
struct Codec<T> {
  static void Encode(Value& out, const T& v) {
    out = Value::object();
    // Room for every field up front: an object is a vector of members, and growing it would copy
    // the members already encoded (a secret among them would be left behind in the old buffer).
    using Fields = decltype(JsonFieldsOf(static_cast<const T*>(nullptr)));
    out.get_ref<Value::object_t&>().reserve(std::tuple_size_v<Fields>);
    std::apply(
        [&](const auto&... field) {
          [[maybe_unused]] auto one = [&](const auto& f) {
            const auto& member = v.*(f.member);
            if (f.omit_empty && detail::IsEmptyValue(f, member)) return;
            json::Encode(out[std::string(f.key)], member);
          };
          (one(field), ...);
        },
        JsonFieldsOf(static_cast<const T*>(nullptr)));
  }

  static Error Decode(const Value& in, T& v) {
    if (!in.is_object()) return TypeMismatch(in, "object");
    Error failure;
    const auto fields = JsonFieldsOf(static_cast<const T*>(nullptr));
    for (const auto& [key, item] : in.items()) {
      // Exact match first, then a case-insensitive one, as the first matching field.
      bool matched = false;
      [[maybe_unused]] auto try_field = [&](const auto& f, bool exact) {
        if (matched || failure) return;
        if (exact ? f.key == key : detail::EqualFoldAscii(f.key, key)) {
          matched = true;
          if (Error err = json::Decode(item, v.*(f.member))) {
            failure = Errorf("json: cannot decode field \"{}\": {}", f.key, err);
          }
        }
      };
      std::apply([&](const auto&... f) { (try_field(f, true), ...); }, fields);
      std::apply([&](const auto&... f) { (try_field(f, false), ...); }, fields);
      if (failure) return failure;
    }
    return {};
  }
};

// Encodes a record (or any supported value) as compact JSON text.
template <class T>
std::string ToJson(const T& v) {
  Value out;
  json::Encode(out, v);
  return out.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Parses JSON text; a syntax error is returned as an error value. Its message quotes the text
// around the error.
Result<Value> Parse(std::string_view text);

// What may be said of `text` that did not decode as `what` ("a request") where the text itself
// must stay out of the log (it came through an encrypted channel): its length and whether it is
// JSON at all, never a byte of it nor the parser's quotation of it. "57 bytes that are not JSON",
// "23 bytes of JSON that are not a request".
std::string UndecodedText(std::string_view text, std::string_view what);

// Decodes JSON text into `target`. Empty text fails, like any text that is not JSON.
template <class T>
Error FromJson(std::string_view text, T& target) {
  Result<Value> parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  return json::Decode(parsed.value(), target);
}

template <class T>
Result<T> FromJson(std::string_view text) {
  T target{};
  if (Error err = FromJson(text, target)) return err;
  return target;
}

}  // namespace q9::json

#define Q9_JSON_FIELDS(Type, ...)                                 \
  [[maybe_unused]] inline auto JsonFieldsOf(const Type*) {       \
    using Self [[maybe_unused]] = Type;                           \
    return std::make_tuple(__VA_ARGS__);                          \
  }
#define Q9_FIELD(key, member) \
  ::q9::json::Field<Self, decltype(Self::member)> { key, &Self::member, false }
#define Q9_FIELD_OMITEMPTY(key, member) \
  ::q9::json::Field<Self, decltype(Self::member)> { key, &Self::member, true }
