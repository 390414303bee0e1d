/*
 * Takes one snapshot of the agent and renders it as a table, as JSON or as an exit status.
 * GatherStatus does all the reading: single-value files, the user store, the pending sign-outs and
 * the published state, which it checks against the process list and the clock. A source that
 * cannot be read leaves an empty value or an error text in the report and does not stop the rest.
 * The renderers use only the report, so their answers agree with each other.
 */
#include "cli/status_report.h"

#include <filesystem>

#include "cli/commands.h"
#include "cli/printable.h"
#include "cli/time_text.h"
#include "db/operator_view.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "service/pipe_worker.h"
#include "service/version.h"
#include "utils/file_routines.h"

namespace q9::cli {

namespace {

// A value the data folder holds as a whole file ("device_status", configuration keys); empty
// when it cannot be read.
std::string FileValue(const std::string& data_folder, const char* name) {
  // The content is taken untrimmed. An empty file and an unreadable one give the same result,
  // which the table shows as "-".
  Result<std::string> value = utils::ReadFileToBytes((std::filesystem::path(data_folder) / name).string());
  return value.ok() ? *value : std::string();
}

// What the server or the data folder says, shown through Printable; "-" when empty.
std::string OrDash(const std::string& text) { return text.empty() ? "-" : Printable(text); }

}  // namespace

StatusReport GatherStatus(const std::string& data_folder, int64_t now) {
  StatusReport report;
  report.program_version = service::kAgentVersion;
  report.data_folder = data_folder;
  report.pipe = platform::LocalPipePath(service::kPipeName);
  report.device_status = FileValue(data_folder, "device_status");
  report.tenant = FileValue(data_folder, "tenant");
  report.domain = FileValue(data_folder, "domain");
  Result<std::vector<db::StoredUserView>> users =
      db::ReadStoredUsers((std::filesystem::path(data_folder) / "data" / "verifier.db").string());
  // On failure stored_users keeps its initial -1, which sets an unreadable store apart from an
  // empty one, 0.
  if (users.ok()) {
    report.stored_users = static_cast<int64_t>(users->size());
  } else {
    report.stored_users_error = users.error().message();
  }
  Result<std::vector<handler::PendingSignOut>> pending =
      handler::ReadPendingSignOuts((std::filesystem::path(data_folder) / handler::kPendingSignOutsFile).string());
  // On failure the list stays empty, so readers of the report must test pending_signouts_error
  // before they take an empty list for "none".
  if (pending.ok()) {
    report.pending_signouts = std::move(*pending);
  } else {
    report.pending_signouts_error = pending.error().message();
  }
  // Read last because a failure here ends the function: by now the other values are in the report.
  // `run` then keeps its initial kNotRunning.
  Result<utils::AgentState> state = utils::ReadAgentState(data_folder);
  if (!state.ok()) {
    report.state_error = state.error().message();
    return report;
  }
  report.state_found = true;
  report.state = std::move(*state);
  // `stopped` is tested first because the recorded number may since have gone to another process.
  // For the same reason an existing process is not enough, and the heartbeat is checked next.
  if (report.state.stopped || !platform::ProcessExists(report.state.pid)) {
    report.run = AgentRun::kNotRunning;
  } else if (now - report.state.heartbeat > utils::kAgentUnresponsiveAfter.count()) {
    // Only an age above the limit counts: a heartbeat exactly kAgentUnresponsiveAfter old still
    // passes as running, and so does one later than `now`, whose age is negative.
    report.run = AgentRun::kNotAnswering;
  } else {
    report.run = AgentRun::kRunning;
  }
  // The file holds what the agent last wrote, and an agent that died could not take back "up".
  // Clearing it here keeps the JSON from reporting a live link.
  if (report.run != AgentRun::kRunning) report.state.link_up = false;
  return report;
}

int StatusExitCode(const StatusReport& report) {
  switch (report.run) {
    case AgentRun::kNotRunning:
      return kExitNotRunning;
    case AgentRun::kNotAnswering:
      return kExitNotAnswering;
    case AgentRun::kRunning:
      return report.state.link_up ? kExitOk : kExitNotConnected;
  }
  // Reached only with a value outside the enumerators, as each case returns. Without a default
  // label, compilers can warn when a new enumerator is not handled.
  return kExitFailed;
}

// These words are also the "state" value in the JSON, so rewording them changes what scripts read.
// The views point to literals and stay valid.
std::string_view AgentRunText(AgentRun run) {
  switch (run) {
    case AgentRun::kNotRunning:
      return "not running";
    case AgentRun::kNotAnswering:
      return "not answering";
    case AgentRun::kRunning:
      return "running";
  }
  return "unknown";
}

void PrintStatusTable(const StatusReport& r, int64_t now, std::ostream& out) {
  const utils::AgentState& s = r.state;
  auto row = [&out](std::string_view name, const std::string& value) {
    // The colon is joined to the name first, so that the padding comes after it: "Tenant:" has 7
    // characters and gets 11 spaces.
    out << fmt::format("{:<18}{}\n", fmt::format("{}:", name), value);
  };
  row("Program version", r.program_version);
  std::string agent(AgentRunText(r.run));
  if (!r.state_found) {
    agent += " (it has not started here yet)";
  } else if (r.run != AgentRun::kNotRunning) {
    agent += fmt::format(" (process {}, version {}, since {}, last sign of life {})", s.pid, Printable(s.version),
                         LocalTimeText(s.started), AgoText(s.heartbeat, now));
  } else if (s.started > 0) {
    // Only the start time is given for an ended run, since its process number and heartbeat no
    // longer describe anything alive. With no start recorded the row stays plain "not running".
    agent += fmt::format(" (last run started {})", LocalTimeText(s.started));
  }
  row("Agent", agent);
  row("Device status", OrDash(r.device_status));
  row("Tenant", OrDash(r.tenant));
  row("Server", OrDash(r.domain));
  // link_since dates the last state the agent wrote. Once the agent is gone that may have been
  // "up", so the other branch gives the reason and no time.
  if (r.run == AgentRun::kRunning) {
    row("Link to server", s.link_up ? fmt::format("up since {}", LocalTimeText(s.link_since))
                                    : fmt::format("down since {}", LocalTimeText(s.link_since)));
  } else {
    row("Link to server", "down (the agent is " + std::string(AgentRunText(r.run)) + ")");
  }
  // Shown even while the link is up, with its own time, so that an earlier failure can be placed.
  row("Last link error", s.last_link_error.empty() ? std::string("-")
                                                   : fmt::format("{} ({})", Printable(s.last_link_error),
                                                                 LocalTimeText(s.last_link_error_at)));
  // Zero means no synchronisation yet and has to be tested first; otherwise last_sync_ok would be
  // read as the outcome of a run that did not happen.
  if (s.last_sync == 0) {
    row("Last user sync", "never");
  } else if (s.last_sync_ok) {
    row("Last user sync", fmt::format("{}, succeeded", LocalTimeText(s.last_sync)));
  } else {
    row("Last user sync", fmt::format("{}, failed ({} in a row): {}", LocalTimeText(s.last_sync), s.sync_failures,
                                      Printable(s.last_sync_error)));
  }
  row("Stored users", r.stored_users >= 0 ? std::to_string(r.stored_users)
                                          : fmt::format("unknown ({})", Printable(r.stored_users_error)));
  // The error goes first because the list is empty in that case too and would read as "none".
  if (!r.pending_signouts_error.empty()) {
    row("Sign-outs due", fmt::format("unknown ({})", Printable(r.pending_signouts_error)));
  } else if (r.pending_signouts.empty()) {
    row("Sign-outs due", "none");
  } else {
    // One line per person whose sign-out failed and is tried again at every synchronisation.
    row("Sign-outs due", std::to_string(r.pending_signouts.size()));
    for (const handler::PendingSignOut& p : r.pending_signouts) {
      // The count chooses the noun: 1 gives "1 failed try", 3 gives "3 failed tries".
      out << fmt::format("  {} ({}, {}), {} failed {} since {}, last {}: {}\n", Printable(p.username),
                         Printable(p.reason), Printable(p.user_id), p.attempts, p.attempts == 1 ? "try" : "tries",
                         LocalTimeText(p.since), AgoText(p.last_attempt, now), Printable(p.last_error));
    }
  }
  row("Data folder", r.data_folder);
  row("Sign-in pipe", r.pipe);
}

// Strings go in unescaped, because PrintableJson escapes them when the text is written; using
// Printable here would escape them twice. Times stay in seconds since 1970.
json::Value StatusJson(const StatusReport& r) {
  const utils::AgentState& s = r.state;
  json::Value out = json::Value::object();
  out["version"] = r.program_version;
  // A braced list of pairs that each start with a string becomes a JSON object. The keys are
  // present even without a published state, holding the initial values.
  out["agent"] = {{"state", AgentRunText(r.run)},
                  {"pid", s.pid},
                  {"version", s.version},
                  {"started", s.started},
                  {"heartbeat", s.heartbeat}};
  out["device_status"] = r.device_status;
  out["tenant"] = r.tenant;
  out["domain"] = r.domain;
  out["link"] = {{"up", s.link_up},
                 {"since", s.link_since},
                 {"last_error", s.last_link_error},
                 {"last_error_at", s.last_link_error_at}};
  out["last_sync"] = {{"time", s.last_sync},
                      {"ok", s.last_sync_ok},
                      {"error", s.last_sync_error},
                      {"failures_in_a_row", s.sync_failures}};
  // Null means unknown, so a script cannot mistake the internal -1 for a count.
  out["stored_users"] = r.stored_users >= 0 ? json::Value(r.stored_users) : json::Value(nullptr);
  if (r.pending_signouts_error.empty()) {
    json::Encode(out["pending_signouts"], r.pending_signouts);
  } else {
    // Null keeps an unreadable list apart from one with no entries.
    out["pending_signouts"] = nullptr;
  }
  out["data_folder"] = r.data_folder;
  out["pipe"] = r.pipe;
  return out;
}

}  // namespace q9::cli
