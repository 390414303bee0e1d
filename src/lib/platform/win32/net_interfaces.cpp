// winsock2.h must come before iphlpapi.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include "platform/net_interfaces.h"

#include <map>
#include <vector>

#include "platform/file.h"
#include "platform/win32/wide.h"

namespace q9::platform {

namespace {

// GetAdaptersAddresses' advice: start with 15 KB, which fits most machines in one call.
constexpr ULONG kFirstBufferSize = 15 * 1024;
constexpr int kMaxAttempts = 4;

std::string AddressBytes(const SOCKADDR* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return {reinterpret_cast<const char*>(&in->sin_addr), 4};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return {reinterpret_cast<const char*>(&in6->sin6_addr), 16};
  }
  return {};
}

NetInterface FromAdapter(const IP_ADAPTER_ADDRESSES& a) {
  NetInterface iface;
  // IfIndex is 0 on an adapter without IPv4, so the IPv6 index stands in. When both are 0 the
  // index stays 0 and ListInterfaces drops the adapter.
  iface.index = static_cast<int>(a.IfIndex != 0 ? a.IfIndex : a.Ipv6IfIndex);
  iface.name = a.FriendlyName != nullptr ? win32::Narrow(a.FriendlyName) : std::string();
  if (a.PhysicalAddressLength > 0) {
    iface.hardware_addr.assign(reinterpret_cast<const char*>(a.PhysicalAddress), a.PhysicalAddressLength);
  }
  iface.up = a.OperStatus == IfOperStatusUp;
  iface.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    std::string ip = AddressBytes(u->Address.lpSockaddr);
    if (ip.empty()) continue;
    iface.addrs.push_back({std::move(ip), static_cast<int>(u->OnLinkPrefixLength)});
  }
  return iface;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstBufferSize;
  std::vector<unsigned char> buffer;
  // Starts as an overflow so that the loop makes its first call.
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the call that sizes the buffer and the one that fills it.
  for (int attempt = 0; attempt < kMaxAttempts && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // After an overflow, size holds what the system asked for, so the next attempt allocates that
    // much. The adapter records, their names and addresses point into this buffer, which must stay
    // untouched until the walk below ends.
    buffer.assign(size, 0);
    status = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                    &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<NetInterface>{};
  // Also reached when the last attempt still overflowed.
  if (status != ERROR_SUCCESS) return Errorf("GetAdaptersAddresses: {}", SystemErrorText(static_cast<int>(status)));
  // Sorts the result by index; emplace keeps the first adapter when two share one.
  std::map<int, NetInterface> by_index;
  for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetInterface iface = FromAdapter(*a);
    if (iface.index <= 0) continue;
    by_index.emplace(iface.index, std::move(iface));
  }
  std::vector<NetInterface> out;
  out.reserve(by_index.size());
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

}  // namespace q9::platform
