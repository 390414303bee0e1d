/*
 * Builds a ustar archive piece by piece and compresses it straight into the output file. AddFolder
 * and AddFile both go through AddEntry, which makes a 512-byte header and pads the data to whole
 * blocks. Write counts the uncompressed bytes into the CRC and the length, and Deflate passes the
 * compressed ones on to the file. The gzip header goes out with the first Write, and Finish, which
 * adds the end blocks and the trailer, must come last.
 */
#include "cli/tar_gz_writer.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/zlib/deflate_stream.hpp>
#include <cstring>

#include "platform/file.h"

namespace q9::cli {

namespace {

namespace zlib = boost::beast::zlib;

constexpr size_t kBlock = 512;
constexpr size_t kNameField = 100;
constexpr size_t kPrefixField = 155;

// CRC-32 of gzip's trailer (the IEEE polynomial, reflected).
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
    table[n] = c;
  }
  return table;
}();

// Complementing on entry and exit lets calls chain: starting from 0, the CRC of "ab" equals that
// of "a" carried on over "b".
uint32_t UpdateCrc(uint32_t crc, std::string_view bytes) {
  crc = ~crc;
  for (unsigned char b : bytes) crc = kCrcTable[(crc ^ b) & 0xFFU] ^ (crc >> 8U);
  return ~crc;
}

void PutLittleEndian32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFFU));
}

