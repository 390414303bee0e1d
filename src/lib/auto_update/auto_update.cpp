/*
 * Takes an upgrade offer through a fixed series of gates and starts the installer only after the
 * last one. The offered version is compared with the running one first, then a package is found in
 * the installers folder or downloaded, matched by MD5, checked against the publisher's signature
 * and finally asked for its own version. Each stage that handles a package holds a guard that
 * deletes the file unless the stage accepts it, so an early return also cleans up. The order
 * matters: nothing is fetched for an offer that is not newer, and the version is read only from a
 * file whose signature has passed.
 */
#include "auto_update/auto_update.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "auto_update/installer_outcome.h"
#include "auto_update/log.h"
#include "auto_update/md5.h"
#include "auto_update/package_signature.h"
#include "auto_update/package_version.h"
#include "platform/file.h"
#include "platform/package_version.h"
#include "platform/process.h"
#include "utils/data_folder.h"
#include "utils/service_context.h"

#ifndef Q9_AGENT_VERSION
// The activity library has the same fallback for the version it records; the two must stay equal,
// or upgrades are judged against a different version than the one reported.
#define Q9_AGENT_VERSION "1.0.0-00183"
#endif

namespace q9::auto_update {
namespace {

namespace fs = std::filesystem;

// A text that is not a whole decimal number counts as 0.
int64_t BuildNumber(const std::string& text) {
  if (text.empty()) return 0;
  size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (start == text.size()) return 0;
  int64_t value = 0;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    // Tests for overflow before multiplying. After 922337203685477580 a digit 7 still fits, giving
    // INT64_MAX, while an 8 makes the whole text count as 0.
    if (value > (INT64_MAX - (text[i] - '0')) / 10) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

// Gives one part more than there are separators, empty parts included: "1.0.0-00183" split at '-'
// gives "1.0.0" and "00183", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // For the last part, at is npos and the length is far too large; substr cuts it to what is
    // left.
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Deletes a package file on every way out unless it was accepted: a refused package never stays
// in the folder.
class RefusedUnlessKept {
 public:
  explicit RefusedUnlessKept(std::string path) : path_(std::move(path)) {}
  ~RefusedUnlessKept() {
    if (kept_) return;
    // The file may not exist, for example after a failed download, so a failed removal is not an
    // error.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  // A copy would delete the file at the end of its own life, even if the original had been kept.
  RefusedUnlessKept(const RefusedUnlessKept&) = delete;
  RefusedUnlessKept& operator=(const RefusedUnlessKept&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// The version the package at `path` holds, read from the file whose signature was checked, judged
// against the offer and the running agent.
Error checkPackageVersion(const std::string& path, const Version& offered, const Version& running) {
  Result<std::string> inside = platform::ReadPackageVersion(path);
  if (!inside.ok()) return Errorf("package '{}' refused: its own version cannot be read ({})", path, inside.error());
  return JudgePackageVersion(path, *inside, offered, running);
}

}  // namespace

Result<std::string> newPackageName() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("failed to generate a random UUID");
  // Sets the UUID's version to 4 and, on the next line, its variant bits to 10: 0xab becomes 0x4b
  // here.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string first8;
  for (int i = 0; i < 4; ++i) {
    first8.push_back(hex[bytes[i] >> 4]);
    first8.push_back(hex[bytes[i] & 15]);
  }
  return "installer-" + first8 + "." + platform::InstallerExtension();
}

Result<std::string> getMd5(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: cannot open the file", path);
  Md5 md5;
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    // The last read usually ends at the end of the file and sets the fail bit although it
    // delivered bytes, so the count decides and not the stream's state.
    if (n > 0) TRY(md5.Update(std::string_view(buffer.data(), static_cast<size_t>(n))));
  }
  // Only bad() marks a real read error; fail() is also set by an ordinary end of file.
  if (in.bad()) return Errorf("read {}: read error", path);
  return md5.HexDigest();
}

Error RunInstaller(const std::string& path) {
  // The installer's own log goes beside the agent's, where the administrator's collection finds it.
  auto log_folder = utils::GetDataFolder("log");
  // Without a log folder the installer still runs, with an empty log path.
  std::string log_file = log_folder.ok() ? (fs::path(*log_folder) / "installer.log").string() : std::string();
  return runInstaller(platform::InstallerCommandFor(path, log_file), log_file);
}

Error runInstaller(const platform::InstallerCommand& cmd, const std::string& log_file) {
  // Success here says only that the process was started, not that the installation worked.
  if (!cmd.reports_status) return platform::StartDetachedProcess(cmd.program, cmd.args);
  Result<std::optional<int>> status = platform::RunUntilExit(cmd.program, cmd.args, utils::ServiceToken());
  if (!status.ok()) return status.error();
  // No status means the wait ended before the installer did, because the service is stopping. That
  // counts as success, since the installer carries on without it.
  if (!*status) {
    // The installer stops the service it replaces: what it does next is its own to log.
    LOG_INFO(log, "The service stops while the installer runs; it goes on alone, its log: '{}'", log_file);
    return {};
  }
  return InstallerOutcome(**status, log_file);
}

// The version fields are not used here; a package is chosen by checksum and signature alone. The
// caller must still check the version inside it.
Result<std::string> getFile(const std::string& /*major*/, const std::string& /*minor*/, const std::string& /*hotfix*/,
                            const std::string& /*build_number*/, const std::string& url, const std::string& checksum) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder.ok()) return folder.error();
  std::error_code ec;
  // An existing folder is fine; other failures show below. A new one gets its bits explicitly.
  if (fs::create_directories(*folder, ec)) (void)platform::Chmod(*folder, 0755);
  std::vector<fs::path> entries;
  // The paths are collected before the loop below deletes any file, because changing a directory
  // while iterating over it gives unspecified results. Sorting then fixes the order in which
  // candidates are tried.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Errorf("open {}: {}", *folder, ec.message());
  std::sort(entries.begin(), entries.end());

