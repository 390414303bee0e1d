// A fresh temporary folder, removed with everything in it when the object goes. Portable: built
// on std::filesystem only.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace q9::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("q9test-" + std::to_string(rng()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // A path inside the folder, as UTF-8 text (what the agent's file routines take).
  [[nodiscard]] std::string file(const std::string& utf8_name) const {
    const std::u8string name(utf8_name.begin(), utf8_name.end());
    const std::u8string full = (path_ / name).u8string();
    return {full.begin(), full.end()};
  }

 private:
  // Removes what it can, entry by entry. Not std::filesystem::remove_all: under Windows, that of
  // the mingw-w64 C++ library never returns once an entry cannot go (a file this process still
  // holds open, such as a log the logger keeps); such a folder stays behind instead.
  static void RemoveTree(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
      for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        RemoveTree(it->path());
      }
    }
    std::filesystem::remove(path, ec);
  }

  std::filesystem::path path_;
};

}  // namespace q9::testing
