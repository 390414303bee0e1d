// Network interfaces for tests, built from plain numbers.
#pragma once

#include <string>
#include <vector>

#include "platform/net_interfaces.h"

namespace q9::fakes {

// Builds interface and address values from plain numbers and wraps them in the callables that code
// under test uses to list interfaces. An address is a string of raw bytes, 4 for the plain IPv4
// form and 16 for the others, paired with a prefix length.
inline std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// V4(10, 0, 0, 7) gives the bytes 0a 00 00 07 with prefix 24; zero bytes are kept.
inline platform::IpNet V4(int a, int b, int c, int d, int prefix = 24) { return {Bytes({a, b, c, d}), prefix}; }
// ::ffff:a.b.c.d
inline platform::IpNet V4Mapped(int a, int b, int c, int d, int prefix = 120) {
  return {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}), prefix};
}
// fe80::<last>
inline platform::IpNet V6LinkLocal(int last, int prefix = 64) {
  return {Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}), prefix};
}

inline platform::NetInterface Iface(int index, std::string name, std::string mac, std::vector<platform::IpNet> addrs,
                                    bool up = true, bool loopback = false) {
  platform::NetInterface i;
  i.index = index;
  i.name = std::move(name);
  i.hardware_addr = std::move(mac);
  i.addrs = std::move(addrs);
  i.up = up;
  i.loopback = loopback;
  return i;
}

// The list is captured by value, so the lister outlives the caller's vector and repeated calls
// give equal lists.
inline platform::InterfaceLister Lister(std::vector<platform::NetInterface> list) {
  return [list] { return Result<std::vector<platform::NetInterface>>(list); };
}

inline platform::InterfaceLister FailingLister(std::string text) {
  return [text] { return Result<std::vector<platform::NetInterface>>(Error::New(text)); };
}

}  // namespace q9::fakes
