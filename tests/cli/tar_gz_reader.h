// Reads a .tar.gz back entry by entry, checking what a reader relies on: the gzip header and
// length, each ustar header's checksum and field layout, and the two empty blocks at the end.
#pragma once

#include <algorithm>
#include <array>
#include <boost/beast/zlib/inflate_stream.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace q9::testing {

// One archive member with its content held in memory. The name is kept as stored, so a folder's
// trailing slash stays.
struct TarEntry {
  std::string name;  // prefix and name joined
  char type = 0;     // '0' file, '5' folder
  unsigned mode = 0;
  std::string bytes;
};

// The entries, or nothing when the archive is malformed (`why` says where).
inline std::optional<std::vector<TarEntry>> ReadTarGz(const std::string& gz, std::string& why) {
  namespace zlib = boost::beast::zlib;
  // 18 bytes is the least possible: a 10-byte header and an 8-byte trailer. The fourth byte holds
  // the flags; zero means no optional fields, so the deflate data starts right at byte 10.
  if (gz.size() < 18 || gz.compare(0, 3, "\x1f\x8b\x08") != 0 || gz[3] != 0) {
    why = "not a plain gzip header";
    return std::nullopt;
  }
  std::string tar;
  zlib::inflate_stream inflate;
  zlib::z_params params;
  params.next_in = gz.data() + 10;
  // Leaves the trailer out of the input, so bytes remaining after the stream's end show up as an
  // error below.
  params.avail_in = gz.size() - 10 - 8;
  std::array<char, 65536> buffer;
  for (;;) {
    params.next_out = buffer.data();
    params.avail_out = buffer.size();
    boost::system::error_code ec;
    inflate.write(params, zlib::Flush::sync, ec);
    // Appended before the result is looked at, because the call that reports the end of the stream
    // may also have produced the last bytes.
    tar.append(buffer.data(), buffer.size() - params.avail_out);
    if (ec == zlib::error::end_of_stream) break;
    // need_buffers only means that no progress was possible with the space or input given, so it
    // is not treated as damage.
    if (ec && ec != zlib::error::need_buffers) {
      why = "inflate: " + ec.message();
      return std::nullopt;
    }
    // With the input used up and room left in the output, another round could bring nothing new;
    // without this check a truncated stream would loop forever.
    if (params.avail_in == 0 && params.avail_out != 0) {
      why = "the deflate stream does not end";
      return std::nullopt;
    }
  }
  if (params.avail_in != 0) {
    why = "bytes between the deflate stream and the trailer";
    return std::nullopt;
  }
  uint32_t length = 0;
  // The last four bytes hold the unpacked length, lowest byte first and modulo 2^32, hence the
  // cast of the size before comparing.
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<unsigned char>(gz[gz.size() - 4 + i])) << (8 * i);
  if (length != static_cast<uint32_t>(tar.size())) {
    why = "the trailer's length is not the content's";
    return std::nullopt;
  }
  // Reads octal digits up to the first other character, usually the NUL or space that ends the
  // field: "0000600" gives 384, which is 0600.
  auto octal = [](const char* field, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && field[i] >= '0' && field[i] <= '7'; ++i) v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    return v;
  };
  std::vector<TarEntry> entries;
  size_t at = 0;
  for (;;) {
    if (at + 512 > tar.size()) {
      why = "the archive ends without its two empty blocks";
      return std::nullopt;
    }
    const char* h = tar.data() + at;
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) {
      if (at + 1024 > tar.size() || !std::all_of(h + 512, h + 1024, [](char c) { return c == 0; })) {
        why = "one empty block where two end the archive";
        return std::nullopt;
      }
      return entries;
    }
    unsigned sum = 0;
    // The checksum covers the whole header with its own eight bytes counted as spaces, since its
    // value was not known when the sum was made.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    // The literal is split because "\000" would be read as one escape and lose the two version
    // digits.
    if (octal(h + 148, 8) != sum || std::memcmp(h + 257, "ustar\0" "00", 8) != 0) {
      why = "a bad header at " + std::to_string(at);
      return std::nullopt;
    }
    TarEntry e;
    // A field filled to its full width has no closing NUL, so the length is bounded by the width:
    // 155 for the prefix and 100 for the name.
    std::string prefix(h + 345, strnlen(h + 345, 155));
    e.name = (prefix.empty() ? "" : prefix + "/") + std::string(h, strnlen(h, 100));
    e.type = h[156];
    e.mode = static_cast<unsigned>(octal(h + 100, 8));
    const uint64_t size = octal(h + 124, 12);
    at += 512;
    if (at + size > tar.size()) {
      why = e.name + " runs past the end";
      return std::nullopt;
    }
    e.bytes = tar.substr(at, size);
    // Content is padded to whole blocks: 513 bytes advance by 1024, 512 by 512, and an empty file
    // by nothing.
    at += (size + 511) / 512 * 512;
    entries.push_back(std::move(e));
  }
}

}  // namespace q9::testing
