/*
 * These tests feed scripted chunks of bytes into the framing layer and check the frames that come
 * out, then do the same for the payload transforms stacked on top. A read has three outcomes that
 * the tests keep apart: a frame, a clean end of stream (an ok result holding no value), or an
 * error. Framing is tested alone first, then with marking stages that make the order of transforms
 * visible. Encryption is tested directly on payloads, without a pipe.
 */
#include "ipc/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_pipe.h"
#include "ipc/encrypted_channel.h"

namespace q9::ipc {
namespace {

const std::string D(FrameDelimiter);

// One scripted stream: `chunks` are the pieces the pipe delivers, `frames` what reads must yield
// whatever the chunk boundaries.
struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> frames;  // in order, then the end of the stream
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SplitsStreamIntoFrames) {
  const FramingCase& c = GetParam();
  fakes::ScriptedPipe pipe(c.chunks);
  StringIpc ipc = NewStringIpc(pipe, FrameDelimiter);
  for (const std::string& want : c.frames) {
    Result<Frame> got = ipc.Read();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want);
  }
  // The end must be an empty optional, not an empty string, because "" is a valid frame (see
  // `empty_frames`).
  Result<Frame> end = ipc.Read();
  ASSERT_TRUE(end.ok()) << end.error().message();
  EXPECT_FALSE(end->has_value());
}

// The size limit counts the delimiter too, so this is the longest payload that still fits in a
// terminated frame.
const std::string kMaxPayload(kMaxFrameSize - FrameDelimiter.size(), 'p');

// Bytes left at the end of the stream form a last frame, even when they are half a delimiter. The
// search takes the earliest match: in `first_occurrence_wins` the delimiter is complete at offset
// 0, giving "", and the remaining "^2552*1814^^" lacks one leading caret, so it is an ordinary
// tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramingTest,
    ::testing::Values(FramingCase{"one", {"{\"a\":1}" + D}, {"{\"a\":1}"}}, FramingCase{"nothing", {}, {}},
                      FramingCase{"two_in_one_write", {"a" + D + "b" + D}, {"a", "b"}},
                      FramingCase{"delimiter_split", {"ab^^2552", "*1814^^"}, {"ab"}},
                      FramingCase{"delimiter_byte_by_byte", {"x", "^", "^", "2552*1814", "^", "^"}, {"x"}},
                      FramingCase{"half_delimiter_then_end", {"ab^^2552"}, {"ab^^2552"}},
                      FramingCase{"empty_frames", {D + D}, {"", ""}},
                      FramingCase{"unterminated_last", {"a" + D + "tail"}, {"a", "tail"}},
                      FramingCase{"delimiter_lookalike", {"^^2552*1814x^" + D}, {"^^2552*1814x^"}},
                      FramingCase{"first_occurrence_wins", {"^^2552*1814^" + D}, {"", "^2552*1814^^"}},
                      FramingCase{"largest_payload", {kMaxPayload + D}, {kMaxPayload}},
                      FramingCase{"largest_payload_in_pieces",
                                  {kMaxPayload.substr(0, 30000), kMaxPayload.substr(30000) + D + "z" + D},
                                  {kMaxPayload, "z"}},
                      FramingCase{
                          "many_frames_beyond_limit_in_total",
                          {std::string(40000, 'a') + D + std::string(40000, 'b') + D + std::string(40000, 'c') + D},
                          {std::string(40000, 'a'), std::string(40000, 'b'), std::string(40000, 'c')}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingLimit, OneByteOverTheLimitEndsTheStream) {
  // The first frame with its delimiter is kMaxFrameSize + 1 bytes. The valid "{}" behind it must
  // never be delivered.
  fakes::ScriptedPipe pipe({kMaxPayload + "x" + D + "{}" + D});
  StringIpc ipc(pipe, FrameDelimiter);
  Result<Frame> got = ipc.Read();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("too long"), std::string::npos);
  // The stream position is lost: later reads fail the same way and read nothing more.
  int reads = pipe.reads;
  EXPECT_FALSE(ipc.Read().ok());
  EXPECT_EQ(pipe.reads, reads);
}

TEST(FramingLimit, OverlongUnterminatedFrameFailsBeforeTheEnd) {
  // With no delimiter present, the limit must also apply to the bytes gathered so far, or the tail
  // would be returned as a last frame.
  fakes::ScriptedPipe pipe({std::string(kMaxFrameSize + 10, 'q')});
  StringIpc ipc(pipe, FrameDelimiter);
  EXPECT_FALSE(ipc.Read().ok());
}

