// What the running agent tells the operator's commands about itself: the file "agent_state" in
// the data folder, replaced whole on every change (a reader sees one state or the next, never a
// mix) and readable by its owner only. It holds no secret, only what `velsq9ia-service status`
// shows beside what it reads from the stores themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"

namespace q9::utils {

inline constexpr const char* kAgentStateFile = "agent_state";
// How often a running agent shows a sign of life; one older than kAgentUnresponsiveAfter means
// that its process exists but no longer runs its loops.
inline constexpr std::chrono::seconds kHeartbeatPeriod{10};
inline constexpr std::chrono::seconds kAgentUnresponsiveAfter{60};

// Times are seconds since 1970 (UTC); 0 is "never".
struct AgentState {
  int64_t pid = 0;
  std::string version;
  int64_t started = 0;
  int64_t heartbeat = 0;
  bool stopped = false;  // the last run ended with a clean stop
  bool link_up = false;
  int64_t link_since = 0;  // when the link came up (or went down, while it is down)
  std::string last_link_error;
  int64_t last_link_error_at = 0;
  int64_t last_sync = 0;
  bool last_sync_ok = false;
  std::string last_sync_error;
  int64_t sync_failures = 0;  // failed synchronisations in a row
};

Q9_JSON_FIELDS(AgentState, Q9_FIELD("pid", pid), Q9_FIELD("version", version), Q9_FIELD("started", started),
               Q9_FIELD("heartbeat", heartbeat), Q9_FIELD("stopped", stopped), Q9_FIELD("link_up", link_up),
               Q9_FIELD("link_since", link_since), Q9_FIELD("last_link_error", last_link_error),
               Q9_FIELD("last_link_error_at", last_link_error_at), Q9_FIELD("last_sync", last_sync),
               Q9_FIELD("last_sync_ok", last_sync_ok), Q9_FIELD("last_sync_error", last_sync_error),
               Q9_FIELD("sync_failures", sync_failures))

// The agent's side: each call updates the process's state and writes the file. A failure to
// write is logged once and otherwise ignored: the agent's work never depends on this file.
void RecordAgentStarted(const std::string& version);
void RecordHeartbeat();  // writes at most once per kHeartbeatPeriod
void RecordLinkUp();
void RecordLinkDown();
void RecordLinkError(const std::string& error);
void RecordSync(const Error& outcome);
void RecordAgentStopped();

// The commands' side: the state in `data_folder`, or an error when there is none to read.
Result<AgentState> ReadAgentState(const std::string& data_folder);

// Forgets what this process recorded (tests only).
void ResetAgentStateForTest();

}  // namespace q9::utils
