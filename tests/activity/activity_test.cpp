/*
 * Tests the path of an activity event from its recording, through the cache in the database, to
 * the message an uploader sends over a websocket conversation. The plain tests cover template
 * filling and labels, ActivityTest covers what is stored and how it converts, and UploaderTest
 * runs real uploader and conversation threads against a scripted connection. Two process-wide
 * flags steer the uploader: one says events are pending, the other that the websocket is
 * connected. Both flags and the store outlive a test, so SetUp resets them each time.
 */
#include "activity/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "activity/uploader.h"
#include "base/channel.h"
#include "db/activity_db.h"
#include "fakes/scripted_connection.h"
#include "logger/logger.h"
#include "protocol/message.h"
#include "support/temp_data_folder.h"
#include "utils/config.h"
#include "utils/flag_watcher.h"
#include "websocket/conversation.h"

namespace q9::activity {
namespace {

using namespace std::chrono_literals;

// One activity store for the whole program (the store opens once); each test starts empty.
testing::TempDataFolder& Folder() { return testing::ProgramDataFolder(); }

// A failed listing is reported as a test failure but does not stop the caller, which goes on with
// whatever came back.
std::vector<db::ActivityCtx> Cached() {
  auto [events, err] = db::GetActivityDb().ListActivityCache(100000);
  EXPECT_FALSE(err) << err.message();
  return events;
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder();
    // Runs before every test although the store opens once, so Init must also succeed when it is
    // called again.
    ASSERT_FALSE(db::GetActivityDb().Init());
    std::vector<uint64_t> ids;
    for (const auto& e : Cached()) ids.push_back(e.ID);
    ASSERT_FALSE(db::GetActivityDb().DeleteActivityCache(ids));
    PendingFlag().Set(false);
    utils::AgentFlags().set(false, {utils::WebsocketConnected});
    SetHostNameForTest("PC-7");
    // The uploader logs from its own thread while the test counts lines, hence the mutex around
    // lines_.
    logger::SetObserver([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The observer holds a pointer to this fixture, so it has to be gone before the fixture is
    // destroyed.
    logger::SetObserver({});
    utils::AgentFlags().set(false, {utils::WebsocketConnected});
  }
  // Counts matching lines, not occurrences: a line that holds the needle twice adds one.
  int CountLines(const std::string& needle) {
    std::lock_guard lock(lines_mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Stores the arguments exactly as given. Unlike the AddUser and AddAgent functions, it appends
  // no host name, so a test whose template needs one passes "PC-7" itself.
  static void AddEvent(const std::string& event, std::vector<std::string> args, int64_t level = LevelInfo) {
    AddToCache(0, level, LocalNow(), "alice", event, std::move(args));
  }

  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Filling is all or nothing: with three arguments, "[3]" fails and the template comes back
// untouched, although [0] to [2] could have been filled. Surplus arguments are ignored, and
// brackets around anything but a number are ordinary text. The 20-digit index does not fit 64
// bits, and its error has the wording of Go's strconv package.
TEST(ReplaceWithArgsTest, RendersPlaceholdersByPosition) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> args;
    std::string want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[0] has been renamed to [1] on [2].", {"alice", "bob", "PC-7"}, "alice has been renamed to bob on PC-7.", ""},
      {"[1] and [1] again, [0]", {"a", "b"}, "b and b again, a", ""},
      {"no placeholders", {"unused"}, "no placeholders", ""},
      {"[0][1]", {"x", "y", "z"}, "xy", ""},
      {"[a] stays, [0] goes", {"v"}, "[a] stays, v goes", ""},
      {"[0] [1] [2] [3]", {"a", "b", "c"}, "[0] [1] [2] [3]", "index out of range"},
      {"[99999999999999999999]",
       {"a"},
       "[99999999999999999999]",
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto [text, err] = replaceWithArgs(c.tmpl, c.args);
    EXPECT_EQ(text, c.want) << c.tmpl;
    EXPECT_EQ(err.message(), c.error) << c.tmpl;
  }
}

TEST(PrivilegeLabelTest, LowersCaseAndMapsWords) {
  EXPECT_EQ(PrivilegeLabel("Administrator"), "admin");
  EXPECT_EQ(PrivilegeLabel("SUDO"), "admin (password required sudo)");
  EXPECT_EQ(PrivilegeLabel("user"), "general user");
  EXPECT_EQ(PrivilegeLabel("general"), "general user");
}

// The calls and the table must stay in the same order, since rows are compared by index. Privilege
// words are already mapped to labels when stored, so "Administrator" is cached as "admin". The
// host name comes last except in agent_upgraded, where the version follows it.
TEST_F(ActivityTest, RecordingFunctionsStoreTheCatalogueEventsWithHostName) {
  AddUserEnabled("alice");
  AddUserDisabled("bob");
  AddUserRenamed("carol", "caroline");
  AddUserPrivilegeChanged("dave", "Administrator", "user");
  AddUserSignedOut("erin");
  AddAgentApproved();
  AddAgentUpgraded("1.2.3");
  EXPECT_TRUE(PendingFlag().Get());

  struct Want {
    const char* event;
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Want> want = {
      {"user_enabled", {"alice", "PC-7"}, "alice has been taken over by Q9 Identity successfully."},
      {"user_disabled", {"bob", "PC-7"}, "bob has been disabled on PC-7 successfully."},
      {"user_renamed", {"carol", "caroline", "PC-7"}, "carol has been renamed to caroline on PC-7."},
      {"user_privilege_changed",
       {"dave", "admin", "general user", "PC-7"},
       "dave's privilege has been changed from admin to general user on PC-7 successfully."},
      {"user_signed_out", {"erin", "PC-7"}, "erin has been forced to sign out on PC-7."},
      {"agent_approved", {"PC-7"}, "PC-7 has been taken over by Q9 Identity successfully."},
      {"agent_upgraded", {"PC-7", "1.2.3"}, "Agent on PC-7 has been upgraded to 1.2.3 successfully."},
  };
  std::vector<db::ActivityCtx> cached = Cached();
  ASSERT_EQ(cached.size(), want.size());
  auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cached[i].Event, want[i].event);
    EXPECT_EQ(cached[i].DisplayArgs, want[i].args);
    EXPECT_EQ(cached[i].Level, 0);
    EXPECT_EQ(cached[i].Actor, "system");
    auto [ok, msg] = ToMessage(cached[i]);
    ASSERT_TRUE(ok) << want[i].event;
    EXPECT_EQ(msg.event, want[i].text);
    EXPECT_EQ(msg.level, "info");
    EXPECT_EQ(msg.actor, "system");
    // The event was stamped when it was recorded, slightly before now_ms was taken, so a minute's
    // difference is allowed.
    EXPECT_NEAR(static_cast<double>(msg.timestamp), static_cast<double>(now_ms), 60000.0);
  }
}

TEST_F(ActivityTest, ToMessageRefusesUnknownEventsAndUnfilledTemplatesAndNamesLevels) {
  db::ActivityCtx e;
  e.Event = "user_login_failed";
  e.DisplayArgs = std::vector<std::string>{"alice", "PC-7"};
  // The message carries whole milliseconds: 1700000000123456789 ns becomes 1700000000123, with the
  // remaining 456789 ns cut off. The eight-hour offset does not shift the result, because the
  // stored time is already UTC.
  e.LogTime.time = std::chrono::sys_time<std::chrono::nanoseconds>(1700000000123456789ns);
  e.LogTime.offset_seconds = 8 * 3600;
  // A level outside 0 to 2 gets an empty name, but the event is still converted.
  for (auto [level, name] :
       std::vector<std::pair<int64_t, std::string>>{{0, "info"}, {1, "warning"}, {2, "error"}, {3, ""}, {-1, ""}}) {
    e.Level = level;
    auto [ok, msg] = ToMessage(e);
    ASSERT_TRUE(ok);
    EXPECT_EQ(msg.level, name);
    EXPECT_EQ(msg.timestamp, 1700000000123);
    EXPECT_EQ(msg.event, "alice has failed to sign in to PC-7.");
  }
  e.Event = "no_such_event";
  EXPECT_FALSE(ToMessage(e).first);
  e.Event = "user_renamed";  // needs three arguments
  EXPECT_FALSE(ToMessage(e).first);
  // Without an argument list even a known event is refused.
  e.DisplayArgs.reset();
  e.Event = "user_enabled";
  EXPECT_FALSE(ToMessage(e).first);
}

TEST_F(ActivityTest, UpgradeIsRecordedOncePerVersion) {
  // Both the file and the cached configuration have to go, or a version remembered from an earlier
  // test could make the first call record nothing.
  std::filesystem::remove(Folder().path("agent_version"));
  utils::ResetConfigCacheForTest();
  UpdateIfAgentUpgraded();
  UpdateIfAgentUpgraded();
  std::vector<db::ActivityCtx> cached = Cached();
  ASSERT_EQ(cached.size(), 1U);
  EXPECT_EQ(cached[0].Event, "agent_upgraded");
  EXPECT_EQ(cached[0].DisplayArgs, (std::vector<std::string>{"PC-7", AgentVersion()}));
  EXPECT_EQ(Folder().Read("agent_version"), AgentVersion());

  // Starting again (fresh cache of the configuration) records nothing.
  utils::ResetConfigCacheForTest();
  UpdateIfAgentUpgraded();
  EXPECT_EQ(Cached().size(), 1U);
}

// A running conversation over a scripted connection and one uploader beside it.
class UploaderTest : public ActivityTest {
 protected:
  // What one connection needs. The uploader thread refers to its Link, so the Link must stay in
  // place until that thread is joined; destroying a std::thread that is still joinable ends the
  // program.
  struct Link {
    std::shared_ptr<fakes::ScriptedConnection> conn = std::make_shared<fakes::ScriptedConnection>();
    std::thread conversation;
    std::stop_source abort;
    WaitGroup group;
    std::thread uploader;
  };

  void Connect(Link& link, bool run_conversation = true) {
    conversation_.Arm(link.conn);
    if (run_conversation) link.conversation = std::thread([this] { conversation_.Run(); });
    // Added before the thread starts, so that WaitFor cannot find the group empty while the
    // uploader is still starting.
    link.group.Add(1);
    link.uploader = std::thread([this, &link] {
      RunUploader(link.group, link.abort.get_token(), UploaderOptions{&conversation_, 50ms});
    });
  }
  // The order matters: the connection closes and the conversation ends before the uploader is told
  // to stop, so a batch in flight meets a lost connection. The bounded wait comes before the join,
  // so that a stuck uploader is reported as a failure rather than hanging in join.
  void Disconnect(Link& link) {
    (void)link.conn->Close();
    conversation_.Abort();
    if (link.conversation.joinable()) link.conversation.join();
    link.abort.request_stop();
    ASSERT_TRUE(link.group.WaitFor(10s));
    link.uploader.join();
  }
  // The envelope's data is itself JSON text, so it is decoded a second time. If that fails, the
  // failure is recorded and an empty batch is returned.
  static std::vector<protocol::ActivityMessage> Batch(const std::string& envelope) {
    Result<protocol::Message> m = protocol::DecodeMessage(envelope);
    EXPECT_TRUE(m.ok());
    EXPECT_EQ(m->channel, "log");
    auto batch = json::FromJson<std::vector<protocol::ActivityMessage>>(m->data.text);
    EXPECT_TRUE(batch.ok());
    return batch.value_or({});
  }
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return done();
  }

  // Shared by all links of a test, so a second Connect re-arms this same conversation, as a
  // reconnect does.
  websocket::Conversation conversation_{1s};
};

TEST_F(UploaderTest, CachedEventsLeaveOldestFirstInBatchesOfAHundred) {
  std::vector<db::ActivityCtx> events(250);
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].LogTime = LocalNow();
    events[i].Actor = "system";
    events[i].Event = "user_enabled";
    events[i].DisplayArgs = std::vector<std::string>{"user" + std::to_string(i)};
  }
  ASSERT_FALSE(db::GetActivityDb().InsertActivityCache(events));
  // Inserting straight into the database does not raise the flag, and without it the uploader
  // would leave the rows alone.
  PendingFlag().Set(true);
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  Link link;
  Connect(link);
  ASSERT_TRUE(link.conn->WaitForWritten(3));
  ASSERT_TRUE(WaitUntil([] { return Cached().empty(); }));
  // After the last batch a listing finds the cache empty and lowers the flag.
  ASSERT_TRUE(WaitUntil([] { return !PendingFlag().Get(); }));
  Disconnect(link);