TEST(Framing, ReadErrorIsReturned) {
  fakes::ScriptedPipe pipe({});
  pipe.read_error = Error::New("broken pipe");
  StringIpc ipc(pipe, FrameDelimiter);
  Result<Frame> got = ipc.Read();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "broken pipe");
}

TEST(Framing, WriteAppendsTheDelimiterInOneWrite) {
  fakes::ScriptedPipe pipe({});
  StringIpc ipc(pipe, FrameDelimiter);
  // Write returns a value that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(ipc.Write("{}"));
  ASSERT_FALSE(ipc.Write(""));
  EXPECT_EQ(pipe.written, "{}" + D + D);
}

// A stage that marks what passes: Write wraps the payload in its letter, Read removes it.
class MarkStage final : public IPipe {
 public:
  explicit MarkStage(char mark) : mark_(mark) {}
  Result<std::string> Read(std::string_view frame) override {
    // The size check keeps a lone mark from counting as both front and back, and keeps `size() -
    // 2` from wrapping around.
    if (frame.size() < 2 || frame.front() != mark_ || frame.back() != mark_) return Error::New("bad mark");
    return std::string(frame.substr(1, frame.size() - 2));
  }
  Result<std::string> Write(std::string_view payload) override { return mark_ + std::string(payload) + mark_; }

 private:
  char mark_;
};

TEST(ChannelPipe, StagesApplyFirstToLastOnReadAndLastToFirstOnWrite) {
  // Writing "x" passes B first, giving "BxB", then A, giving "ABxBA". Reading strips A, then B, so
  // the second frame fails at A because it starts with B.
  fakes::ScriptedPipe pipe({"AB{}BA" + D + "BA{}AB" + D});
  StringIpc ipc(pipe, FrameDelimiter);
  ChannelPipe channel(ipc);
  channel.AddPipe(std::make_unique<MarkStage>('A'));
  channel.AddPipe(std::make_unique<MarkStage>('B'));
  ASSERT_FALSE(channel.Write("x"));
  EXPECT_EQ(pipe.written, "ABxBA" + D);
  Result<Frame> got = channel.Read();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, "{}");
  EXPECT_FALSE(channel.Read().ok()) << "wrongly nested stages must fail";
}

TEST(EncryptedChannel, RoundTripWithFreshNonces) {
  std::string key(32, '\x42');
  auto a = NewEncryptedChannel(key);
  ASSERT_TRUE(a.ok());
  auto one = (*a)->Write("same text");
  auto two = (*a)->Write("same text");
  ASSERT_TRUE(one.ok() && two.ok());
  // The 9 is the length of "same text": ciphertext is as long as the plaintext, plus nonce and
  // tag.
  EXPECT_EQ(one->size(), kNonceSize + 9 + kTagSize);
  EXPECT_NE(*one, *two);
  // A second channel built from the same key can open the message, so everything else needed for
  // decryption travels in it.
  auto b = NewEncryptedChannel(key);
  ASSERT_TRUE(b.ok());
  auto plain = (*b)->Read(*one);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "same text");
}

TEST(EncryptedChannel, EmptyPlaintextIs28Bytes) {
  auto c = NewEncryptedChannel(std::string(32, 'k'));
  ASSERT_TRUE(c.ok());
  auto sealed = (*c)->Write("");
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(sealed->size(), 28U);
  auto plain = (*c)->Read(*sealed);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "");
  EXPECT_FALSE((*c)->Read(sealed->substr(1)).ok()) << "27 bytes cannot hold nonce and tag";
}

TEST(EncryptedChannel, EveryFlippedByteFails) {
  auto c = NewEncryptedChannel(std::string(32, 'k'));
  ASSERT_TRUE(c.ok());
  auto sealed = (*c)->Write("{\"action\":\"get_random_key\"}");
  ASSERT_TRUE(sealed.ok());
  // The loop flips the lowest bit of each byte in turn, covering nonce, ciphertext and tag alike.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE((*c)->Read(bad).ok()) << "byte " << i;
  }
  auto other = NewEncryptedChannel(std::string(32, 'j'));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*other)->Read(*sealed).ok()) << "another key must not open it";
}

TEST(EncryptedChannel, RefusesKeysOfOtherLengths) {
  EXPECT_FALSE(NewEncryptedChannel("").ok());
  EXPECT_FALSE(NewEncryptedChannel(std::string(31, 'k')).ok());
  // 16 bytes is accepted as well as the 32 used above.
  EXPECT_TRUE(NewEncryptedChannel(std::string(16, 'k')).ok());
}

}  // namespace
}  // namespace q9::ipc
