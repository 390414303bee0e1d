/*
 * Appends bytes to a log file and keeps older generations under numbered names. Write opens the
 * file on first use, rotates once the counted size has passed the limit, then appends, all under
 * one lock that OpenLocked expects to be held. WriterFor hands out one writer per path string, so
 * its loggers share one size count.
 */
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
  // This writer is the file's only writer: its size is read once here and then counted.
  Result<int64_t> size = file_.Size();
  if (!size.ok()) {
    WriteStderrFile("Failed to stat log at '" + path_ + "'");
    (void)file_.Close();
    return size.error();
  }
  size_ = *size;
  return {};
}

Error RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (!file_.is_open()) {
    if (Error err = OpenLocked()) return err;
  }
  // Checked before the append, so a file may end up over the limit by its last write; at exactly
  // 1048576 bytes it is not yet rotated.
  if (size_ > kMaxSize) {
    if (Error err = file_.Close()) {
      WriteStderrFile("Failed to close log at '" + path_ + "'");
      return err;
    }
    std::error_code ignored;
    std::filesystem::remove(path_ + "_" + std::to_string(kKeptFiles), ignored);
    // Counting down frees each target name first: _15 becomes _16, then _14 becomes _15. Upwards,
    // _1 would overwrite _2.
    for (int n = kKeptFiles - 1; n >= 1; --n) {
      std::filesystem::rename(path_ + "_" + std::to_string(n), path_ + "_" + std::to_string(n + 1), ignored);
    }
    std::filesystem::rename(path_, path_ + "_1", ignored);
    if (Error err = OpenLocked()) return err;
  }
  Error err = file_.WriteAll(bytes);
  if (!err) size_ += static_cast<int64_t>(bytes.size());
  return err;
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
