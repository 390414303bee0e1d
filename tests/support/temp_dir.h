// A fresh temporary folder, removed with everything in it when the object goes (by the agent's own
// bounded removal, which returns even when an entry cannot go: such an entry stays behind).
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "utils/remove_tree.h"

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
  ~TempDir() { utils::RemoveTree(path_); }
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
  std::filesystem::path path_;
};

}  // namespace q9::testing
