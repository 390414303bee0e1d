/*
 * Runs one operator command per process: RunCommand mutes logging, takes the first argument as the
 * command's name and passes the remaining ones to a handler. A handler checks its arguments, looks
 * up the data folder, calls the function that does the work and prints the result to `out`. Wrong
 * arguments leave through Usage and work that failed through Failed, so the text on `err` and the
 * exit status stay paired. `status` differs in that its exit status comes from the report it has
 * just printed.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include "cli/collect.h"
#include "cli/log_levels.h"
#include "cli/printable.h"
#include "cli/status_report.h"
#include "cli/time_text.h"
#include "cli/users_report.h"
#include "cli/versions.h"
#include "db/operator_view.h"
#include "logger/logger.h"
#include "service/version.h"
#include "utils/data_folder.h"

namespace q9::cli {

namespace {

// Printed as it stands, so line breaks and columns here are those of the terminal. The exit
// statuses and level names are written out by hand: a change to the kExit constants or to
// ParseLevel has to be repeated here.
constexpr std::string_view kUsage = R"(Usage: velsq9ia-service [COMMAND [ARGUMENTS]]

Without a command the program is the Q9 Identity Agent service itself (run by the service
manager). With one it is a short-lived tool for administrators, run as root (or the agent's
account), that never disturbs a running agent:

  status [--json]          the agent's state: running or not, device status, tenant and server,
                           the link to the server, the last user synchronisation, the number of
                           stored users, the sign-outs that failed and are tried again, the data
                           folder and the sign-in pipe. Exit status 0 when
                           the agent runs and its link is up, 3 when no agent runs, 4 when it runs
                           but is not connected, 5 when its process shows no sign of life
  users [--json]           the stored users (name, identifier, enabled, privilege, last sign-in);
                           never a secret
  log-level                the log level of every component
  log-level COMPONENT LEVEL
                           sets one component's level (panic, fatal, error, warning, info, debug,
                           trace, or 0 to 6); a running agent applies it within a few seconds
  log-level --reset        every component back to the default level (info)
  collect [FILE]           a diagnostics archive (.tar.gz) of the logs, the configuration, the
                           device status, the status and the versions, without keys, secrets
                           or stores; FILE defaults to velsq9ia-diagnostics-<time>.tar.gz here
                           and must not exist yet (nothing is ever written over)
  --help                   this text
  --version                the program's version and those of its libraries

The data folder is $Q9_PROGRAMDATA/Velistra/Q9IdentityAgent when Q9_PROGRAMDATA is set.
)";

// Returns the status so that a handler can print and leave in one statement, `return Usage(...)`.
int Usage(std::ostream& err, const std::string& problem) {
  err << "velsq9ia-service: " << problem << "\nTry 'velsq9ia-service --help'.\n";
  return kExitUsage;
}

// Leaves out the hint at --help that Usage gives, because here the arguments were accepted and the
// work itself failed.
int Failed(std::ostream& err, const std::string& problem) {
  err << "velsq9ia-service: " << problem << "\n";
  return kExitFailed;
}

// Puts the context into the error once, so handlers pass its message to Failed unchanged.
Result<std::string> DataFolder() {
  Result<std::string> folder = utils::GetDataFolder();
  if (!folder.ok()) return Errorf("cannot find the data folder: {}", folder.error());
  return folder;
}

// Only `--json` or nothing.
Result<bool> JsonFlag(const std::vector<std::string>& rest) {
  if (rest.empty()) return false;
  if (rest.size() == 1 && rest[0] == "--json") return true;
  // Names the first argument that does not belong: for {"x"} that is index 0, for {"--json", "x"}
  // index 1. Index 1 exists whenever rest[0] is "--json", since that word alone has already
  // returned true.
  return Error::New(fmt::format("unexpected argument '{}'", rest[rest[0] == "--json" ? 1 : 0]));
}

int Status(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  Result<bool> as_json = JsonFlag(rest);
  if (!as_json.ok()) return Usage(err, "status: " + as_json.error().message());
  Result<std::string> folder = DataFolder();
  if (!folder.ok()) return Failed(err, folder.error().message());
  // Read once, so that the heartbeat check in GatherStatus and the ages in the table are measured
  // from the same second.
  const int64_t now = NowSeconds();
  StatusReport report = GatherStatus(*folder, now);
  if (*as_json) {
    out << PrintableJson(StatusJson(report)) << "\n";
  } else {
    PrintStatusTable(report, now, out);
  }
  // The report is printed in full whatever the agent's state; a script tells the states apart by
  // this status, for example 3 when no agent runs.
  return StatusExitCode(report);
}

int Users(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  Result<bool> as_json = JsonFlag(rest);
  if (!as_json.ok()) return Usage(err, "users: " + as_json.error().message());
  Result<std::string> folder = DataFolder();
  if (!folder.ok()) return Failed(err, folder.error().message());
  Result<std::vector<db::StoredUserView>> users = db::ReadStoredUsers(*folder + "/data/verifier.db");
  // The list is the command's whole answer, so without this store the command fails, unlike with
  // the sign-in store below.
  if (!users.ok()) return Failed(err, "cannot read the stored users: " + users.error().message());
  // The last sign-ins are a nicety: without the store they show as unknown.
  Result<std::map<std::string, int64_t>> last = db::ReadLastSignIns(*folder + "/random.db");
  // Gives nullopt both when the store could not be read and when it has no entry for this user.
  auto last_of = [&](const std::string& id) -> std::optional<int64_t> {
    if (!last.ok()) return std::nullopt;
    auto it = last->find(id);
    return it == last->end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  std::vector<UserRow> rows;
  rows.reserve(users->size());
  for (auto& u : *users) {
    // Must come before the push_back below, which moves `u` and with it the identifier used for
    // the lookup.
    std::optional<int64_t> at = last_of(u.id);
    rows.push_back(UserRow{std::move(u), at});
  }
  if (*as_json) {
    out << PrintableJson(UsersJson(rows)) << "\n";
  } else {
    PrintUsersTable(rows, out);
  }
  return kExitOk;
}

// The number of arguments picks the form: none shows the table, a lone --reset removes the
// settings, two set a level. Anything else, such as a component without a level, is a usage error.
// The folder is looked up first, so a failure there is reported before any wrong argument.
int LogLevel(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  Result<std::string> folder = DataFolder();
  if (!folder.ok()) return Failed(err, folder.error().message());
  // An Error tests true when it holds a failure. Both changing branches leave their outcome here,
  // print their own line only on success, and share the check and closing message at the end.
  Error done;
  if (rest.empty()) {
    Result<std::string> table = ShowLevels(*folder);
    if (!table.ok()) return Failed(err, table.error().message());
    out << *table;
    return kExitOk;
  }
  if (rest.size() == 1 && rest[0] == "--reset") {
    done = ResetLevels(*folder);
    if (!done) out << "Every component is back at the default level (info).\n";
  } else if (rest.size() == 2) {
    // Level and component are both checked before SetLevel, which checks neither, so a mistyped
    // word leaves the file as it was. `lib_db 5` and `lib_db debug` store the same number.
    Result<int> level = ParseLevel(rest[1]);
    if (!level.ok()) return Usage(err, "log-level: " + level.error().message());
    if (!IsKnownComponent(rest[0])) return Usage(err, "log-level: " + UnknownComponentText(rest[0]));
    done = SetLevel(*folder, rest[0], *level);
    if (!done) {
      out << fmt::format("{} is now at level {} ({}).\n", rest[0],
                         logger::LevelName(static_cast<logger::Level>(*level)), *level);
    }
  } else {
    return Usage(err, "log-level takes COMPONENT LEVEL, --reset or nothing");
  }
  if (done) return Failed(err, done.message());
  out << "A running agent applies it within a few seconds, without a restart.\n";
  return kExitOk;
}

int Collect(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  if (rest.size() > 1) return Usage(err, "collect takes at most one FILE");
  // A leading dash is refused so that a mistyped option does not become an archive's name; a file
  // really named so can be given as ./-name. An empty argument passes and gets the default name,
  // as if none were given.
  if (!rest.empty() && !rest[0].empty() && rest[0][0] == '-') return Usage(err, "collect: unknown option " + rest[0]);
  Result<std::string> folder = DataFolder();
  if (!folder.ok()) return Failed(err, folder.error().message());
  Result<std::string> archive = CollectDiagnostics(*folder, rest.empty() ? "" : rest[0]);
  if (!archive.ok()) return Failed(err, "collect failed: " + archive.error().message());
  out << "Diagnostics written to " << *archive << "\n";
  return kExitOk;
}

}  // namespace

// Looks at the first argument alone. Any word but --console counts as a command, even a misspelt
// one, so that RunCommand reports it as unknown.
bool IsCommand(const std::vector<std::string>& args) { return !args.empty() && args[0] != "--console"; }

int RunCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The commands' output is their answer: no component may log into it or into the agent's log.
  logger::MuteAll();
  // Must precede the two lines below: args[0] and begin() + 1 need at least one element.
  if (args.empty()) return Usage(err, "no command");
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help and version are answered before any handler looks for the data folder, and arguments
  // after them are ignored.
  if (command == "--help" || command == "-h" || command == "help") {
    out << kUsage;
    return kExitOk;
  }
  if (command == "--version") {
    out << VersionsText();
    return kExitOk;
  }
  if (command == "status") return Status(rest, out, err);
  if (command == "users") return Users(rest, out, err);
  if (command == "log-level") return LogLevel(rest, out, err);
  if (command == "collect") return Collect(rest, out, err);
  // Names are compared exactly, so "Status" ends here too.
  return Usage(err, fmt::format("unknown command '{}'", command));
}

}  // namespace q9::cli
