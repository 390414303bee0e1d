// The package and signature downloads of an upgrade.
#include <filesystem>
#include <optional>

#include "auto_update/auto_update.h"
#include "auto_update/md5.h"
#include "auto_update/package_signature.h"
#include "base/go_format.h"
#include "platform/file.h"
#include "utils/config.h"
#include "websocket/http_get.h"

namespace q9::auto_update {
namespace {

// The package file, created when the final answer arrives, hashed while it is written and held
// to the size limit.
class PackageFile final : public websocket::IBodyWriter {
 public:
  PackageFile(const std::string& path, int64_t max_size) : path_(path), max_size_(max_size) {}

  Error Start(int /*status*/) override {
    // Whatever the status: a wrong body is rejected by its digest and its signature.
    auto opened =
        platform::OpenFile(path_, platform::kRead | platform::kWrite | platform::kCreate | platform::kTruncate, 0644);
    if (!opened.ok()) return opened.error();
    file_.emplace(std::move(*opened));
    return {};
  }

  Error Write(std::string_view piece) override {
    if (static_cast<int64_t>(piece.size()) > max_size_ - written_) {
      return Errorf("package larger than the limit of {} bytes (\"{}\")", max_size_, kInstallerMaxSizeKey);
    }
    written_ += static_cast<int64_t>(piece.size());
    if (Error err = file_->WriteAll(piece)) return Errorf("write {}: {}", path_, err);
    return md5_.Update(piece);
  }

  // Closes the file; the digest of what was written.
  Result<std::string> Finish() {
    if (Error err = file_->Close()) return err;
    return md5_.HexDigest();
  }

 private:
  const std::string& path_;
  const int64_t max_size_;
  int64_t written_ = 0;
  std::optional<platform::File> file_;
  Md5 md5_;
};

// A signature: a 200 answer of exactly kSignatureSize bytes.
class SignatureBody final : public websocket::IBodyWriter {
 public:
  Error Start(int status) override {
    if (status != 200) return Errorf("status {}", status);
    return {};
  }
  Error Write(std::string_view piece) override {
    if (piece.size() > kSignatureSize - bytes.size()) return Errorf("longer than {} bytes", kSignatureSize);
    bytes.append(piece);
    return {};
  }

  std::string bytes;
};

}  // namespace

Result<std::string> downloadFile(const std::string& path, const std::string& url, const DownloadLimits& limits) {
  Result<std::string> md5 = [&]() -> Result<std::string> {
    PackageFile file(path, limits.max_size);
    websocket::HttpGetOptions options;
    options.idle_timeout = limits.stall;
    Result<int> status = websocket::HttpGet(url, file, options);
    if (!status.ok()) return status.error();
    return file.Finish();
  }();
  if (!md5.ok()) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  return md5;
}

Result<std::string> fetchSignature(const std::string& url, std::chrono::seconds stall) {
  SignatureBody body;
  websocket::HttpGetOptions options;
  options.idle_timeout = stall;
  Result<int> status = websocket::HttpGet(url, body, options);
  if (!status.ok()) return Errorf("no package signature: {}", status.error());
  if (body.bytes.size() != kSignatureSize) {
    return Errorf("no package signature: {} has {} bytes, not {}", Quote(url), body.bytes.size(), kSignatureSize);
  }
  return std::move(body.bytes);
}

DownloadLimits ConfiguredLimits() {
  DownloadLimits limits;
  const int64_t max_size = utils::GetIntConfig(kInstallerMaxSizeKey, kDefaultInstallerMaxSize);
  limits.max_size = max_size < 1 ? kDefaultInstallerMaxSize : max_size;
  return limits;
}

}  // namespace q9::auto_update
