#include "cli/collect.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "cli/status_report.h"
#include "cli/time_text.h"
#include "cli/versions.h"
#include "platform/file.h"
#include "platform/local_time.h"
#include "platform/run_program.h"
#include "utils/file_routines.h"

namespace q9::cli {

namespace fs = std::filesystem;

namespace {

// Configuration keys that carry no secret; the key files ("private.key", "k2"), the stores and the
// device's hardware signature are never collected.
constexpr std::array<const char*, 9> kPlainKeys = {
    "tenant",        "domain",         "report_status_period", "2way_sync_period",  "login_timeout",
    "agent_version", "config_version", "verifierdb_version",   "installer_max_size"};

std::string DefaultArchiveName() {
  platform::LocalTime local = platform::LocalTimeAt(static_cast<std::time_t>(NowSeconds()));
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local.calendar);
  return fmt::format("velsq9ia-diagnostics-{}.tar.gz", std::string_view(stamp, n));
}

Error Write(const fs::path& path, const std::string& text) { return utils::WriteFile(path.string(), text); }

// The regular files of the log folder (links are not followed).
Error CopyLogs(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  fs::create_directory(to, ec);
  if (ec) return Errorf("create {}: {}", to.string(), ec.message());
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    Result<std::string> bytes = utils::ReadFileToBytes(entry.path().string());
    if (!bytes.ok()) continue;  // rotated away meanwhile
    TRY(Write(to / entry.path().filename(), *bytes));
  }
  if (ec) return Errorf("read {}: {}", from.string(), ec.message());
  return {};
}

Error Stage(const std::string& data_folder, const fs::path& stage) {
  const fs::path folder(data_folder);
  TRY(CopyLogs(folder / "log", stage / "log"));
  std::string config;
  for (const char* key : kPlainKeys) {
    Result<std::string> value = utils::ReadFileToBytes((folder / key).string());
    config += fmt::format("{}={}\n", key, value.ok() ? *value : "(not set)");
  }
  TRY(Write(stage / "configuration.txt", config));
  Result<std::string> levels = utils::ReadFileToBytes((folder / "component.debug").string());
  if (levels.ok()) TRY(Write(stage / "component.debug", *levels));
  const int64_t now = NowSeconds();
  StatusReport report = GatherStatus(data_folder, now);
  std::ostringstream table;
  PrintStatusTable(report, now, table);
  TRY(Write(stage / "status.txt", table.str()));
  TRY(Write(stage / "status.json", StatusJson(report).dump(2) + "\n"));
  TRY(Write(stage / "versions.txt", VersionsText()));
  return {};
}

}  // namespace

Result<std::string> CollectDiagnostics(const std::string& data_folder, std::string archive) {
  if (archive.empty()) archive = DefaultArchiveName();
  std::error_code ec;
  const fs::path target = fs::absolute(archive, ec);
  if (ec) return Errorf("{}: {}", archive, ec.message());
  // The parts are gathered beside the archive in a folder of the owner's only.
  const fs::path stage = target.string() + ".parts";
  if (!fs::create_directory(stage, ec)) {
    return Errorf("cannot create {}: {}", stage.string(), ec ? ec.message() : "it exists already");
  }
  Error outcome = [&]() -> Error {
    TRY(platform::Chmod(stage.string(), 0700));
    TRY(Stage(data_folder, stage));
    // Made before tar writes into it, so that it is never readable by others.
    Result<platform::File> file =
        platform::OpenFile(target.string(), platform::kWrite | platform::kCreate | platform::kTruncate, 0600);
    if (!file.ok()) return Errorf("cannot create {}: {}", target.string(), file.error());
    Result<platform::RunOutput> tar = platform::Run({"tar", "-czf", target.string(), "-C", stage.string(), "."});
    if (!tar.ok()) return Errorf("tar: {}", tar.error());
    if (tar->exit_status != 0) return Errorf("tar ended with status {}: {}", tar->exit_status, tar->output);
    return {};
  }();
  fs::remove_all(stage, ec);
  if (outcome) {
    fs::remove(target, ec);
    return outcome;
  }
  return target.string();
}

}  // namespace q9::cli
