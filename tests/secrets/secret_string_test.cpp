// Copies of a secret in ordinary memory are wiped before their memory is released.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "base/secret.h"
#include "base/secret_json.h"
#include "freed_memory.h"

namespace q9 {
namespace {

using test::FreedMemoryWatch;

// Its 46 characters exceed a std::string's inline buffer, so a plain copy always takes a heap
// block that the watch can see.
constexpr std::string_view kSecret = "correct horse battery staple, 0123456789abcdef";

// The counter-check for the zero counts below: one plain string, released at the inner brace,
// gives exactly one hit.
TEST(FreedMemoryWatch, SeesAClearCopyThatIsFreed) {
  FreedMemoryWatch watch({kSecret});
  {
    std::string plain(kSecret);
    EXPECT_EQ(plain.size(), kSecret.size());
  }
  EXPECT_EQ(watch.Hits(), 1U) << "without it no test here could fail";
}

TEST(SecretString, NoBufferItUsedIsReleasedWithTheSecret) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"grown byte by byte",
       [] {
         SecretString s;
         for (char c : kSecret) s.push_back(c);
         // A hit needs the whole secret, which buffers outgrown in the loop do not hold yet. This
         // step goes from 46 to 92 characters, so a buffer given up here would hold it.
         s.append(kSecret);
       }},
      {"copied, then moved over another",
       [] {
         SecretString s(kSecret);
         SecretString copy = s;
         SecretString other(std::string_view("another value, long enough for its own buffer"));
         other = std::move(copy);
         // other holds the secret at this point, so the short value must not leave the rest of it
         // behind.
         other = std::string_view("short");
       }},
      {"resized and cleared",
       [] {
         SecretString s(kSecret);
         // Growing to 1000 characters makes the secret move to a larger buffer; the old one must
         // be wiped.
         s.resize(1000);
         s.clear();
       }},
      {"taken from a std::string",
       [] {
         std::string source(kSecret);
         // source is an ordinary string whose buffer is released at the end of the case, so Take
         // has to wipe it as well as empty it.
         SecretString s = SecretString::Take(source);
         EXPECT_TRUE(source.empty());
         EXPECT_EQ(s, kSecret);
       }},
      {"std::string wiped before it goes",
       [] {
         std::string s(kSecret);
         WipeString(s);
         EXPECT_TRUE(s.empty());
       }},
  };
  for (const Case& c : cases) {
    // A new watch starts with all counts at zero, so a hit belongs to the case named in the
    // message.
    FreedMemoryWatch watch({kSecret});
    c.run();
    EXPECT_EQ(watch.Hits(), 0U) << c.name;
  }
}

// The secret is not the last field: encoding the fields after it must not copy it.
struct Sealed {
  SecretString key;
  std::string label;
  int64_t version = 0;
};
Q9_JSON_FIELDS(Sealed, Q9_FIELD("key", key), Q9_FIELD("label", label), Q9_FIELD("version", version))

TEST(SecretJson, EncodesLikeToJsonWithoutLeavingTheSecretBehind) {
  Sealed record{SecretString(kSecret), "device", 3};
  // Made before the watch starts: this encoding leaves clear copies, as the end of the test shows.
  const std::string expected = json::ToJson(record);
  {
    FreedMemoryWatch watch({kSecret});
    SecretString text = json::ToSecretJson(record);
    EXPECT_TRUE(text == expected);
    // Gives up the encoded text while the watch is still counting; otherwise it would be released
    // only after the check.
    text = std::string_view();
    EXPECT_EQ(watch.Hits(), 0U);
  }
  FreedMemoryWatch watch({kSecret});
  {
    std::string text = json::ToJson(record);
    EXPECT_FALSE(text.empty());
  }
  EXPECT_GT(watch.Hits(), 0U) << "the ordinary encoding leaves copies: the reason for the other one";
}

TEST(SecretJson, DecodesAndWipesNestedStrings) {
  FreedMemoryWatch watch({kSecret});
  {
    json::Value value = json::Value::object();
    value.get_ref<json::Value::object_t&>().reserve(2);  // no copies of the members as it grows
    value["nested"]["key"] = kSecret;
    value["list"] = json::Value::array();
    value["list"].get_ref<json::Value::array_t&>().reserve(2);
    value["list"].emplace_back(kSecret);
    value["list"].emplace_back(1);
    Sealed decoded;
    // The nested object has only a key, and decoding still succeeds without label and version.
    EXPECT_FALSE(json::Decode(value["nested"], decoded));
    EXPECT_EQ(decoded.key, kSecret);
    // Must reach the strings inside both the object and the array, since value is released at the
    // brace below with the watch still active.
    json::WipeStrings(value);
    EXPECT_EQ(value["nested"]["key"], "");
  }
  EXPECT_EQ(watch.Hits(), 0U);
}

}  // namespace
}  // namespace q9
