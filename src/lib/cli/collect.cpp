#include "cli/collect.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "cli/printable.h"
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

// Debian's tar, by the path its package installs it at.
constexpr const char* kTar = "/bin/tar";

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
  TRY(Write(stage / "status.json", PrintableJson(StatusJson(report)) + "\n"));
  TRY(Write(stage / "versions.txt", VersionsText()));
  return {};
}

}  // namespace

Result<std::string> CollectDiagnostics(const std::string& data_folder, std::string archive) {
  if (archive.empty()) archive = DefaultArchiveName();
  std::error_code ec;
  const fs::path target = fs::absolute(archive, ec);
  if (ec) return Errorf("{}: {}", archive, ec.message());
  // Made here and now, readable by its owner only: whatever already has the name (a file, a link
  // planted to send the archive's bytes elsewhere) is left as it is and the command fails.
  Result<platform::File> file = platform::OpenFile(
      target.string(), platform::kWrite | platform::kCreate | platform::kExclusive | platform::kNoFollow, 0600);
  if (!file.ok()) {
    return Errorf("cannot create {}: {} (an existing file is never written over: name a new one)", target.string(),
                  file.error());
  }
  // The parts are gathered beside the archive in a folder of the owner's only.
  const fs::path stage = target.string() + ".parts";
  Error outcome = [&]() -> Error {
    if (!fs::create_directory(stage, ec)) {
      return Errorf("cannot create {}: {}", stage.string(), ec ? ec.message() : "it exists already");
    }
    Error staged = platform::Chmod(stage.string(), 0700);
    if (!staged) staged = Stage(data_folder, stage);
    if (!staged) {
      // tar writes into the file made above rather than opening the name again.
      platform::RunOptions options;
      options.standard_output = &*file;
      Result<platform::RunOutput> tar = platform::Run({kTar, "-czf", "-", "-C", stage.string(), "."}, options);
      if (!tar.ok()) {
        staged = Errorf("tar: {}", tar.error());
      } else if (tar->exit_status != 0) {
        staged = Errorf("tar ended with status {}: {}", tar->exit_status, tar->output);
      }
    }
    fs::remove_all(stage, ec);
    return staged;
  }();
  if (!outcome) outcome = file->Sync();
  if (Error closed = file->Close(); !outcome) outcome = closed;
  if (outcome) {
    fs::remove(target, ec);  // the file this call made, and nothing else
    return outcome;
  }
  return target.string();
}

}  // namespace q9::cli
