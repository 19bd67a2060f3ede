// IP networks in CIDR form ("10.77.0.0/24", "fd00::/8", a bare address for a
// single host) and the test whether a peer's address lies in one of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace tolva {

struct IpNetwork {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // v4 uses the first 4 bytes
  int prefixLength = 0;

  // Parses "a.b.c.d/n", "x:y::z/n" or a bare address (a /32 or /128).
  // Error: invalid network "<text>": expected an address or a CIDR network such as fd00::/8
  static Result<IpNetwork> parse(std::string_view text);
  // `ip` is a textual address as a socket reports it ("10.77.0.2", "::1",
  // "::ffff:10.77.0.2"); an IPv4-mapped IPv6 address matches IPv4 networks.
  bool contains(std::string_view ip) const;
};

// Who may talk to a service: loopback always, and the listed networks. An
// empty list allows everyone.
class PeerFilter {
 public:
  PeerFilter() = default;
  explicit PeerFilter(std::vector<IpNetwork> networks) : networks_(std::move(networks)) {}
  // Parses every --allow-from value; the first bad one is the error.
  static Result<PeerFilter> parse(const std::vector<std::string>& values);

  bool restricts() const { return !networks_.empty(); }
  bool allows(std::string_view ip) const;

 private:
  std::vector<IpNetwork> networks_;
};

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool isLoopbackAddress(std::string_view ip);

}  // namespace tolva
