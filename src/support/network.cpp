/*
 * Parses CIDR networks and tests textual peer addresses against them. Both sides go through
 * parseAddress and then unmap, so a mapped IPv6 address and its plain IPv4 form compare equal,
 * while networks of the other family do not match. PeerFilter parses its list once and then asks
 * the networks in turn, after letting loopback peers through.
 */
#include "support/network.h"

#include <arpa/inet.h>

#include <cstring>

#include "support/integer_parse.h"
#include "support/quote.h"

namespace tolva {

namespace {

// Parses a textual address into 16 bytes; v4 addresses fill the first 4.
bool parseAddress(std::string_view text, bool& v6, std::array<uint8_t, 16>& out) {
  std::string s(text);
  out.fill(0);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    v6 = false;
    std::memcpy(out.data(), &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    v6 = true;
    std::memcpy(out.data(), &a6, 16);
    return true;
  }
  return false;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 form.
void unmap(bool& v6, std::array<uint8_t, 16>& a) {
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (v6 && std::memcmp(a.data(), kMappedPrefix, 12) == 0) {
    std::array<uint8_t, 16> v4{};
    std::memcpy(v4.data(), a.data() + 12, 4);
    a = v4;
    v6 = false;
  }
}

bool prefixMatches(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits % 8;
  // Returning here also keeps a[full] in range: at 128 bits full is 16, one past the end.
  if (rest == 0) return true;
  // For 20 bits, two whole bytes are compared above, rest is 4, and the mask 0xf0 covers the top
  // half of the third byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto bad = [&] {
    return fail("invalid network " + quote(text) +
                ": expected an address or a CIDR network such as fd00::/8");
  };
  std::string_view addr = text;
  std::string_view bits;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    bits = text.substr(slash + 1);
    if (bits.empty()) return bad();
  }
  IpNetwork n;
  if (!parseAddress(addr, n.v6, n.address)) return bad();
  // Taken before unmap can clear v6, so that max still tells below whether the text was IPv6.
  int max = n.v6 ? 128 : 32;
  n.prefixLength = max;
  if (!bits.empty()) {
    // Decimal; a minus sign is read (so "-0" is 0), a plus sign is not.
    std::optional<int64_t> value = parseInt64(bits, IntegerSyntax{.signs = "-", .basePrefixes = false, .underscores = false});
    if (!value || *value < 0 || *value > max) return bad();
    n.prefixLength = static_cast<int>(*value);
  }
  unmap(n.v6, n.address);
  if (!n.v6 && max == 128) n.prefixLength = n.prefixLength >= 96 ? n.prefixLength - 96 : 0;
  return n;
}

bool IpNetwork::contains(std::string_view ip) const {
  bool peerV6 = false;
  std::array<uint8_t, 16> peer{};
  if (!parseAddress(ip, peerV6, peer)) return false;
  unmap(peerV6, peer);
  if (peerV6 != v6) return false;
  return prefixMatches(peer, address, prefixLength);
}

bool isLoopbackAddress(std::string_view ip) {
  static const IpNetwork kV4Loopback = *IpNetwork::parse("127.0.0.0/8");
  static const IpNetwork kV6Loopback = *IpNetwork::parse("::1/128");
  return kV4Loopback.contains(ip) || kV6Loopback.contains(ip);
}

Result<PeerFilter> PeerFilter::parse(const std::vector<std::string>& values) {
  std::vector<IpNetwork> networks;
  for (const auto& v : values) {
    auto n = IpNetwork::parse(v);
    if (!n) return fail(n.error());
    networks.push_back(*n);
  }
  return PeerFilter(std::move(networks));
}

bool PeerFilter::allows(std::string_view ip) const {
  // With an empty list the text is not even parsed; otherwise text that is no address matches
  // nothing and is refused.
  if (networks_.empty() || isLoopbackAddress(ip)) return true;
  for (const auto& n : networks_) {
    if (n.contains(ip)) return true;
  }
  return false;
}

}  // namespace tolva
