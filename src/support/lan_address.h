// The machine's IPv4 address on the local network, for callback URLs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

namespace tolva {

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Raw IP addresses in the order the system reports them: 4 bytes (IPv4) or
  // 16 bytes (IPv6). Addresses of other families are left out.
  std::vector<std::vector<uint8_t>> addresses;
};

// The first non-loopback IPv4 (or IPv4-mapped) address of the first interface
// that is up and not a loopback, or "no non-loopback IPv4 address found".
Result<std::string> selectLanIp(const std::vector<NetworkInterface>& interfaces);

// The system's interfaces (getifaddrs), grouped by name in reported order.
Result<std::vector<NetworkInterface>> listNetworkInterfaces();

// selectLanIP(listNetworkInterfaces()).
Result<std::string> lanIp();

}  // namespace tolva
