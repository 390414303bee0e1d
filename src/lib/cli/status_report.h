// What `status` finds out about the agent: its published state, whether its process runs and
// answers, and the data folder's own records.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/json_codec.h"
#include "handler/pending_signouts.h"
#include "utils/agent_state.h"

namespace q9::cli {

enum class AgentRun { kNotRunning, kNotAnswering, kRunning };

struct StatusReport {
  std::string program_version;  // of this program
  std::string data_folder;
  std::string pipe;
  bool state_found = false;
  std::string state_error;  // why there is no state to show
  utils::AgentState state;
  AgentRun run = AgentRun::kNotRunning;
  std::string device_status;  // empty when unknown
  std::string tenant;
  std::string domain;
  int64_t stored_users = -1;  // -1: the verifier store could not be read
  std::string stored_users_error;
  std::vector<handler::PendingSignOut> pending_signouts;  // sign-outs that failed and are tried again
  std::string pending_signouts_error;                     // why they could not be read
};

// Reads what the agent of `data_folder` published; `now` in seconds since 1970.
StatusReport GatherStatus(const std::string& data_folder, int64_t now);

// 0 when the agent runs and its link is up; else kExitNotRunning, kExitNotConnected or
// kExitNotAnswering.
int StatusExitCode(const StatusReport& report);

std::string_view AgentRunText(AgentRun run);
void PrintStatusTable(const StatusReport& report, int64_t now, std::ostream& out);
json::Value StatusJson(const StatusReport& report);

}  // namespace q9::cli