  // Whom to trust and what the publisher signed, before any package is looked at.
  auto key_file = PublisherKeyFile();
  if (!key_file.ok()) return key_file.error();
  auto keys = PublisherKeys::Load(*key_file);
  if (!keys.ok()) return keys.error();
  auto signature = fetchSignature(SignatureUrl(url));
  if (!signature.ok()) return signature.error();

  for (const fs::path& entry : entries) {
    std::error_code dir_ec;
    if (fs::is_directory(entry, dir_ec)) continue;
    auto md5 = getMd5(entry.string());
    // A file that cannot be read or has another digest is merely skipped and stays in the folder.
    // Deletion applies from the next line on, to files that match the checksum.
    if (!md5.ok() || *md5 != checksum) continue;
    RefusedUnlessKept candidate(entry.string());
    if (Error err = VerifyPackage(*keys, entry.string(), *signature)) {
      LOG_WARNING(log, "{}; deleted", err);
      continue;
    }
    candidate.Keep();
    LOG_INFO(log, "md5 of '{}' match, use it", entry.string());
    return entry.string();
  }
  auto name = newPackageName();
  if (!name.ok()) return name.error();
  std::string path = (fs::path(*folder) / *name).string();
  LOG_INFO(log, "No md5-matched file exists, download from '{}' to '{}'", url, path);
  // Placed before the download so that a failed transfer, a wrong digest and a bad signature all
  // remove the file on return.
  RefusedUnlessKept download(path);
  auto md5 = downloadFile(path, url, ConfiguredLimits());
  if (!md5.ok()) return Errorf("download to '{}' failed ({})", path, md5.error());
  if (*md5 != checksum) return Errorf("file checksum not match for '{}': '{}' != '{}'", path, *md5, checksum);
  TRY(VerifyPackage(*keys, path, *signature));
  download.Keep();
  return path;
}

Error updateFrom(const std::string& current_version, const std::string& major, const std::string& minor,
                 const std::string& hotfix, const std::string& build_number, const std::string& url,
                 const std::string& checksum) {
  std::vector<std::string> parts = Split(current_version, '-');
  // This shortcut applies only to a version text with exactly one '-'; any other goes straight to
  // the full comparison.
  if (parts.size() == 2) {
    // Compared as numbers, so "183" equals "00183". Equal build numbers end the call with success,
    // whatever the other version fields say.
    if (BuildNumber(parts[1]) == BuildNumber(build_number)) {
      LOG_INFO(log, "deviceUpgrade version is the same as current version {}", build_number);
      return {};
    }
    LOG_INFO(log, "deviceUpgrade from '{}' to '{}'", parts[1], build_number);
  }
  // Upgrades only move forward: an offer that is not newer is refused before anything is fetched,
  // and the package itself must then hold the offered version (below).
  auto running = ParseVersion(current_version);
  if (!running.ok()) return Errorf("this agent's version: {}", running.error());
  auto offered = OfferedVersion(major, minor, hotfix, build_number);
  if (!offered.ok()) {
    LOG_ERROR(log, "deviceUpgrade refused: {}", offered.error());
    return offered.error();
  }
  if (std::is_lteq(CompareVersions(*offered, *running))) {
    Error err = Errorf("deviceUpgrade to {} refused: not newer than this agent's {}", FormatVersion(*offered),
                       FormatVersion(*running));
    LOG_ERROR(log, "{}", err);
    return err;
  }
  auto path = getFile(major, minor, hotfix, build_number, url, checksum);
  if (!path.ok()) {
    LOG_ERROR(log, "getFile failed, {}", path.error());
    return path.error();
  }
  {
    // getFile has already released its own guard, so a new one covers the version check. The block
    // ends it before the installer needs the file.
    RefusedUnlessKept package(*path);
    if (Error err = checkPackageVersion(*path, *offered, *running)) {
      LOG_ERROR(log, "{}; deleted", err);
      return err;
    }
    package.Keep();
  }
  LOG_INFO(log, "RunInstaller '{}'", *path);
  // A package whose installer fails is not deleted, so a repeated offer can find it again by its
  // checksum.
  if (Error err = RunInstaller(*path)) {
    LOG_ERROR(log, "RunInstaller failed for '{}'", *path);
    return err;
  }
  return {};
}

Error Update(const std::string& major, const std::string& minor, const std::string& hotfix,
             const std::string& build_number, const std::string& url, const std::string& checksum) {
  return updateFrom(Q9_AGENT_VERSION, major, minor, hotfix, build_number, url, checksum);
}

}  // namespace q9::auto_update
