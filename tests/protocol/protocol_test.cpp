/*
 * Pins the exact JSON text of the protocol's messages and the rules for reading them back.
 * Encoding takes two steps: EncodePayload turns a record into JSON, and EncodeMessage wraps that
 * text with a channel name. Decoding mirrors this: DecodeMessage splits the envelope but leaves
 * its data as raw text, which DecodePayload then reads as the record type the caller names. The
 * encoding tests compare whole strings, so a changed key order or an added space fails them. The
 * decoding tests cover key case, absent and null data, wrong types, nesting depth and round trips.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/message.h"
#include "protocol/payloads.h"

namespace q9::protocol {
namespace {

// Runs both encoding steps. If the payload fails, that is reported and an empty text is passed on,
// which EncodeMessage writes as null, so the caller's comparison fails as well instead of reading
// a missing value.
template <class T>
std::string Envelope(std::string_view channel, const T& payload) {
  Result<std::string> data = EncodePayload(payload);
  EXPECT_TRUE(data.ok());
  return EncodeMessage(channel, data.ok() ? *data : "");
}

TEST(EncodeTest, EmptyRequestsAreEmptyObjectsWithoutWhiteSpace) {
  EXPECT_EQ(Envelope(kChannelDeviceStatus, GetDeviceStatus{}), R"({"channel":"deviceStatus","data":{}})");
  EXPECT_EQ(Envelope(kChannelDeviceMetaKey, GetDeviceMetaKey{}), R"({"channel":"deviceMetaKey","data":{}})");
}

TEST(EncodeTest, RecordsWriteTheirKeysInWireOrder) {
  // The values are matched to fields by position. Many neighbours are strings, so swapping two
  // would still compile and show only in the text below. The memory size, 17179869184 or 2^34,
  // checks that the field is not cut to 32 bits.
  SystemInfo info{"Windows",   "pc-1", "1.0.0-00183", "0.3.39", "Xeon", 4,      8,
                  17179869184, "u-1",  "SN1",         "Win 11", "10.0", "amd64"};
  EXPECT_EQ(
      Envelope(kChannelSystemInfo, info),
      R"({"channel":"systemInfo","data":{"platform":"Windows","hostname":"pc-1","agentVersion":"1.0.0-00183",)"
      R"("agentApiVersion":"0.3.39","cpuBrand":"Xeon","cpuPhysicalCores":4,"cpuLogicalCores":8,)"
      R"("memory":17179869184,"uuid":"u-1","serialNumber":"SN1","os":"Win 11","osVersion":"10.0","arch":"amd64"}})");

  SystemStatus status{1700000000, 500, 200, true, "10.0.0.2"};
  EXPECT_EQ(
      *EncodePayload(status),
      R"({"uptime":1700000000,"storageTotal":500,"storageUsage":200,"diskEncrypted":true,"primaryIp":"10.0.0.2"})");

  GetUsers users{{{"alice", 0}, {"bob", 0}}, std::string(kIdTypeUsername)};
  EXPECT_EQ(*EncodePayload(users),
            R"({"users":[{"id":"alice","version":0},{"id":"bob","version":0}],"idType":"Username"})");

  // On this channel the payload is a bare array, not an object with a list inside. An empty list
  // must stay [] and not turn into null, as checked below.
  std::vector<ActivityMessage> events{{"info", 1700000000123, "alice", "User alice signed in"}};
  EXPECT_EQ(
      Envelope(kChannelLog, events),
      R"({"channel":"log","data":[{"level":"info","timestamp":1700000000123,"actor":"alice","event":"User alice signed in"}]})");
  EXPECT_EQ(Envelope(kChannelLog, std::vector<ActivityMessage>{}), R"({"channel":"log","data":[]})");

  // Quotes inside a log line must be escaped, or they would end the JSON string early.
  DeviceLogMessage logs{"service.log", {"line 1", "line \"2\""}};
  EXPECT_EQ(*EncodePayload(logs), R"({"file":"service.log","logs":["line 1","line \"2\""]})");

  WebsocketClientInfo client{"acme", "device", "4C4C4544-0042"};
  EXPECT_EQ(*EncodePayload(client), R"({"tenant":"acme","role":"device","uuid":"4C4C4544-0042"})");
}

TEST(EncodeTest, ChannelIsEscapedAndEmptyDataIsNull) {
  // Only the channel is treated as text to escape; the data is already JSON and goes in as it
  // stands.
  EXPECT_EQ(EncodeMessage("a\"b", "{}"), R"({"channel":"a\"b","data":{}})");
  // Empty data would leave nothing after the colon, which is not valid JSON, so null is written.
  EXPECT_EQ(EncodeMessage("x", ""), R"({"channel":"x","data":null})");
}

TEST(DecodeMessageTest, KeepsDataRawAndMatchesKeysIgnoringCase) {
  Result<Message> m = DecodeMessage(R"({"CHANNEL":"user","Data":{"users":[{"id":"1"}]},"extra":7})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->channel, "user");
  // The data is the input's own text, nested objects included, and is not parsed into a record at
  // this stage. The unknown key "extra" is ignored.
  EXPECT_EQ(m->data.text, R"({"users":[{"id":"1"}]})");
}

TEST(DecodeMessageTest, MissingDataIsEmptyAndFailsToDecodeWhileNullDecodesToAnEmptyRecord) {
  Result<Message> missing = DecodeMessage(R"({"channel":"deviceStatus"})");
  ASSERT_TRUE(missing.ok());
  // An absent key is not an error for the envelope. It leaves an empty text, which is not JSON, so
  // the failure comes only when the payload is decoded.
  EXPECT_TRUE(missing->data.text.empty());
  Result<DeviceStatusMessage> from_missing = DecodePayload<DeviceStatusMessage>(missing->data);
  EXPECT_FALSE(from_missing.ok());

  Result<Message> null_data = DecodeMessage(R"({"channel":"deviceStatus","data":null})");
  ASSERT_TRUE(null_data.ok());
  // Here the raw text is null, which is valid JSON and counts as a record with nothing set.
  Result<DeviceStatusMessage> from_null = DecodePayload<DeviceStatusMessage>(null_data->data);
  ASSERT_TRUE(from_null.ok()) << from_null.error().message();
  EXPECT_EQ(*from_null, DeviceStatusMessage{});
}

TEST(DecodeMessageTest, RejectsTextThatIsNotAnEnvelope) {
  // Covers empty and non-JSON text, a channel that is a number or an array, an array in place of
  // the envelope, and an object cut off after its first key.
  for (const char* text :
       {"", "not json", R"({"channel":5,"data":{}})", R"({"channel":["x"]})", "[1,2]", "{\"channel\":"}) {
    EXPECT_FALSE(DecodeMessage(text).ok()) << text;
  }
}

TEST(DecodeMessageTest, RefusesExcessiveNesting) {
  // Puts the given number of nested arrays inside the envelope, so nested(2) has [[]] as its data.
  // The envelope object is one more level, and the margin of 10 below keeps the test independent
  // of whether that level counts.
  auto nested = [](int depth) {
    return R"({"channel":"x","data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(DecodeMessage(nested(100)).ok());
  EXPECT_FALSE(DecodeMessage(nested(kMaxJsonDepth + 10)).ok());
  // Brackets inside strings do not count.
  std::string in_string = R"({"channel":"x","data":")" + std::string(2000, '[') + R"("})";
  EXPECT_TRUE(DecodeMessage(in_string).ok());
}

TEST(DecodePayloadTest, CapitalisedKeysAndUnknownKeys) {
  // "Users", "ID", "userName" and "VERSION" differ from the field names only in case and must
  // still match, inside list elements too. The unknown key holds an object, so skipping it means
  // skipping a nested value.
  Result<UserInfos> infos = DecodePayload<UserInfos>(
      json::Raw{R"({"Users":[{"ID":"u1","userName":"alice","uid":1001,"VERSION":3,"unknown":{"a":1}}],)"
                R"("notFound":["bob"],"forbidden":[],"idType":"ID"})"});
  ASSERT_TRUE(infos.ok()) << infos.error().message();
  ASSERT_EQ(infos->users.size(), 1u);
  EXPECT_EQ(infos->users[0].id, "u1");
  EXPECT_EQ(infos->users[0].username, "alice");
  EXPECT_EQ(infos->users[0].uid, 1001);
  EXPECT_EQ(infos->users[0].version, 3);
  // The input has no such key, so the field keeps its empty default.
  EXPECT_TRUE(infos->users[0].srpVerifier.empty());
  EXPECT_EQ(infos->notFound, std::vector<std::string>{"bob"});
  EXPECT_EQ(infos->idType, "ID");
}

TEST(DecodePayloadTest, WrongTypesFail) {
  struct Case {
    const char* name;
    // A plain function pointer, so that decoders for different record types fit in one table.
    Error (*decode)(const json::Raw&);
    const char* data;
  };
  // The null pointer only carries the type T and is never read. The unary plus turns the lambda,
  // which captures nothing, into the function pointer that Case holds.
  auto as = []<class T>(T*) { return +[](const json::Raw& raw) { return DecodePayload<T>(raw).error(); }; };
  // Values must be refused rather than converted: 1.5 is not rounded to a version, and 4294967296,
  // which is 2^32, would become 0 if cut to 32 bits.
  const Case cases[] = {
      {"error code as text", as((ErrorMessage*)nullptr), R"({"code":"3"})"},
      {"status as number", as((DeviceStatusMessage*)nullptr), R"({"status":1})"},
      {"key as object", as((DeviceMetaKeyMessage*)nullptr), R"({"key":{}})"},
      {"users as object", as((UserInfos*)nullptr), R"({"users":{}})"},
      {"uid as text", as((UserInfos*)nullptr), R"({"users":[{"uid":"1"}]})"},
      {"notFound element as number", as((UserInfos*)nullptr), R"({"notFound":[1]})"},
      {"version as fraction", as((UserChangeMessage*)nullptr), R"({"version":1.5})"},
      {"group version as bool", as((GroupChangeMessage*)nullptr), R"({"version":true})"},
      {"command timestamp as text", as((CommandMessage*)nullptr), R"({"timestamp":"1"})"},
      {"upgrade url as number", as((DeviceUpgrade*)nullptr), R"({"url":1})"},
      {"notify action as array", as((NotifyDeviceMessage*)nullptr), R"({"action":[]})"},
      {"payload not an object", as((NotifyDeviceMessage*)nullptr), R"("fullsync")"},
      {"payload not json", as((NotifyDeviceMessage*)nullptr), R"({"action":)"},
      {"cores beyond 32 bits", as((SystemInfo*)nullptr), R"({"cpuPhysicalCores":4294967296})"},
  };
  // An Error tests true when it holds a failure, so a payload that decoded without complaint fails
  // its case here.
  for (const Case& c : cases) EXPECT_TRUE(c.decode(json::Raw{c.data})) << c.name;
}

TEST(DecodePayloadTest, InboundRecordsRoundTrip) {
  // The whole record is compared, so a field that only one direction handles comes back empty and
  // fails. Almost every field has a value of its own, which also shows up values that land in the
  // wrong place.
  UserInfos infos{
      {"x"},
      {"y"},
      {{"id", "alice", "Alice A", "argon2", "m=1", "ab", "cd", "Active", 1001, 513, "TOTP", "administrator", 9}},
      "ID"};
  EXPECT_EQ(*DecodePayload<UserInfos>(json::Raw{*EncodePayload(infos)}), infos);
  // The build number is text, so its leading zeros must survive the trip.
  DeviceUpgrade upgrade{"1", "0", "0", "00200", "http://example/pkg.msi", "d41d8cd98f00b204e9800998ecf8427e"};
  EXPECT_EQ(*DecodePayload<DeviceUpgrade>(json::Raw{*EncodePayload(upgrade)}), upgrade);
  ErrorMessage error{4, "duplicate", 17};
  EXPECT_EQ(*DecodePayload<ErrorMessage>(json::Raw{*EncodePayload(error)}), error);
  CommandMessage command{"c1", "echo", "run", 5};
  EXPECT_EQ(*DecodePayload<CommandMessage>(json::Raw{*EncodePayload(command)}), command);
  UserChangeMessage change{"u1", "alice", "updated", "m", 2};
  EXPECT_EQ(*DecodePayload<UserChangeMessage>(json::Raw{*EncodePayload(change)}), change);
}

TEST(DecodePayloadTest, AbsentKeysLeaveFieldsEmpty) {
  Result<ErrorMessage> error = DecodePayload<ErrorMessage>(json::Raw{"{}"});
  ASSERT_TRUE(error.ok());
  // An empty object is a valid payload; each field must equal that of a default-built record, with
  // nothing left undefined.
  EXPECT_EQ(*error, ErrorMessage{});
  Result<DeviceUpgrade> upgrade = DecodePayload<DeviceUpgrade>(json::Raw{R"({"url":"u"})"});
  ASSERT_TRUE(upgrade.ok());
  EXPECT_EQ(upgrade->url, "u");
  EXPECT_TRUE(upgrade->build_number.empty());
}

}  // namespace
}  // namespace q9::protocol
