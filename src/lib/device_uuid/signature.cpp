/*
 * Weighs two signatures against each other, keeps a signature as JSON on disk, and hashes a prefix
 * and a system UUID into UUID-shaped text. Derived UUIDs end up in stored signatures, so a change
 * to the hash or its input makes them stop matching.
 */
#include "device_uuid/signature.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "device_uuid/log.h"
#include "platform/file.h"
#include "utils/file_routines.h"

namespace q9::device_uuid {

std::vector<std::string> intersection(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& item : a) {
    if (std::find(b.begin(), b.end(), item) != b.end()) out.push_back(item);
  }
  return out;
}

// True means changed. The UUID with either list gives 75 and passes as the same machine; the UUID
// alone, or both lists without it, gives 50 and counts as changed. One shared entry is enough for
// a list, and an empty list earns nothing.
bool CompareSignature(const DeviceSignature& old_sig, const DeviceSignature& new_sig) {
  int score = 0;
  if (old_sig.BiosUuid == new_sig.BiosUuid) score += 50;
  if (!intersection(old_sig.MacAddrs, new_sig.MacAddrs).empty()) score += 25;
  if (!intersection(old_sig.DiskUuids, new_sig.DiskUuids).empty()) score += 25;
  LOG_INFO(log, "Compare Signature:");
  LOG_INFO(log, "old: {}", old_sig);
  LOG_INFO(log, "new: {}", new_sig);
  return score <= 50;
}

Error SaveToFile(const std::string& path, const DeviceSignature& sig) {
  return utils::WriteFile(path, json::ToJson(sig), platform::kWrite | platform::kCreate | platform::kTruncate, 0600);
}

Result<DeviceSignature> LoadFromFile(const std::string& path) {
  DeviceSignature sig;
  if (Error err = utils::ReadFileToStruct(path, sig)) return err;
  return sig;
}

std::array<uint8_t, 16> Fnv1Hash128(std::string_view data) {
  using u128 = unsigned __int128;
  const u128 offset_basis = (u128{0x6c62272e07bb0142ULL} << 64) | u128{0x62b821756295c58dULL};
  const u128 prime = (u128{0x0000000001000000ULL} << 64) | u128{0x000000000000013BULL};
  u128 hash = offset_basis;
  for (char c : data) {
    // Multiplying before the XOR is what makes this FNV-1 and not FNV-1a; the 128-bit product
    // wraps by design.
    hash *= prime;
    // Without the cast, a negative char would be sign-extended and flip all the upper bits.
    hash ^= static_cast<uint8_t>(c);
  }
  std::array<uint8_t, 16> out{};
  // Most significant byte first, whatever the machine's byte order.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(hash & 0xff);
    hash >>= 8;
  }
  return out;
}

std::string DeriveBiosUuid(std::string_view prefix, std::string_view system_uuid) {
  std::string text;
  text.reserve(prefix.size() + 2 + system_uuid.size());
  // Prefix "p" and UUID "ab" are hashed as "p--ab".
  text.append(prefix).append("--").append(system_uuid);
  std::array<uint8_t, 16> b = Fnv1Hash128(text);
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace q9::device_uuid
