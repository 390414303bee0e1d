// Files with explicit open flags and permission bits, flushing to disk, standard-error redirection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace q9::platform {

enum OpenFlags : unsigned {
  kRead = 1U << 0,
  kWrite = 1U << 1,
  kCreate = 1U << 2,
  kTruncate = 1U << 3,
  kAppend = 1U << 4,
  kExclusive = 1U << 5,
  // A symbolic link (on Windows any reparse point) at the path is refused, never followed.
  kNoFollow = 1U << 6,
};

// An open file; closed when destroyed.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] bool is_open() const { return handle_ >= 0; }
  Error WriteAll(std::string_view bytes);
  Result<std::string> ReadAll();
  Result<int64_t> Size() const;
  Error Sync();
  Error Close();
  // Makes this file the process's standard error from now on.
  Error BecomeStandardError() const;
  // The system's handle (a descriptor on Linux), for the platform bindings that pass it on.
  [[nodiscard]] intptr_t native_handle() const { return handle_; }

 private:
  friend Result<File> OpenFile(const std::string&, unsigned, unsigned);
  explicit File(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// Opens `path`; a file the call creates gets exactly the permission bits `mode` (the umask does
// not apply). An existing file keeps its bits.
Result<File> OpenFile(const std::string& path, unsigned flags, unsigned mode);

// What an entry of the file system is, seen without following it.
enum class EntryKind {
  kMissing,
  kFile,
  kFolder,
  kLink,  // a symbolic link (on Windows any reparse point, a junction too): it names another place
};

// What is at `path` itself; a link there is reported as kLink, never followed.
Result<EntryKind> KindOfEntry(const std::string& path);

// Sets the permission bits of a path.
Error Chmod(const std::string& path, unsigned mode);

// Moves `from` over `to` in one step (a reader sees the old file or the new one, never a mix) and
// makes the change durable before returning: rename and a flush of the folder on Linux,
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows.
Error RenameOver(const std::string& from, const std::string& to);

// Flushes the directory entry changes of `dir` (after a rename) to disk.
Error SyncDirectory(const std::string& dir);

// The text of a system error number, as the system words it.
std::string SystemErrorText(int code);
// The same text as an error.
inline Error SystemError(int code) { return Error::New(SystemErrorText(code)); }

}  // namespace q9::platform
