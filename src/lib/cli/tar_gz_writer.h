// A gzip-compressed tar archive written as it is built, straight into an open file: no program
// is run and nothing is staged on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q9::platform {
class File;
}

namespace q9::cli {

class TarGzWriter {
 public:
  // Writes into `out`, which must outlive the writer. `mtime` (seconds since 1970) is the time
  // every entry and the gzip header carry.
  TarGzWriter(platform::File& out, int64_t mtime);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // A folder entry (mode 0700) and a regular file (mode 0600), owned by user and group 0. A name
  // is a relative path with '/' separators; one that does not fit a ustar header (at most 155
  // bytes of folders and 100 of the last part) or has an empty, "..", NUL or absolute part is
  // refused and nothing is written for it.
  Error AddFolder(std::string_view name);
  Error AddFile(std::string_view name, std::string_view bytes);
  // Ends the archive (two empty blocks) and the gzip stream (its checksum and length). Nothing
  // may be added afterwards.
  Error Finish();

 private:
  Error AddEntry(std::string_view name, char type, std::string_view bytes);
  Error Write(std::string_view bytes);
  Error Deflate(std::string_view bytes, bool finish);

  struct State;
  platform::File& out_;
  int64_t mtime_;
  std::unique_ptr<State> state_;
};

}  // namespace q9::cli
