/*
 * Follows the agent's state from the record it writes to the status the commands report. The first
 * tests plant a state file or a list of pending sign-outs, call GatherStatus with a fixed time,
 * and check the verdict, exit code, table and JSON made from that one report. The last test goes
 * the other way: it calls the recording functions and reads the state back from the data folder.
 * The recorded state outlives a single test, so that test resets it at both ends.
 */
#include "cli/status_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "platform/process.h"
#include "support/temp_data_folder.h"
#include "utils/agent_state.h"

namespace q9::cli {
namespace {

// A process identifier above every system's limit: no process has it.
constexpr int64_t kNoSuchProcess = 0x3FFFFFFF;

// What the verdict is made of: the agent's own record, whether its process exists and how old
// its last sign of life is.
TEST(StatusReport, TellsRunningFromHungFromGoneAndConnectedFromNot) {
  q9::testing::TempDataFolder folder;
  // The time is passed in and not taken from the clock, so heartbeat ages are exact and the 60 and
  // 61 second cases cannot drift.
  const int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    int64_t pid;
    int64_t heartbeat_age;
    bool stopped;
    bool link_up;
    AgentRun run;
    int exit_code;
  };
  // The test's own process is one that surely exists while the test runs.
  const int64_t self = platform::CurrentProcessId();
  // Each signal can overrule the others. A heartbeat 60 seconds old still counts as alive and 61
  // does not; a missing process wins over a heartbeat 3 seconds old; the stopped flag wins even
  // though the process exists and its heartbeat is fresh.
  const Case cases[] = {
      {"running and connected", self, 3, false, true, AgentRun::kRunning, kExitOk},
      {"running, link down", self, 3, false, false, AgentRun::kRunning, kExitNotConnected},
      {"process there, no sign of life", self, 61, false, true, AgentRun::kNotAnswering, kExitNotAnswering},
      {"a minute is still alive", self, 60, false, true, AgentRun::kRunning, kExitOk},
      {"process gone", kNoSuchProcess, 3, false, true, AgentRun::kNotRunning, kExitNotRunning},
      {"stopped cleanly", self, 3, true, false, AgentRun::kNotRunning, kExitNotRunning},
  };
  for (const Case& c : cases) {
    utils::AgentState state;
    state.pid = c.pid;
    state.heartbeat = now - c.heartbeat_age;
    state.stopped = c.stopped;
    state.link_up = c.link_up;
    folder.Write(utils::kAgentStateFile, json::ToJson(state));
    StatusReport report = GatherStatus(folder.path().string(), now);
    EXPECT_EQ(report.run, c.run) << c.name;
    EXPECT_EQ(StatusExitCode(report), c.exit_code) << c.name;
    // A recorded link_up is believed only while the agent runs. The case with a 61 second
    // heartbeat recorded true, yet the JSON must say false, as the record may be stale.
    EXPECT_EQ(StatusJson(report)["link"]["up"], c.link_up && c.run == AgentRun::kRunning) << c.name;
  }
  std::filesystem::remove(folder.path(utils::kAgentStateFile));
  // With no state file the report still comes back, marked as not found, and the exit code is that
  // of an agent that is not running.
  StatusReport none = GatherStatus(folder.path().string(), now);
  EXPECT_FALSE(none.state_found);
  EXPECT_EQ(StatusExitCode(none), kExitNotRunning);
}

// Sign-outs that failed and are tried again show, one line per person, with what went wrong.
TEST(StatusReport, ShowsPendingSignOuts) {
  using ::testing::HasSubstr;
  q9::testing::TempDataFolder folder;
  const int64_t now = 1'800'000'000;
  // Gathers afresh on each call, so it sees the file as it is at that moment. The text and the
  // JSON come from the same report and can be compared.
  auto table = [&] {
    std::ostringstream out;
    StatusReport report = GatherStatus(folder.path().string(), now);
    PrintStatusTable(report, now, out);
    return std::make_pair(out.str(), StatusJson(report));
  };
  auto [none, none_json] = table();
  EXPECT_THAT(none, HasSubstr("Sign-outs due:    none\n"));
  EXPECT_EQ(none_json["pending_signouts"], json::Value::array());

  // The two entries differ on purpose: three tries against one, to check "3 failed tries" and "1
  // failed try", and the second error holds an escape sequence that must not reach the output raw.
  ASSERT_FALSE(handler::WritePendingSignOuts(
      folder.path(handler::kPendingSignOutsFile).string(),
      {handler::PendingSignOut{"u-1", "alice", "demoted", now - 3600, 3, now - 60, "Logout user failed (denied)"},
       handler::PendingSignOut{"u-2", "bob", "removed", now - 7200, 1, now - 7200, "bad\x1b[2Jtext"}}));
  auto [two, two_json] = table();
  EXPECT_THAT(two, HasSubstr("Sign-outs due:    2\n  alice (demoted, u-1), 3 failed tries since "));
  EXPECT_THAT(two, HasSubstr(": Logout user failed (denied)\n  bob (removed, u-2), 1 failed try since "));
  EXPECT_THAT(two, ::testing::Not(HasSubstr("\x1b")));  // what the file says is shown, never obeyed
  ASSERT_EQ(two_json["pending_signouts"].size(), 2U);
  EXPECT_EQ(two_json["pending_signouts"][0]["username"], "alice");
  EXPECT_EQ(two_json["pending_signouts"][0]["user_id"], "u-1");
  EXPECT_EQ(two_json["pending_signouts"][0]["attempts"], 3);
  EXPECT_EQ(two_json["pending_signouts"][1]["reason"], "removed");

  // A list that cannot be parsed must not look like an empty one: the table says unknown and the
  // JSON holds null, where no pending sign-outs gives "none" and an empty array.
  folder.Write(handler::kPendingSignOutsFile, "not json");
  auto [broken, broken_json] = table();
  EXPECT_THAT(broken, HasSubstr("Sign-outs due:    unknown ("));
  EXPECT_TRUE(broken_json["pending_signouts"].is_null());
  std::filesystem::remove(folder.path(handler::kPendingSignOutsFile));
}

// The agent's side writes what the commands read; failed synchronisations are counted.
TEST(AgentState, RecordedStateReadsBack) {
  q9::testing::TempDataFolder folder;
  // The recording functions work on state shared by the whole process. Resetting here drops what
  // earlier tests recorded, and the reset at the end does the same for later ones.
  utils::ResetAgentStateForTest();
  utils::RecordAgentStarted("1.2.3-00004");
  utils::RecordLinkError("create connection failed: refused");
  // Coming up after an error sets link_up but keeps the last error text, so the earlier trouble
  // can still be seen.
  utils::RecordLinkUp();
  // An empty Error stands for a successful synchronisation. The failure after it turns
  // last_sync_ok to false and brings the count to 1, so the success was not counted.
  utils::RecordSync({});
  utils::RecordSync(Error::New("list failed"));
  Result<utils::AgentState> state = utils::ReadAgentState(folder.path().string());
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->pid, platform::CurrentProcessId());
  EXPECT_EQ(state->version, "1.2.3-00004");
  EXPECT_TRUE(state->link_up);
  EXPECT_EQ(state->last_link_error, "create connection failed: refused");
  EXPECT_FALSE(state->last_sync_ok);
  EXPECT_EQ(state->last_sync_error, "list failed");
  EXPECT_EQ(state->sync_failures, 1);
  // A clean stop also clears link_up, which was true until now.
  utils::RecordAgentStopped();
  state = utils::ReadAgentState(folder.path().string());
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->stopped);
  EXPECT_FALSE(state->link_up);
  utils::ResetAgentStateForTest();
}

}  // namespace
}  // namespace q9::cli
