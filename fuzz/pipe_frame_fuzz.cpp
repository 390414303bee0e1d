// The pipe's frame reader over arbitrary bytes arriving in arbitrary pieces: it must never crash,
// never return a frame longer than the limit, and never return more bytes than arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/channel.h"
#include "ipc/log.h"
#include "pipe_fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  q9::ipc::log.set_level(0);
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the stream arrives in.
  size_t piece = 1 + static_cast<size_t>(bytes[0]) * 300;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::vector<std::string> chunks;
  for (size_t at = 0; at < data.size(); at += piece) chunks.emplace_back(data.substr(at, piece));
  // Repeat the input so that frames near the limit are reached too.
  if (bytes[0] & 1) {
    std::string big;
    while (big.size() < q9::ipc::kMaxFrameSize + 100 && !data.empty()) big.append(data);
    chunks.push_back(big);
  }
  size_t arrived = 0;
  for (const auto& c : chunks) arrived += c.size();

  q9::fuzz::MemoryPipe pipe(chunks);
  q9::ipc::StringIpc ipc(pipe, q9::ipc::FrameDelimiter);
  size_t consumed = 0;
  for (int i = 0; i < 100000; ++i) {
    q9::Result<q9::ipc::Frame> frame = ipc.Read();
    if (!frame.ok()) {
      if (ipc.Read().ok()) std::abort();  // a failed stream stays failed
      break;
    }
    if (!frame->has_value()) break;
    if ((*frame)->size() > q9::ipc::kMaxFrameSize - q9::ipc::FrameDelimiter.size()) std::abort();
    consumed += (*frame)->size();
    if (consumed > arrived) std::abort();
  }
  return 0;
}
