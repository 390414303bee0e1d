// Activity events: the catalogue of event texts, the recording of the agent's own events into
// the activity store, and their wire form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/records.h"
#include "protocol/payloads.h"

namespace q9::activity {

enum Level : int64_t { LevelInfo = 0, LevelWarning = 1, LevelError = 2 };

// "info", "warning", "error"; empty for any other level.
std::string_view LevelName(int64_t level);

// Event identifier → message template; "[0]", "[1]", ... stand for the display arguments.
const std::map<std::string, std::string, std::less<>>& Catalogue();

// "admin" for "administrator", "admin (password required sudo)" for "sudo", "general user" for
// anything else; the word is compared after lowering its case.
std::string PrivilegeLabel(std::string_view privilege);

// The computer's host name, read once from the system-information provider.
std::string HostName();
// Replaces the host name (tests).
void SetHostNameForTest(std::string name);

// The agent version this build records as upgraded to.
const char* AgentVersion();

// The current time with the local UTC offset.
db::ZonedTime LocalNow();

// Stores one event and raises the pending flag. Never fails towards the caller: a store
// failure is logged and the flag is raised all the same.
void AddToCache(uint64_t id, int64_t level, const db::ZonedTime& log_time, const std::string& actor,
                const std::string& event, const std::optional<std::vector<std::string>>& display_args);

// The agent's own events: level info, actor "system", the current local time.
void AddUserEnabled(const std::string& username);
void AddUserDisabled(const std::string& username);
void AddUserRenamed(const std::string& old_name, const std::string& new_name);
void AddUserPrivilegeChanged(const std::string& username, const std::string& old_privilege,
                             const std::string& new_privilege);
void AddUserSignedOut(const std::string& username);
void AddAgentApproved();
void AddAgentUpgraded(const std::string& version);

// Records "agent_upgraded" once per new version: when the configuration key "agent_version"
// (missing reads as empty) differs from this build's version, the key is written and, if that
// worked, the event is recorded. Failures are logged.
void UpdateIfAgentUpgraded();

// Renders a template: each "[n]" becomes argument n. On failure (a number that does not read as
// an integer, or one outside the arguments) the template comes back unchanged with the error.
std::pair<std::string, Error> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args);

// The wire form of a cached event, with the rendered text; false when the identifier is not in
// the catalogue or the arguments do not fill its template.
std::pair<bool, protocol::ActivityMessage> ToMessage(const db::ActivityCtx& event);

}  // namespace q9::activity
