/*
 * Keeps the agent's state in one mutex-guarded recorder and writes it to a file after each
 * recorded event. The Record functions pass a small change to Update, which applies it and writes
 * under the same lock, so the file follows the order of the changes. RecordAgentStarted comes
 * first, since heartbeats are ignored until a pid is set. ReadAgentState uses only the file, so it
 * also serves a process that recorded nothing.
 */
#include "utils/agent_state.h"

#include <filesystem>
#include <mutex>

#include "platform/process.h"
#include "utils/data_folder.h"
#include "utils/file_routines.h"
#include "utils/log.h"

namespace q9::utils {

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Recorder {
  std::mutex mutex;
  AgentState state;
  bool write_failure_logged = false;
};

Recorder& TheRecorder() {
  static Recorder recorder;
  return recorder;
}

// Writes the state; called with the recorder's mutex held, which keeps the writes in order.
void WriteLocked(Recorder& r) {
  // Each write counts as a sign of life, so a link or sync event also postpones the next periodic
  // heartbeat.
  r.state.heartbeat = Now();
  Result<std::string> path = GetDataFolder(kAgentStateFile);
  Error err = path.ok() ? WriteFile(*path, json::ToJson(r.state)) : path.error();
  // The flag stays set after a later success, so a lasting or recurring failure gives one warning,
  // not one per heartbeat.
  if (err && !r.write_failure_logged) {
    LOG_WARNING(log, "Failed to write the agent state ({})", err);
    r.write_failure_logged = true;
  }
}

template <class Change>
void Update(Change change) {
  Recorder& r = TheRecorder();
  std::lock_guard guard(r.mutex);
  change(r.state);
  WriteLocked(r);
}

}  // namespace

void RecordAgentStarted(const std::string& version) {
  Update([&](AgentState& s) {
    // Starts from a blank state so that nothing recorded earlier, such as a clean stop or a
    // failure count, carries over.
    s = AgentState{};
    s.pid = platform::CurrentProcessId();
    s.version = version;
    s.started = Now();
    s.link_since = s.started;
  });
}

void RecordHeartbeat() {
  Recorder& r = TheRecorder();
  std::lock_guard guard(r.mutex);
  // With the last write at 100 and a period of 10, a call at 109 returns and one at 110 writes.
  if (r.state.pid == 0 || Now() - r.state.heartbeat < kHeartbeatPeriod.count()) return;
  WriteLocked(r);
}

void RecordLinkUp() {
  Update([](AgentState& s) {
    s.link_up = true;
    s.link_since = Now();
  });
}

void RecordLinkDown() {
  Update([](AgentState& s) {
    // A repeated report keeps the time of the first drop; Update still writes the file.
    if (!s.link_up) return;
    s.link_up = false;
    s.link_since = Now();
  });
}

void RecordLinkError(const std::string& error) {
  Update([&](AgentState& s) {
    s.last_link_error = error;
    s.last_link_error_at = Now();
  });
}

void RecordSync(const Error& outcome) {
  Update([&](AgentState& s) {
    s.last_sync = Now();
    s.last_sync_ok = !outcome;
    s.last_sync_error = outcome ? outcome.message() : "";
    // Two failures in a row give 2, a third gives 3, and the next success sets it back to 0.
    s.sync_failures = outcome ? s.sync_failures + 1 : 0;
  });
}

void RecordAgentStopped() {
  Update([](AgentState& s) {
    s.stopped = true;
    s.link_up = false;
  });
}

Result<AgentState> ReadAgentState(const std::string& data_folder) {
  const std::string path = (std::filesystem::path(data_folder) / kAgentStateFile).string();
  AgentState state;
  if (Error err = ReadFileToStruct(path, state)) return err;
  return state;
}

void ResetAgentStateForTest() {
  Recorder& r = TheRecorder();
  std::lock_guard guard(r.mutex);
  r.state = AgentState{};
  r.write_failure_logged = false;
}

}  // namespace q9::utils
