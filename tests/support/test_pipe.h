// A local pipe of its own for one test: $Q9_PIPE_PATH points at it for the life of the object,
// so that ListenLocalPipe and DialLocalPipe of any name reach it. A socket in a temporary folder
// on Linux, a named pipe with a name nobody else uses on Windows.
#pragma once

#include <atomic>
#include <random>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace q9::testing {

class TestPipe {
 public:
  TestPipe() : path_(MakePath(dir_)), env_("Q9_PIPE_PATH", path_) {}

  // What DialLocalPipe takes to reach this pipe.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  static std::string MakePath([[maybe_unused]] const TempDir& dir) {
#ifdef _WIN32
    static std::atomic<unsigned> next{0};
    std::random_device seed;
    return "\\\\.\\pipe\\q9-test-" + std::to_string(seed()) + "-" + std::to_string(next++);
#else
    return dir.file("agent.sock");
#endif
  }

  TempDir dir_;
  std::string path_;
  ScopedEnv env_;
};

}  // namespace q9::testing
