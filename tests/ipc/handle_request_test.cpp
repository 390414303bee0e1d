/*
 * Drives handleRequest over a scripted pipe, without a real client or a second thread, and checks
 * the exact bytes that come out. The fixture stacks a StringIpc and a ChannelPipe on that pipe: a
 * frame goes in through Handle, reaches a recording handler or an error path, and the answer
 * travels down the channel into pipe_.written. A successful "auth" takes the next entry of keys_
 * and adds an encryption stage, so later answers have to be read with a peer built from the same
 * key. Authentication, stages and the key counter carry over between Handle calls, so the order of
 * frames within a test matters.
 */
#include "ipc/handle_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_pipe.h"
#include "fakes/log_capture.h"
#include "ipc/encrypted_channel.h"

namespace q9::ipc {
namespace {

const std::string D(FrameDelimiter);

// Records its calls; answers {"success":true,"data":{"seen":<data>}}.
class RecordingHandler final : public IHandler {
 public:
  Response Handle(std::string_view data) override {
    handled.emplace_back(data);
    Response r;
    r.SetData(true, json::Value::object());
    r.data["seen"] = std::string(data);
    return r;
  }
  void AfterHandle(const Response& response) override { after.push_back(response.success); }
  std::vector<std::string> handled;
  std::vector<bool> after;
};

class HandleRequestTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so pipe_ must stay declared before ipc_, and
  // ipc_ before channel_: each of the later two is built on the one before it. router_, open_ and
  // secret_ are ready too by the time the body fills in the routes.
  HandleRequestTest() : pipe_({}), ipc_(pipe_, FrameDelimiter), channel_(ipc_) {
    // The flag says whether the action needs an authenticated connection: open_ can be reached at
    // once, secret_ only after "auth".
    router_["check_master_key"] = Config{false, open_};
    router_["get_random_key"] = Config{true, secret_};
  }

  void Handle(std::string_view frame) { handleRequest(router_, handshake_, authenticated_, frame, channel_); }

  // Frames written so far, without their delimiters.
  std::vector<std::string> Written() const {
    // Cuts a copy of the output at each delimiter, so pipe_.written stays intact. What is left
    // after the last delimiter must be empty, which makes a frame written without its end fail the
    // test.
    std::vector<std::string> frames;
    std::string rest = pipe_.written;
    for (size_t at; (at = rest.find(D)) != std::string::npos;) {
      frames.push_back(rest.substr(0, at));
      rest.erase(0, at + D.size());
    }
    EXPECT_EQ(rest, "");
    return frames;
  }

