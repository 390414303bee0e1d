/*
 * Records the agent's events as an identifier plus arguments, and turns a stored record into
 * readable text only when it is about to be sent. The functions for the agent's own events gather
 * their arguments and pass through one helper into the cache insert, which then raises the flag
 * the uploader polls. On the way out, the identifier selects a template and the stored arguments
 * fill its numbered places, so the order of arguments at recording time must match the numbers in
 * the template. The host name is shared by all threads, kept behind a mutex and looked up once.
 */
#include "activity/activity.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <regex>

#include "activity/log.h"
#include "activity/uploader.h"
#include "base/go_format.h"
#include "db/activity_db.h"
#include "platform/local_time.h"
#include "system/manager.h"
#include "utils/config.h"

#ifndef Q9_AGENT_VERSION
#define Q9_AGENT_VERSION "1.0.0-00183"
#endif

namespace q9::activity {

namespace {

constexpr const char* kActorSystem = "system";

std::mutex& hostMutex() {
  static std::mutex m;
  return m;
}

// An empty optional means the name was not looked up yet; an empty string means the lookup failed.
// Callers hold hostMutex() for as long as they use the reference.
std::optional<std::string>& hostSlot() {
  static std::optional<std::string> host;
  return host;
}

void recordOwn(const std::string& event, std::vector<std::string> args) {
  AddToCache(0, LevelInfo, LocalNow(), kActorSystem, event, std::move(args));
}

}  // namespace

std::string_view LevelName(int64_t level) {
  switch (level) {
    case LevelInfo:
      return "info";
    case LevelWarning:
      return "warning";
    case LevelError:
      return "error";
    default:
      return "";
  }
}

// The numbers follow the argument order of the recording functions below: "user_renamed" gets old
// name, new name, host as 0, 1, 2. Surplus arguments are ignored, as with the host passed for
// "user_enabled". Renaming an identifier makes events already cached under the old one
// unconvertible.
const std::map<std::string, std::string, std::less<>>& Catalogue() {
  static const std::map<std::string, std::string, std::less<>> catalogue = {
      {"user_enabled", "[0] has been taken over by Q9 Identity successfully."},
      {"user_disabled", "[0] has been disabled on [1] successfully."},
      {"user_renamed", "[0] has been renamed to [1] on [2]."},
      {"user_privilege_changed", "[0]'s privilege has been changed from [1] to [2] on [3] successfully."},
      {"user_signed_out", "[0] has been forced to sign out on [1]."},
      {"agent_approved", "[0] has been taken over by Q9 Identity successfully."},
      {"agent_upgraded", "Agent on [0] has been upgraded to [1] successfully."},
      {"agent_uninstalled",
       "[0] has been changed to Agent Removed status as the agent is detected to be uninstalled on the device."},
      {"user_login_succeeded", "[0] has signed in to [1] successfully."},
      {"user_login_failed", "[0] has failed to sign in to [1]."},
      {"user_created", "[0] has been created on [1] as a [2] successfully."},
      {"user_password_updated", "[0]'s password has been changed on [1]."},
  };
  return catalogue;
}

std::string PrivilegeLabel(std::string_view privilege) {
  std::string lower(privilege);
  // std::tolower is undefined for negative values, so each character goes through unsigned char
  // first.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "administrator") return "admin";
  if (lower == "sudo") return "admin (password required sudo)";
  return "general user";
}

std::string HostName() {
  std::lock_guard guard(hostMutex());
  std::optional<std::string>& host = hostSlot();
  // The lock is held during the lookup, so concurrent first callers cause one lookup between them.
  // A failure is stored as an empty name and is not retried.
  if (!host) {
    Result<std::string> name = system::Manager().Hostname();
    if (!name.ok()) LOG_ERROR(log, "Failed to get Hostname {}", name.error());
    host = name.value_or("");
  }
  return *host;
}

void SetHostNameForTest(std::string name) {
  std::lock_guard guard(hostMutex());
  hostSlot() = std::move(name);
}

const char* AgentVersion() { return Q9_AGENT_VERSION; }

db::ZonedTime LocalNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  db::ZonedTime t;
  t.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  // The offset is asked for this very instant, so it follows daylight saving time.
  t.offset_seconds = platform::LocalTimeAt(tt).offset_seconds;
  return t;
}

