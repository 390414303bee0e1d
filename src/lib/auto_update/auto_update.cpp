#include "auto_update/auto_update.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include "auto_update/curl_library.h"
#include "auto_update/log.h"
#include "base/go_format.h"
#include "platform/file.h"
#include "platform/process.h"
#include "utils/data_folder.h"

#ifndef Q9_AGENT_VERSION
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
    if (value > (INT64_MAX - (text[i] - '0')) / 10) return 0;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

struct Download {
  const std::string& path;
  std::optional<platform::File> file;
  Error error;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t n = size * count;
  if (!d->file) {
    auto opened =
        platform::OpenFile(d->path, platform::kRead | platform::kWrite | platform::kCreate | platform::kTruncate, 0644);
    if (!opened.ok()) {
      d->error = opened.error();
      return 0;  // makes curl stop with a write error
    }
    d->file.emplace(std::move(*opened));
  }
  if (Error err = d->file->WriteAll(std::string_view(data, n))) {
    d->error = err;
    return 0;
  }
  return n;
}

}  // namespace

Result<std::string> newPackageName() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("failed to generate a random UUID");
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
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Error::New("md5: cannot start");
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
      return Error::New("md5: cannot hash");
    }
  }
  if (in.bad()) return Errorf("read {}: read error", path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return Error::New("md5: cannot finish");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

Error downloadFile(const std::string& path, const std::string& url, std::chrono::seconds stall_limit) {
  Result<const CurlLibrary*> lib = LoadCurl();
  if (!lib.ok()) return Errorf("Get {}: {}", Quote(url), lib.error());
  const CurlLibrary& api = **lib;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Error::New("Get: cannot create an HTTP client");
  Download d{path, std::nullopt, {}};
  char message[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &d);
  // Less than one byte per second over the whole limit: the server has stalled.
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_limit.count()));
  CURLcode rc = api.easy_perform(c);
  if (rc != CURLE_OK) {
    if (d.error) return Errorf("write {}: {}", path, d.error);
    std::string why = message[0] != '\0' ? message : api.easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT)
      return Errorf("Get {}: no data received for {}s: {}", Quote(url), stall_limit.count(), why);
    return Errorf("Get {}: {}", Quote(url), why);
  }
  if (!d.file) {
    // An empty body still gives an (empty) file.
    auto opened =
        platform::OpenFile(path, platform::kRead | platform::kWrite | platform::kCreate | platform::kTruncate, 0644);
    if (!opened.ok()) return opened.error();
    d.file.emplace(std::move(*opened));
  }
  return d.file->Close();
}

Error RunInstaller(const std::string& path) {
  platform::InstallerCommand cmd = platform::InstallerCommandFor(path);
  return platform::StartDetachedProcess(cmd.program, cmd.args);
}

Result<std::string> getFile(const std::string& /*major*/, const std::string& /*minor*/, const std::string& /*hotfix*/,
                            const std::string& /*build_number*/, const std::string& url, const std::string& checksum) {
  auto folder = utils::GetDataFolder("installers");
  if (!folder.ok()) return folder.error();
  std::error_code ec;
  // An existing folder is fine; other failures show below. A new one gets its bits explicitly.
  if (fs::create_directories(*folder, ec)) (void)platform::Chmod(*folder, 0755);
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return Errorf("open {}: {}", *folder, ec.message());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    std::error_code dir_ec;
    if (fs::is_directory(entry, dir_ec)) continue;
    auto md5 = getMd5(entry.string());
    if (md5.ok() && *md5 == checksum) {
      LOG_INFO(log, "md5 of '{}' match, use it", entry.string());
      return entry.string();
    }
  }
  auto name = newPackageName();
  if (!name.ok()) return name.error();
  std::string path = (fs::path(*folder) / *name).string();
  LOG_INFO(log, "No md5-matched file exists, download from '{}' to '{}'", url, path);
  if (Error err = downloadFile(path, url)) return Errorf("download to '{}' failed ({})", path, err);
  auto md5 = getMd5(path);
  if (!md5.ok()) return md5.error();
  if (*md5 != checksum) return Errorf("file checksum not match for '{}': '{}' != '{}'", path, *md5, checksum);
  return path;
}

Error updateFrom(const std::string& current_version, const std::string& build_number, const std::string& url,
                 const std::string& checksum) {
  std::vector<std::string> parts = Split(current_version, '-');
  if (parts.size() == 2) {
    if (BuildNumber(parts[1]) == BuildNumber(build_number)) {
      LOG_INFO(log, "deviceUpgrade version is the same as current version {}", build_number);
      return {};
    }
    LOG_INFO(log, "deviceUpgrade from '{}' to '{}'", parts[1], build_number);
  }
  auto path = getFile("", "", "", build_number, url, checksum);
  if (!path.ok()) {
    LOG_ERROR(log, "getFile failed, {}", path.error());
    return path.error();
  }
  LOG_INFO(log, "RunInstaller '{}'", *path);
  if (Error err = RunInstaller(*path)) {
    LOG_ERROR(log, "RunInstaller failed for '{}'", *path);
    return err;
  }
  return {};
}

Error Update(const std::string& /*major*/, const std::string& /*minor*/, const std::string& /*hotfix*/,
             const std::string& build_number, const std::string& url, const std::string& checksum) {
  return updateFrom(Q9_AGENT_VERSION, build_number, url, checksum);
}

}  // namespace q9::auto_update
