#include "cli/collect.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "cli/printable.h"
#include "cli/status_report.h"
#include "cli/tar_gz_writer.h"
#include "cli/time_text.h"
#include "cli/versions.h"
#include "platform/file.h"
#include "platform/local_time.h"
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

// A path as the UTF-8 text the file routines and the archive's names take.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// The regular files of the log folder (links are not followed) under "./log/".
Error AddLogs(const fs::path& from, TarGzWriter& archive) {
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return {};
  TRY(archive.AddFolder("./log"));
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    Result<std::string> bytes = utils::ReadFileToBytes(Utf8(entry.path()));
    if (!bytes.ok()) continue;  // rotated away meanwhile
    // A name no archive entry can carry is left out rather than failing the whole collection.
    (void)archive.AddFile("./log/" + Utf8(entry.path().filename()), *bytes);
  }
  if (ec) return Errorf("read {}: {}", from.string(), ec.message());
  return {};
}

Error AddParts(const std::string& data_folder, int64_t now, TarGzWriter& archive) {
  const fs::path folder(data_folder);
  TRY(archive.AddFolder("."));
  TRY(AddLogs(folder / "log", archive));
  std::string config;
  for (const char* key : kPlainKeys) {
    Result<std::string> value = utils::ReadFileToBytes((folder / key).string());
    config += fmt::format("{}={}\n", key, value.ok() ? *value : "(not set)");
  }
  TRY(archive.AddFile("./configuration.txt", config));
  Result<std::string> levels = utils::ReadFileToBytes((folder / "component.debug").string());
  if (levels.ok()) TRY(archive.AddFile("./component.debug", *levels));
  StatusReport report = GatherStatus(data_folder, now);
  std::ostringstream table;
  PrintStatusTable(report, now, table);
  TRY(archive.AddFile("./status.txt", table.str()));
  TRY(archive.AddFile("./status.json", PrintableJson(StatusJson(report)) + "\n"));
  TRY(archive.AddFile("./versions.txt", VersionsText()));
  return archive.Finish();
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
  const int64_t now = NowSeconds();
  TarGzWriter writer(*file, now);
  Error outcome = AddParts(data_folder, now, writer);
  if (!outcome) outcome = file->Sync();
  if (Error closed = file->Close(); !outcome) outcome = closed;
  if (outcome) {
    fs::remove(target, ec);  // the file this call made, and nothing else
    return outcome;
  }
  return target.string();
}

}  // namespace q9::cli
