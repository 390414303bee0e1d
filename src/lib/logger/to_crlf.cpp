#include "logger/to_crlf.h"

#include <cstring>

namespace q9::logger {

ToCRLF::Progress ToCRLF::Transform(std::string_view in, char* out, size_t out_size) {
  Progress p;
  while (p.consumed < in.size()) {
    // Bytes up to the next LF are copied in one piece.
    size_t room = out_size - p.produced;
    std::string_view rest = in.substr(p.consumed, room);
    size_t plain = rest.find('\n');
    if (plain == std::string_view::npos) plain = rest.size();
    if (plain > 0) {
      std::memcpy(out + p.produced, rest.data(), plain);
      p.produced += plain;
      p.consumed += plain;
      continue;
    }
    char c = in[p.consumed];
    if (c == '\n') {
      if (out_size - p.produced < 2) break;
      out[p.produced++] = '\r';
      out[p.produced++] = '\n';
    } else {
      if (out_size - p.produced < 1) break;
      out[p.produced++] = c;
    }
    ++p.consumed;
  }
  return p;
}

void ToCRLF::Run(std::string_view in, const std::function<void(std::string_view)>& sink) {
  // Input is taken in slices of at most one buffer, as a 4096-byte input buffer would.
  while (!in.empty()) {
    std::string_view slice = in.substr(0, kBufferSize);
    while (!slice.empty()) {
      Progress p = Transform(slice, out_.data(), out_.size());
      sink(std::string_view(out_.data(), p.produced));
      slice.remove_prefix(p.consumed);
      in.remove_prefix(p.consumed);
    }
  }
}

}  // namespace q9::logger