  std::vector<std::string> written = link.conn->Written();
  ASSERT_EQ(written.size(), 3U);
  size_t next = 0;
  for (size_t size : {100U, 100U, 50U}) {
    // The running event number picks the envelope: 0 gives the first, 100 the second and 200 the
    // third.
    std::vector<protocol::ActivityMessage> batch = Batch(written[next == 0 ? 0 : (next == 100 ? 1 : 2)]);
    ASSERT_EQ(batch.size(), size);
    for (const auto& m : batch) {
      EXPECT_EQ(m.event, "user" + std::to_string(next) + " has been taken over by Q9 Identity successfully.");
      ++next;
    }
  }
}

TEST_F(UploaderTest, NothingIsSentUntilTheWebsocketIsRouted) {
  AddEvent("user_login_succeeded", {"alice", "PC-7"});
  Link link;
  Connect(link);
  // The event is pending and the conversation is running, so only the lowered connected flag holds
  // the upload back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(link.conn->WritesStarted(), 0U);
  EXPECT_EQ(Cached().size(), 1U);
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  ASSERT_TRUE(link.conn->WaitForWritten(1));
  ASSERT_TRUE(WaitUntil([] { return Cached().empty(); }));
  Disconnect(link);
  std::vector<protocol::ActivityMessage> batch = Batch(link.conn->Written()[0]);
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].actor, "alice");
  EXPECT_EQ(batch[0].event, "alice has signed in to PC-7 successfully.");
}

