/*
 * Formats and classifies raw network-order address bytes; IsLoopback goes through ToIpv4 first, so
 * IPv4-mapped IPv6 addresses follow the IPv4 rule.
 */
#include "platform/net_interfaces.h"

#include <fmt/format.h>

namespace q9::platform {

std::string FormatHardwareAddr(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    // Without the cast, a byte above 0x7f could be sign-extended and print as a negative number.
    out += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::optional<std::string> ToIpv4(const std::string& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (static_cast<unsigned char>(ip[10]) != 0xff || static_cast<unsigned char>(ip[11]) != 0xff) return std::nullopt;
  return ip.substr(12);
}

std::string FormatIpv4(const std::string& four) {
  if (four.size() != 4) return {};
  return fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(four[0]), static_cast<unsigned char>(four[1]),
                     static_cast<unsigned char>(four[2]), static_cast<unsigned char>(four[3]));
}

bool IsLoopback(const std::string& ip) {
  if (auto v4 = ToIpv4(ip)) return static_cast<unsigned char>((*v4)[0]) == 127;
  if (ip.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[15] == 1;
}

}  // namespace q9::platform
