/*
 * Pins down how structs listed with Q9_JSON_FIELDS become JSON text and are read back, and how the
 * Base64 helpers treat good and bad input. Outer mixes scalars, lists, a map, nested structs,
 * bytes and raw JSON, so one value passes through many field kinds at once. The encoding test
 * compares the whole output string, while the decoding tests look at single fields or only at
 * whether an error came back. Nothing is shared between the tests but the struct definitions.
 */
#include "base/json_codec.h"

#include <gtest/gtest.h>

namespace q9::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};
Q9_JSON_FIELDS(Inner, Q9_FIELD("name", name), Q9_FIELD("count", count))

struct Outer {
  std::string channel;
  bool flag = false;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> list;
  Bytes blob;
  Raw data;
  std::map<std::string, int> scores;
  std::string Channel;  // differs only in case from "channel": exact match wins
  int32_t small = 0;
};
Q9_JSON_FIELDS(Outer, Q9_FIELD("channel", channel), Q9_FIELD("flag", flag), Q9_FIELD("tags", tags),
               Q9_FIELD("inner", inner), Q9_FIELD("list", list), Q9_FIELD("blob", blob), Q9_FIELD("data", data),
               Q9_FIELD("scores", scores), Q9_FIELD("Channel", Channel), Q9_FIELD("small", small))

struct Empty {};
Q9_JSON_FIELDS(Empty)

TEST(JsonCodec, EncodesKeysInDeclaredOrder) {
  Outer o;
  o.channel = "x";
  o.tags = {"a"};
  o.inner = {"n", 2};
  o.blob = Bytes("hi");
  o.data = Raw{R"({"z":1,"a":2})"};
  // The scores are inserted as b, a but come out as a, b, because std::map iterates in key order.
  // The raw data keeps z before a, since its text is copied and not re-sorted.
  o.scores = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(ToJson(o),
            R"({"channel":"x","flag":false,"tags":["a"],"inner":{"name":"n","count":2},"list":[],)"
            R"("blob":"aGk=","data":{"z":1,"a":2},"scores":{"a":1,"b":2},"Channel":"","small":0})");
  EXPECT_EQ(ToJson(Empty{}), "{}");
}

TEST(JsonCodec, DecodesExactThenCaseInsensitiveIgnoringUnknownAndAbsent) {
  // CHANNEL folds to channel, the first declared match, and arrives before the exact key, so
  // "exact" has to replace "first-fold".
  auto r = FromJson<Outer>(
      R"({"CHANNEL":"first-fold","Channel":"exact-upper","channel":"exact","FLAG":true,"unknown":[1,2],"Inner":{"NAME":"n"},)"
      R"("blob":"","DATA":{"k":[1]},"scores":{"q":3}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->channel, "exact");
  EXPECT_EQ(r->Channel, "exact-upper");  // a folded key goes to the first field that matches it
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->inner.name, "n");
  EXPECT_EQ(r->inner.count, 0);
  // An empty string in the JSON is a present but empty blob; only a JSON null sets the null flag.
  EXPECT_FALSE(r->blob.null);
  EXPECT_EQ(r->blob.data, "");
  EXPECT_EQ(r->data.text, R"({"k":[1]})");
  EXPECT_EQ(r->scores.at("q"), 3);
  EXPECT_TRUE(r->tags.empty());
}

TEST(JsonCodec, NullLeavesFieldsEmptyButRawKeepsIt) {
  auto r = FromJson<Outer>(R"({"channel":null,"tags":null,"blob":null,"data":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->channel, "");
  EXPECT_TRUE(r->blob.null);
  EXPECT_EQ(r->data.text, "null");
  // A Raw field tells the two cases apart: an explicit null is kept as the text "null", an absent
  // key leaves the text empty.
  auto absent = FromJson<Outer>("{}");
  EXPECT_EQ(absent->data.text, "");
  EXPECT_TRUE(FromJson<Empty>("null").ok());
}

TEST(JsonCodec, WrongTypesFail) {
  // 4294967296 is 2^32: cut to 32 bits it would be 0, so the range has to be checked before
  // narrowing. The last entry is an object without its closing brace.
  const char* bad[] = {
      R"({"channel":1})",      R"({"flag":"true"})",     R"({"tags":"a"})",
      R"({"tags":[1]})",       R"({"inner":[]})",        R"({"inner":{"count":1.5}})",
      R"({"small":4294967296})", R"({"blob":"***"})",    R"({"scores":{"a":"b"}})",
      R"([])",                 R"("text")",              "not json",
      "",                      R"({"channel":"x")",
  };
  for (const char* text : bad) EXPECT_TRUE(FromJson<Outer>(text).has_error()) << text;
}

TEST(JsonCodec, Base64RoundTripsAndRejectsBadInput) {
  // Lengths 0 to 4 go through each padding case. The two-byte string needs its explicit length, as
  // a plain literal would end at the NUL.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)).value(), s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // In turn: a length that is no multiple of four, padding in the middle, a single digit whose 6
  // bits cannot fill a byte, and a trailing newline.
  for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zm9v\n"}) EXPECT_TRUE(Base64Decode(bad).has_error()) << bad;
}

}  // namespace
}  // namespace q9::json
