/*
 * Finds an IPv4 address of this machine that is not a loopback one. lanIp takes a snapshot of the
 * system's interfaces through listNetworkInterfaces and hands it to selectLanIp, which works on
 * plain data and makes no system calls. Addresses travel as raw bytes in network order, and only
 * the chosen one becomes dotted text.
 */
#include "support/lan_address.h"
#include "support/system_error.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <optional>

#include <fmt/format.h>

namespace tolva {
namespace {

bool isLoopbackAddress(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && memcmp(ip.data(), kV6Loopback, 16) == 0;
}

// The four IPv4 bytes of a 4-byte or IPv4-mapped 16-byte address.
std::optional<std::vector<uint8_t>> toIPv4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::vector<uint8_t>(ip.begin() + 12, ip.end());
}

}  // namespace

Result<std::string> selectLanIp(const std::vector<NetworkInterface>& interfaces) {
  for (const NetworkInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const std::vector<uint8_t>& ip : iface.addresses) {
      std::optional<std::vector<uint8_t>> v4 = toIPv4(ip);
      // The empty case comes first, since *v4 may be read only when toIPv4 found an address.
      if (!v4 || isLoopbackAddress(*v4) || isLoopbackAddress(ip)) continue;
      return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    }
  }
  return fail("no non-loopback IPv4 address found");
}

Result<std::vector<NetworkInterface>> listNetworkInterfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(fmt::format("route ip+net: {}", errnoText(errno)));
  }
  std::vector<NetworkInterface> out;
  // getifaddrs gives one entry per address, so an interface with several addresses shows up
  // repeatedly under one name; its entries are merged here.
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetworkInterface* iface = nullptr;
    for (NetworkInterface& known : out) {
      if (known.name == it->ifa_name) {
        iface = &known;
        break;
      }
    }
    if (iface == nullptr) {
      out.push_back(NetworkInterface{it->ifa_name, false, false, {}});
      // This points into the vector and holds only until the next push_back, so it is looked up
      // afresh for each entry.
      iface = &out.back();
    }
    iface->up = iface->up || (it->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may carry no address; the interface and its flags are still recorded.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      iface->addresses.emplace_back(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      iface->addresses.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::string> lanIp() {
  Result<std::vector<NetworkInterface>> interfaces = listNetworkInterfaces();
  if (!interfaces) return fail(interfaces.error());
  return selectLanIp(*interfaces);
}

}  // namespace tolva
