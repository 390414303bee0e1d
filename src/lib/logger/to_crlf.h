// Turns each LF into CR LF, passing the output on in pieces of at most 4096 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace q9::logger {

class ToCRLF {
 public:
  static constexpr size_t kBufferSize = 4096;
  struct Progress {
    size_t consumed = 0;  // input bytes used
    size_t produced = 0;  // output bytes written
  };

  // Converts as much of `in` as fits into `out`. An LF is never split: with one byte of room
  // left, the transform stops before the LF.
  static Progress Transform(std::string_view in, char* out, size_t out_size);

  // Transforms `in` through this transform's own buffer and hands each piece to `sink`.
  void Run(std::string_view in, const std::function<void(std::string_view)>& sink);
  void Reset() {}

 private:
  std::array<char, kBufferSize> out_{};
};

}  // namespace q9::logger