TEST_F(UploaderTest, EventsLeftFromAnEarlierRunWaitForTheFirstNewEvent) {
  db::ActivityCtx old;
  old.LogTime = LocalNow();
  old.Actor = "system";
  old.Event = "user_disabled";
  old.DisplayArgs = std::vector<std::string>{"old", "PC-7"};
  ASSERT_FALSE(db::GetActivityDb().InsertActivityCache({old}));  // the flag stays false, as after a restart
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  Link link;
  Connect(link);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(link.conn->WritesStarted(), 0U);
  // Recording raises the flag, and the listing that follows returns every cached row, so the old
  // event leaves in the same batch, ahead of the new one.
  AddUserSignedOut("new");
  ASSERT_TRUE(link.conn->WaitForWritten(1));
  Disconnect(link);
  std::vector<protocol::ActivityMessage> batch = Batch(link.conn->Written()[0]);
  ASSERT_EQ(batch.size(), 2U);
  EXPECT_EQ(batch[0].event, "old has been disabled on PC-7 successfully.");
  EXPECT_EQ(batch[1].event, "new has been forced to sign out on PC-7.");
}

TEST_F(UploaderTest, UnsendableEventsAreLoggedLeftOutAndDeletedWithTheBatch) {
  AddEvent("user_renamed", {"a", "b"});  // "[2]" has no argument
  AddEvent("mystery_event", {"x"});
  AddEvent("user_enabled", {"carol"});
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  Link link;
  Connect(link);
  ASSERT_TRUE(link.conn->WaitForWritten(1));
  ASSERT_TRUE(WaitUntil([] { return Cached().empty(); }));
  Disconnect(link);
  std::vector<protocol::ActivityMessage> batch = Batch(link.conn->Written()[0]);
  ASSERT_EQ(batch.size(), 1U);
  EXPECT_EQ(batch[0].event, "carol has been taken over by Q9 Identity successfully.");
  // One line for each of the two unsendable events. The next check looks for backslashes because
  // the quotes inside the logged value are escaped.
  EXPECT_EQ(CountLines("convert to activity message failed: db.ActivityCtx{"), 2);
  EXPECT_EQ(CountLines("Event:\\\"mystery_event\\\""), 1);
}

