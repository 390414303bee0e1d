// Small file routines shared by every package.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_codec.h"
#include "base/result.h"
#include "platform/file.h"

namespace q9::utils {

Result<std::string> ReadFileToBytes(const std::string& path);

// Decodes JSON text into `target`.
template <class T>
Error ReadToStruct(std::string_view text, T& target) {
  return json::FromJson(text, target);
}

template <class T>
Error ReadFileToStruct(const std::string& path, T& target) {
  Result<std::string> bytes = ReadFileToBytes(path);
  if (!bytes.ok()) return bytes.error();
  return ReadToStruct(*bytes, target);
}

// Replaces the file's content as a whole: the bytes go to a temporary file in the same folder,
// which is flushed to disk and renamed over `path`, so a reader or a crash sees the old content
// or the new one, never a part. `flags` are platform::OpenFlags; without kTruncate the
// existing content is kept in front of the bytes; `mode` is the permission of the result.
Error WriteFile(const std::string& path, std::string_view bytes,
                unsigned flags = platform::kWrite | platform::kCreate | platform::kTruncate, unsigned mode = 0600);

}  // namespace q9::utils
