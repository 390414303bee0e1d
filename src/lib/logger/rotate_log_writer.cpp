#include "logger/rotate_log_writer.h"

#include <filesystem>
#include <map>
#include <memory>

#include "logger/stderr_file.h"
#include "platform/file.h"

namespace q9::logger {

RotateLogWriter::~RotateLogWriter() = default;

Error RotateLogWriter::OpenLocked() {
  Result<platform::File> f =
      platform::OpenFile(path_, platform::kWrite | platform::kCreate | platform::kAppend, 0600);
  if (!f.ok()) {
    WriteStderrFile("Failed to open log at '" + path_ + "'");
    return f.error();
  }
  file_ = std::move(f).value();
  return {};
}

Error RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!file_.is_open()) {
    if (Error err = OpenLocked()) return err;
  }
  Result<int64_t> size = file_.Size();
  if (!size.ok()) {
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    return size.error();
  }
  if (*size > kMaxSize) {
    if (Error err = file_.Close()) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return err;
    }
    std::error_code ignored;
    std::filesystem::remove(path_ + "_" + std::to_string(kKeptFiles), ignored);
    for (int n = kKeptFiles - 1; n >= 1; --n) {
      std::filesystem::rename(path_ + "_" + std::to_string(n), path_ + "_" + std::to_string(n + 1), ignored);
    }
    std::filesystem::rename(path_, path_ + "_1", ignored);
    if (Error err = OpenLocked()) return err;
  }
  return file_.WriteAll(bytes);
}

RotateLogWriter& WriterFor(const std::string& path) {
  static std::mutex mutex;
  static auto* writers = new std::map<std::string, std::unique_ptr<RotateLogWriter>>();  // lives for ever
  std::lock_guard guard(mutex);
  auto& slot = (*writers)[path];
  if (!slot) slot = std::make_unique<RotateLogWriter>(path);
  return *slot;
}

}  // namespace q9::logger