  fakes::ScriptedPipe pipe_;
  StringIpc ipc_;
  ChannelPipe channel_;
  bool authenticated_ = false;
  std::shared_ptr<RecordingHandler> open_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> secret_ = std::make_shared<RecordingHandler>();
  Router router_;
  // One key per handshake, in order. A third successful handshake would make keys_.at throw.
  std::vector<std::string> keys_{std::string(32, 'a'), std::string(32, 'b')};
  int handshakes_ = 0;
  bool handshake_ok_ = true;
  // handshake_ok_ is looked up at each call, so a test can switch it between two frames. A refused
  // handshake returns before the counter moves and so uses up no key.
  Handshake handshake_ = [this](std::string_view, IChannel&) -> Result<SecretString> {
    if (!handshake_ok_) return Error::New("srp failed");
    return SecretString(keys_.at(handshakes_++));
  };
};

TEST_F(HandleRequestTest, RequestWithoutDataIsAnsweredInPlainJson) {
  Handle(R"({"action":"check_master_key"})");
  ASSERT_EQ(open_->handled.size(), 1U);
  EXPECT_EQ(open_->handled[0], "") << "a missing data hands over an empty value";
  EXPECT_EQ(pipe_.written, R"({"success":true,"data":{"seen":""}})" + D);
  EXPECT_EQ(open_->after, std::vector<bool>{true});
}

TEST_F(HandleRequestTest, DataIsHandedOverRaw) {
  // The key "ACTION" is matched whatever its case, unlike the action's value: RouterErrors shows
  // "Auth" being refused. The handler gets the JSON text of data as it was sent, not a parsed
  // value.
  Handle(R"({"ACTION":"check_master_key","data":{"b":[1,2]}})");
  ASSERT_EQ(open_->handled.size(), 1U);
  EXPECT_EQ(open_->handled[0], R"({"b":[1,2]})");
}

// Two kinds of refusal: code 4 for a known action that needs authentication, code 2 for an unknown
// action or a frame that does not decode to a request with a string action.
TEST_F(HandleRequestTest, RouterErrors) {
  struct Case {
    std::string frame;
    std::string answer;
  } cases[] = {
      {R"({"action":"get_random_key","data":{"username":"x"}})",
       R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {R"({"action":"Auth","data":{}})", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"not json", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"[]", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {R"({"action":5})", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"{}", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
  };
  for (const Case& c : cases) {
    // Answers accumulate in the pipe, so it is emptied to compare one case at a time.
    pipe_.written.clear();
    Handle(c.frame);
    EXPECT_EQ(pipe_.written, c.answer + D) << c.frame;
  }
  EXPECT_TRUE(secret_->handled.empty()) << "a protected action must not run unauthenticated";
  EXPECT_TRUE(secret_->after.empty());
  EXPECT_EQ(handshakes_, 0);
}

TEST_F(HandleRequestTest, FailedAuthWritesNothingAndChangesNothing) {
  handshake_ok_ = false;
  Handle(R"({"action":"auth","data":{"username":"alice"}})");
  EXPECT_FALSE(authenticated_);
  // Without a stage, later answers on this connection would still go out in plain JSON.
  EXPECT_EQ(channel_.Stages(), 0U);
  EXPECT_EQ(pipe_.written, "");
}

TEST_F(HandleRequestTest, SuccessfulAuthEncryptsEverythingAfterIt) {
  Handle(R"({"action":"auth","data":{"username":"alice"}})");
  EXPECT_TRUE(authenticated_);
  EXPECT_EQ(pipe_.written, "") << "no frame is written for the auth request itself";

  auto peer = NewEncryptedChannel(keys_[0]);
  ASSERT_TRUE(peer.ok());
  // An unencrypted frame now fails to decrypt; the channel reports it as a read error.
  fakes::ScriptedPipe in({R"({"action":"get_random_key"})" + D});
  StringIpc in_ipc(in, FrameDelimiter);
  ChannelPipe in_channel(in_ipc);
  // The reading side gets a stage of its own from the same key, which leaves peer for the two
  // answers below.
  auto in_stage = NewEncryptedChannel(keys_[0]);
  ASSERT_TRUE(in_stage.ok());
  in_channel.AddPipe(std::move(*in_stage));
  EXPECT_FALSE(in_channel.Read().ok());

  Handle(R"({"action":"get_random_key","data":{}})");
  Handle(R"({"action":"nope"})");
  std::vector<std::string> frames = Written();
  ASSERT_EQ(frames.size(), 2U);
  auto first = (*peer)->Read(frames[0]);
  auto second = (*peer)->Read(frames[1]);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, R"({"success":true,"data":{"seen":"{}"}})");
  EXPECT_EQ(*second, R"({"success":false,"data":{"code":2,"reason":"invalid request"}})")
      << "router errors pass through the encryption stage too";
}

// On an authenticated connection a frame was decrypted before it failed to decode: the log gives
// its length, never its text (nor the decoder's quotation of it, nor a number it held).
TEST_F(HandleRequestTest, AnUndecodableFrameAfterAuthIsLoggedByItsLengthAlone) {
  Handle(R"({"action":"auth","data":{}})");
  ASSERT_TRUE(authenticated_);
  // The two frames fail in different ways: the first has a raw newline inside a string, which JSON
  // forbids; the second is valid JSON, but its action is a number.
  const std::string frames[] = {
      "{\"action\":\"add_activity\",\"data\":{\"otp\":\"S3CR3T\n\"}}",
      R"({"action":271828182845,"data":{"otp":"S3CR3T"}})",
  };
  for (const std::string& frame : frames) {
    fakes::LogCapture logs;
    pipe_.written.clear();
    Handle(frame);
    const std::vector<std::string> lines = logs.Lines();
    // The length is that of the whole frame as passed in: for the second one, "47 bytes".
    EXPECT_TRUE(logs.Has({"Fail to parse request (", std::to_string(frame.size()) + " bytes"})) << frame;
    for (const std::string& line : lines) {
      for (const char* secret : {"S3CR3T", "271828182845", "add_activity"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
    // Still answered, through the encryption stage.
    std::vector<std::string> written = Written();
    ASSERT_EQ(written.size(), 1U);
    auto peer = NewEncryptedChannel(keys_[0]);
    auto answer = (*peer)->Read(written[0]);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, R"({"success":false,"data":{"code":2,"reason":"invalid request"}})");
  }
}

// On the way out the plain answer is sealed with keys_[1] first and then with keys_[0], so the
// reader opens it in the opposite order. Neither "auth" writes a frame here, which leaves just the
// one answer to read.
TEST_F(HandleRequestTest, SecondAuthNestsTheNewestKeyInside) {
  Handle(R"({"action":"auth","data":{}})");
  Handle(R"({"action":"auth","data":{}})");
  EXPECT_EQ(channel_.Stages(), 2U);
  Handle(R"({"action":"check_master_key"})");
  std::vector<std::string> frames = Written();
  ASSERT_EQ(frames.size(), 1U);
  auto outer = NewEncryptedChannel(keys_[0]);
  auto inner = NewEncryptedChannel(keys_[1]);
  auto step = (*outer)->Read(frames[0]);
  ASSERT_TRUE(step.ok()) << "the first key is applied last on the way out";
  auto plain = (*inner)->Read(*step);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, R"({"success":true,"data":{"seen":""}})");
}

TEST_F(HandleRequestTest, WriteFailureStillRunsAfterHandleAndTriesAnErrorAnswer) {
  // The handler succeeds and only the write fails, so AfterHandle is told true even though nothing
  // reached the client.
  pipe_.write_error = Error::New("broken pipe");
  Handle(R"({"action":"check_master_key"})");
  EXPECT_EQ(open_->handled.size(), 1U);
  EXPECT_EQ(open_->after, std::vector<bool>{true});
  EXPECT_EQ(pipe_.written, "");
}

// Answers with the name of the session it was handed.
class SessionEcho final : public IHandler {
 public:
  Response Handle(std::string_view) override { return HandleFor(Session{}, ""); }
  // Reports both session fields, so that one answer shows which session the request was run with.
  Response HandleFor(const Session& session, std::string_view) override {
    Response r;
    r.SetData(session.authenticated, json::Value::object());
    r.data["user"] = session.username;
    return r;
  }
  void AfterHandle(const Response&) override {}
};

// The connection remembers whom its last successful handshake authenticated, and only that: a
// failed "auth" for another name changes nothing, so no one can borrow a session by asking.
TEST_F(HandleRequestTest, TheSessionNamesTheUserOfTheSuccessfulHandshake) {
  router_["whoami"] = Config{true, std::make_shared<SessionEcho>()};
  Session session;
  // Passes a Session where the fixture's Handle passes a bool, since only a Session can hold the
  // user's name.
  auto handle = [&](std::string_view frame) { handleRequest(router_, handshake_, session, frame, channel_); };
  handle(R"({"action":"auth","data":{"username":"alice"}})");
  EXPECT_TRUE(session.authenticated);
  EXPECT_EQ(session.username, "alice");
  handshake_ok_ = false;
  handle(R"({"action":"auth","data":{"username":"bob"}})");
  EXPECT_EQ(session.username, "alice") << "a failed handshake must not change the session's user";
  // The request names bob, but the answer must name alice: the handler's user comes from the
  // session and not from the request's data.
  handle(R"({"action":"whoami","data":{"username":"bob"}})");
  std::vector<std::string> frames = Written();
  // Neither "auth" wrote a frame, and the failed one added no stage, so the first key alone opens
  // the answer.
  ASSERT_EQ(frames.size(), 1U);
  auto peer = NewEncryptedChannel(keys_[0]);
  auto answer = (*peer)->Read(frames[0]);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, R"({"success":true,"data":{"user":"alice"}})");
}

}  // namespace
}  // namespace q9::ipc
