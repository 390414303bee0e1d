/*
 * Lists the machine's network interfaces with their flags, hardware address and IP addresses.
 * getifaddrs gives a separate entry for each address, so ListInterfaces merges them by interface
 * index and returns the result in rising index order. IP addresses are kept as raw bytes in
 * network order, 4 for IPv4 and 16 for IPv6, each with its prefix length.
 */
#include "platform/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <map>

#include "platform/file.h"

namespace q9::platform {

namespace {
int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(bytes[i]));
  return bits;
}
}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Errorf("getifaddrs: {}", SystemErrorText(errno));
  std::map<int, NetInterface> by_index;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    int index = 0;
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_PACKET) {
      index = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr)->sll_ifindex;
    } else {
      index = static_cast<int>(::if_nametoindex(it->ifa_name));
    }
    // if_nametoindex gives 0 when the interface has gone since the list was taken.
    if (index <= 0) continue;
    NetInterface& iface = by_index[index];
    // An index still at 0 means operator[] has just made this entry; later list entries only add
    // to it.
    if (iface.index == 0) {
      iface.index = index;
      iface.name = it->ifa_name;
    }
    iface.up = iface.up || (it->ifa_flags & IFF_UP) != 0;
    iface.loopback = iface.loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr) continue;
    switch (it->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        // sll_halen can exceed the 8 bytes sll_addr holds, as with 20-byte InfiniBand addresses;
        // then just those 8 are copied.
        size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        iface.hardware_addr.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
        break;
      }
      case AF_INET: {
        const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        iface.addrs.push_back(
            {std::string(reinterpret_cast<const char*>(&in->sin_addr), 4), PrefixLength(it->ifa_netmask)});
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        iface.addrs.push_back(
            {std::string(reinterpret_cast<const char*>(&in6->sin6_addr), 16), PrefixLength(it->ifa_netmask)});
        break;
      }
      default:
        break;
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

}  // namespace q9::platform