void AddToCache(uint64_t id, int64_t level, const db::ZonedTime& log_time, const std::string& actor,
                const std::string& event, const std::optional<std::vector<std::string>>& display_args) {
  db::ActivityCtx ctx;
  ctx.ID = id;
  ctx.Level = level;
  ctx.LogTime = log_time;
  ctx.Actor = actor;
  ctx.Event = event;
  ctx.DisplayArgs = display_args;
  // The insert must come before the flag. Raised first, the flag could be lowered again by a
  // listing that finds the cache still empty, and the new event would wait there until another one
  // is recorded.
  if (Error err = db::GetActivityDb().InsertActivityCache({ctx})) LOG_ERROR(log, "InsertActivityCache: {}", err);
  // The store's lock is released here; the flag's lock is taken only now.
  PendingFlag().Set(true);
}

void AddUserEnabled(const std::string& username) { recordOwn("user_enabled", {username, HostName()}); }

void AddUserDisabled(const std::string& username) { recordOwn("user_disabled", {username, HostName()}); }

void AddUserRenamed(const std::string& old_name, const std::string& new_name) {
  recordOwn("user_renamed", {old_name, new_name, HostName()});
}

void AddUserPrivilegeChanged(const std::string& username, const std::string& old_privilege,
                             const std::string& new_privilege) {
  recordOwn("user_privilege_changed",
            {username, PrivilegeLabel(old_privilege), PrivilegeLabel(new_privilege), HostName()});
}

void AddUserSignedOut(const std::string& username) { recordOwn("user_signed_out", {username, HostName()}); }

void AddAgentApproved() { recordOwn("agent_approved", {HostName()}); }

void AddAgentUpgraded(const std::string& version) { recordOwn("agent_upgraded", {HostName(), version}); }

// Any difference counts, including a lower version or a first run with no key. The key is written
// before the event: in the other order, a key that cannot be written would give a new event on
// every call.
void UpdateIfAgentUpgraded() {
  std::string recorded = utils::GetConfig("agent_version").value_or("");
  if (recorded == AgentVersion()) return;
  if (Error err = utils::SetConfig("agent_version", AgentVersion())) {
    LOG_ERROR(log, "utils.SetConfig {}", err);
    return;
  }
  AddAgentUpgraded(AgentVersion());
}

// Copies the text between placeholders and puts arguments in their place. "[0] has been renamed to
// [1] on [2]." with ann, bea and pc gives "ann has been renamed to bea on pc.". Inserted text is
// not scanned again, so an argument that itself reads "[1]" stays as it is.
std::pair<std::string, Error> replaceWithArgs(std::string_view tmpl, const std::vector<std::string>& args) {
  static const std::regex placeholder(R"(\[(\d+)\])");
  std::string out;
  auto begin = std::cregex_iterator(tmpl.data(), tmpl.data() + tmpl.size(), placeholder);
  size_t last = 0;
  for (auto it = begin; it != std::cregex_iterator(); ++it) {
    const std::cmatch& m = *it;
    auto pos = static_cast<size_t>(m.position(0));
    out.append(tmpl.substr(last, pos - last));
    std::string digits = m[1].str();
    int64_t index = 0;
    // The pattern admits digits only, so what can fail here is a number too large for 64 bits.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return {std::string(tmpl), Errorf("strconv.Atoi: parsing {}: value out of range", Quote(digits))};
    }
    // With two arguments, 0 and 1 are valid and "[2]" fails the whole rendering.
    if (index < 0 || static_cast<uint64_t>(index) >= args.size()) {
      return {std::string(tmpl), Error::New("index out of range")};
    }
    out.append(args[static_cast<size_t>(index)]);
    last = pos + static_cast<size_t>(m.length(0));
  }
  out.append(tmpl.substr(last));
  return {std::move(out), Error()};
}

std::pair<bool, protocol::ActivityMessage> ToMessage(const db::ActivityCtx& event) {
  const auto& catalogue = Catalogue();
  auto it = catalogue.find(event.Event);
  if (it == catalogue.end()) return {false, {}};
  static const std::vector<std::string> kNoArgs;
  // Missing arguments are treated as an empty list. Every template uses at least "[0]", so such an
  // event cannot be converted.
  auto [text, err] = replaceWithArgs(it->second, event.DisplayArgs ? *event.DisplayArgs : kNoArgs);
  if (err) return {false, {}};
  protocol::ActivityMessage msg;
  msg.level = std::string(LevelName(event.Level));
  // Whole milliseconds since the epoch, the rest cut off. The stored UTC offset does not enter
  // into it.
  msg.timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(event.LogTime.time.time_since_epoch()).count();
  msg.actor = event.Actor;
  msg.event = std::move(text);
  return {true, std::move(msg)};
}

}  // namespace q9::activity
