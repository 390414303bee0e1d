// A throw-away machine-wide data folder: Q9_PROGRAMDATA points at a fresh temporary folder and
// the agent's data folder inside it exists, with its "log" folder.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace q9::testing {

class TempDataFolder {
 public:
  TempDataFolder() : root_(Utf8(dir_.path())), env_("Q9_PROGRAMDATA", root_) {
    data_ = dir_.path() / "Velistra" / "Q9IdentityAgent";
    std::filesystem::create_directories(data_ / "log");
  }
  TempDataFolder(const TempDataFolder&) = delete;
  TempDataFolder& operator=(const TempDataFolder&) = delete;

  // `sub` may use '/' on every platform; the result has the platform's own separators, as the
  // agent's paths do.
  [[nodiscard]] std::filesystem::path path(const std::string& sub = "") const {
    return sub.empty() ? data_ : (data_ / sub).make_preferred();
  }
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
  static std::string Utf8(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return {text.begin(), text.end()};
  }

  TempDir dir_;
  std::string root_;
  ScopedEnv env_;
  std::filesystem::path data_;
};

namespace detail {

inline int CurrentProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

inline TempDataFolder* program_data_folder = nullptr;
inline int program_data_folder_owner = 0;

// Runs at exit, after every static object made later (the stores that keep files open in the
// folder) is gone. A forked child that exits leaves its parent's folder alone.
inline void RemoveProgramDataFolder() {
  if (program_data_folder == nullptr || CurrentProcessId() != program_data_folder_owner) return;
  delete program_data_folder;
  program_data_folder = nullptr;
}

}  // namespace detail

// One data folder for the whole test program, for code that resolves its data folder or opens
// its store once per process. It goes when the program exits, whether its tests passed or not.
inline TempDataFolder& ProgramDataFolder() {
  static TempDataFolder* const folder = [] {
    detail::program_data_folder = new TempDataFolder();
    detail::program_data_folder_owner = detail::CurrentProcessId();
    std::atexit(detail::RemoveProgramDataFolder);
    return detail::program_data_folder;
  }();
  return *folder;
}

}  // namespace q9::testing
