// A throw-away machine-wide data folder: Q9_PROGRAMDATA points at a fresh temporary folder and
// the agent's data folder inside it exists, with its "log" folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace q9::testing {

class TempDataFolder {
 public:
  TempDataFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q9test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    setenv("Q9_PROGRAMDATA", root_.c_str(), 1);
    data_ = std::filesystem::path(root_) / "Velistra" / "Q9IdentityAgent";
    std::filesystem::create_directories(data_ / "log");
  }
  ~TempDataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  [[nodiscard]] std::filesystem::path path(const std::string& sub = "") const { return sub.empty() ? data_ : data_ / sub; }
  [[nodiscard]] const std::string& root() const { return root_; }

  void Write(const std::string& sub, const std::string& content) const {
    std::filesystem::create_directories(path(sub).parent_path());
    std::ofstream(path(sub), std::ios::binary) << content;
  }
  [[nodiscard]] std::string Read(const std::string& sub) const {
    std::ifstream in(path(sub), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::string root_;
  std::filesystem::path data_;
};

}  // namespace q9::testing
