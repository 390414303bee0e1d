// A whole file mapped read-only into memory: a large file is read in place, never copied onto the
// heap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace q9::platform {

class MappedFile {
 public:
  // Maps the file at `path` as it is now. An empty file maps to no bytes. On Windows the file
  // stays open without write sharing while mapped, so nobody can change it meanwhile; on Linux
  // the caller keeps it in a folder that only the agent may write.
  static Result<MappedFile> Open(const std::string& path);

  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Valid while this object lives.
  [[nodiscard]] std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void Release();

  const void* data_ = nullptr;
  size_t size_ = 0;
  [[maybe_unused]] void* file_ = nullptr;  // Windows only: the open file handle (the mapping holds the view)
};

}  // namespace q9::platform