// An octal number filling `width` bytes of the header with its terminating NUL.
bool PutOctal(char* field, size_t width, uint64_t value) {
  // With width 8, 0600 becomes "0000600" and a NUL. A value that needs more than width - 1 digits
  // is refused before the field is touched.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  if (digits.size() != width - 1) return false;
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

bool SafeName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // For "logs/" the second round starts at 5, the size, and sees the empty last part; "a//b" fails
  // on its empty middle part.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // A folder's trailing '/' leaves one empty last part, which is allowed.
    if ((part.empty() && end != name.size()) || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

struct TarGzWriter::State {
  zlib::deflate_stream deflate;
  uint32_t crc = 0;
  uint64_t length = 0;
  bool started = false;
  bool finished = false;
};

TarGzWriter::TarGzWriter(platform::File& out, int64_t mtime)
    : out_(out), mtime_(mtime < 0 ? 0 : mtime), state_(std::make_unique<State>()) {
  // Best compression of the deflate family at its usual memory; logs compress well.
  state_->deflate.reset(9, 15, 8, zlib::Strategy::normal);
}

TarGzWriter::~TarGzWriter() = default;

Error TarGzWriter::AddFolder(std::string_view name) {
  std::string folder(name);
  if (folder.empty() || folder.back() != '/') folder += '/';
  return AddEntry(folder, '5', {});
}

Error TarGzWriter::AddFile(std::string_view name, std::string_view bytes) { return AddEntry(name, '0', bytes); }

Error TarGzWriter::AddEntry(std::string_view name, char type, std::string_view bytes) {
  if (state_->finished) return Errorf("{}: the archive is already finished", name);
  if (!SafeName(name)) return Errorf("{}: not a name an archive entry can have", name);
  std::array<char, kBlock> header{};
  // A long name is split at a '/' into the prefix field and the name field.
  std::string_view prefix;
  std::string_view last = name;
  if (name.size() > kNameField) {
    // The earliest cut that leaves at most 100 bytes for the name field: with 150 bytes the search
    // starts at 49, and a '/' there leaves exactly 100. Taking the first one also keeps the prefix
    // shortest.
    const size_t from = name.size() - kNameField - 1;
    size_t cut = name.find('/', from);
    if (cut == std::string_view::npos || cut > kPrefixField || cut == 0) {
      return Errorf("{}: the name is too long for an archive entry", name);
    }
    prefix = name.substr(0, cut);
    last = name.substr(cut + 1);
  }
  // The header starts zeroed, so a shorter name ends in a NUL; one of exactly 100 bytes fills the
  // field without one, which ustar permits.
  std::memcpy(header.data(), last.data(), last.size());
  PutOctal(&header[100], 8, type == '5' ? 0700 : 0600);
  PutOctal(&header[108], 8, 0);
  PutOctal(&header[116], 8, 0);
  // Eleven octal digits hold sizes up to 8589934591 bytes.
  if (!PutOctal(&header[124], 12, bytes.size())) return Errorf("{}: too large for an archive entry", name);
  PutOctal(&header[136], 12, static_cast<uint64_t>(mtime_));
  header[156] = type;
  std::memcpy(&header[257], "ustar", 6);
  std::memcpy(&header[263], "00", 2);
  if (!prefix.empty()) std::memcpy(&header[345], prefix.data(), prefix.size());
  // The checksum counts its own field as eight blanks.
  std::memset(&header[148], ' ', 8);
  // Bytes are summed as unsigned, since names may hold values above 127. Six octal digits are
  // enough: 512 bytes of 255 give 130560, octal 377000.
  unsigned sum = 0;
  for (char c : header) sum += static_cast<unsigned char>(c);
  PutOctal(&header[148], 7, sum);
  header[155] = ' ';

  TRY(Write(std::string_view(header.data(), header.size())));
  if (bytes.empty()) return {};
  TRY(Write(bytes));
  // 700 bytes leave a tail of 188, so 324 zeros follow and the next header starts on a block
  // boundary.
  const size_t tail = bytes.size() % kBlock;
  if (tail == 0) return {};
  static constexpr std::array<char, kBlock> kZeros{};
  return Write(std::string_view(kZeros.data(), kBlock - tail));
}

Error TarGzWriter::Finish() {
  if (state_->finished) return {};
  static constexpr std::array<char, 2 * kBlock> kEnd{};
  // The end blocks belong to the compressed data, so they must be written before the deflate
  // stream is ended and its CRC and length are read.
  TRY(Write(std::string_view(kEnd.data(), kEnd.size())));
  TRY(Deflate({}, true));
  state_->finished = true;
  std::string trailer;
  PutLittleEndian32(trailer, state_->crc);
  // The gzip trailer stores the length modulo 2^32, so the low half is what belongs here.
  PutLittleEndian32(trailer, static_cast<uint32_t>(state_->length));
  return out_.WriteAll(trailer);
}

Error TarGzWriter::Write(std::string_view bytes) {
  if (!state_->started) {
    state_->started = true;
    // Magic, deflate, no flags, the time, no extra flags, "unknown" system.
    std::string header = {'\x1f', '\x8b', '\x08', '\x00'};
    PutLittleEndian32(header, static_cast<uint32_t>(mtime_));
    header += '\x00';
    header += '\xff';
    TRY(out_.WriteAll(header));
  }
  // Both cover the tar bytes before compression, padding included; the gzip header above stays out
  // of them.
  state_->crc = UpdateCrc(state_->crc, bytes);
  state_->length += bytes.size();
  return Deflate(bytes, false);
}

Error TarGzWriter::Deflate(std::string_view bytes, bool finish) {
  std::array<char, 64 * 1024> buffer;
  zlib::z_params params;
  params.next_in = bytes.data();
  params.avail_in = bytes.size();
  for (;;) {
    // Each round offers the whole buffer afresh, while `params` keeps its place in the input.
    params.next_out = buffer.data();
    params.avail_out = buffer.size();
    boost::system::error_code ec;
    state_->deflate.write(params, finish ? zlib::Flush::finish : zlib::Flush::none, ec);
    const bool ended = ec == zlib::error::end_of_stream;
    if (ec && !ended && ec != zlib::error::need_buffers) return Errorf("compress: {}", ec.message());
    const size_t produced = buffer.size() - params.avail_out;
    if (produced > 0) TRY(out_.WriteAll(std::string_view(buffer.data(), produced)));
    if (finish) {
      // Input is long used up here, so the end of the stream is the one sign that all output has
      // been drained.
      if (ended) return {};
    } else if (params.avail_in == 0 && (params.avail_out != 0 || ec == zlib::error::need_buffers)) {
      return {};  // all taken; what the stream still holds comes out with later input or the end
    }
    // Without this, a stream that can neither take input nor give output would keep the loop
    // running for ever.
    if (ec == zlib::error::need_buffers && produced == 0) return Error::New("compress: no progress");
  }
}

}  // namespace q9::cli