TEST_F(UploaderTest, ABatchWhoseWriteIsCutOffStaysForTheNextConnection) {
  AddEvent("user_enabled", {"alice"});
  AddEvent("user_enabled", {"bob"});
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  Link first;
  // Held writes start but do not finish, which leaves the batch handed over but never confirmed.
  // Rows may be deleted only after a completed write, so both must still be there for the second
  // link.
  first.conn->HoldWrites();
  Connect(first);
  // The message has been handed over and is being written when the connection drops.
  ASSERT_TRUE(first.conn->WaitForWritesStarted(1));
  Disconnect(first);
  EXPECT_TRUE(first.conn->Written().empty());
  EXPECT_EQ(Cached().size(), 2U);
  EXPECT_EQ(CountLines("upload activity failed: "), 1);

  Link second;
  Connect(second);
  ASSERT_TRUE(second.conn->WaitForWritten(1));
  ASSERT_TRUE(WaitUntil([] { return Cached().empty(); }));
  Disconnect(second);
  EXPECT_EQ(Batch(second.conn->Written()[0]).size(), 2U);
}

TEST_F(UploaderTest, ABatchQueuedWhenTheConversationIsReArmedStaysInTheCache) {
  AddEvent("user_enabled", {"alice"});
  utils::AgentFlags().set(true, {utils::WebsocketConnected});
  Link first;
  // Armed but not running: the envelope waits in the queue and is never taken.
  Connect(first, /*run_conversation=*/false);
  // Gives the uploader time to list the event and queue its envelope before the conversation is
  // armed again.
  std::this_thread::sleep_for(500ms);
  // The next connection re-arms the conversation and drops the queued envelope.
  Link second;
  second.conn->HoldWrites();
  conversation_.Arm(second.conn);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("upload activity failed: ") > 0; }));
  EXPECT_EQ(Cached().size(), 1U);
  // No conversation thread was started for either link, so only the uploader has to be stopped and
  // joined.
  first.abort.request_stop();
  ASSERT_TRUE(first.group.WaitFor(10s));
  first.uploader.join();
  // The flag must stay raised while the row is cached; were it lowered, the event would wait for
  // some later one to be recorded.
  EXPECT_TRUE(PendingFlag().Get());
}

}  // namespace
}  // namespace q9::activity
