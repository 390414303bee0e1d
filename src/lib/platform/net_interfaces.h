// The machine's network interfaces and their addresses, in the order the system lists them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace q9::platform {

struct IpNet {
  std::string ip;       // 4 or 16 bytes, network order
  int prefix_len = -1;  // -1: a bare address without a network mask
};

struct NetInterface {
  int index = 0;
  std::string name;
  std::string hardware_addr;  // raw bytes; empty when the interface has none
  bool up = false;
  bool loopback = false;
  std::vector<IpNet> addrs;
};

// Every interface, in the system's order (by interface index). Addresses keep the order in which
// the system reports them for the interface.
Result<std::vector<NetInterface>> ListInterfaces();

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

// Lower-case two-digit hexadecimal bytes joined by colons ("00:1a:2b:3c:4d:5e").
std::string FormatHardwareAddr(const std::string& bytes);
// The four bytes of an IPv4 address, given in four-byte form or IPv4-mapped IPv6 form.
std::optional<std::string> ToIpv4(const std::string& ip);
// Dotted text of four bytes.
std::string FormatIpv4(const std::string& four);
bool IsLoopback(const std::string& ip);

}  // namespace q9::platform
