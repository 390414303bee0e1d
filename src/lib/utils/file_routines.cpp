/*
 * Reads whole files and replaces whole files. A write first checks its flags against the target,
 * then builds the complete new content in memory, puts it into a uniquely named file beside the
 * target and moves that over the target as the last step. Every failure before the move removes
 * the temporary file and leaves the target untouched.
 */
#include "utils/file_routines.h"

#include <atomic>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace q9::utils {

Result<std::string> ReadFileToBytes(const std::string& path) {
  Result<platform::File> f = platform::OpenFile(path, platform::kRead, 0);
  if (!f.ok()) return Errorf("open {}: {}", path, f.error());
  Result<std::string> content = f->ReadAll();
  if (!content.ok()) return Errorf("read {}: {}", path, content.error());
  return content;
}

Error WriteFile(const std::string& path, std::string_view bytes, unsigned flags, unsigned mode) {
  namespace fs = std::filesystem;
  // The process tag separates processes and the counter separates calls within one, so parallel
  // writers never share a temporary name by design; a first write to "a.txt" uses
  // ".a.txt.tmp<tag>_0".
  static std::atomic<unsigned> counter{0};
  static const std::string process_tag = std::to_string(std::random_device{}());
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (!exists && !(flags & platform::kCreate)) {
    return Errorf("Failed to open file '{}' ({})", path, Error::New("no such file or directory"));
  }
  if (exists && (flags & platform::kExclusive)) {
    return Errorf("Failed to open file '{}' ({})", path, Error::New("file exists"));
  }
  std::string content;
  // The move replaces the whole file, so an append has to carry the old content along: old "ab"
  // plus bytes "c" writes "abc".
  if (exists && !(flags & platform::kTruncate)) {
    Result<std::string> old = ReadFileToBytes(path);
    if (!old.ok()) return Errorf("Failed to open file '{}' ({})", path, old.error());
    content = std::move(old).value();
  }
  content.append(bytes);

  fs::path target(path);
  std::string tmp =
      (target.parent_path() / fmt::format(".{}.tmp{}_{}", target.filename().string(), process_tag, counter++)).string();
  // Exclusive creation makes a name clash fail instead of writing into a file that is already
  // there.
  Result<platform::File> f = platform::OpenFile(tmp, platform::kWrite | platform::kCreate | platform::kExclusive, mode);
  if (!f.ok()) return Errorf("Failed to open file '{}' ({})", path, f.error());
  auto discard = [&tmp] {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  };
  if (Error err = f->WriteAll(content)) {
    discard();
    return Errorf("Failed to write file '{}' ({})", path, err);
  }
  // Set again explicitly, because on POSIX systems the process umask can clear bits of the mode
  // given at creation.
  if (Error err = platform::Chmod(tmp, mode)) {
    discard();
    return Errorf("Failed to open file '{}' ({})", path, err);
  }
  // Flushing must come before the move; otherwise a crash could leave the new name pointing at
  // content that never reached the disk.
  if (Error err = f->Sync()) {
    discard();
    return err;
  }
  if (Error err = f->Close()) {
    discard();
    return err;
  }
  if (Error err = platform::MoveFileOver(tmp, path)) {
    discard();
    return Errorf("Failed to write file '{}' ({})", path, err);
  }
  return {};
}

}  // namespace q9::utils
