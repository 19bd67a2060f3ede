/*
 * Tests how one IPv4 address is chosen for the local network, in three steps from pure logic to
 * the real system. selectLanIp() gets hand-made interface lists, listNetworkInterfaces() is
 * checked against the host it runs on, and lanIp() runs in a private network namespace. For the
 * last step the test binary starts itself again as a child, which prints its result on a LANIP=
 * line for the parent to search.
 */
#include "support/lan_address.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// The IPv4-mapped IPv6 layout: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
Bytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// Fills the address from the right, so v6({1}) is ::1. The tail may hold at most 16 bytes, since
// the start index is an unsigned difference. v6({0xff, 0xff}) sets the last two bytes, not the
// marker bytes of a mapped address.
Bytes v6(std::initializer_list<uint8_t> tail) {
  Bytes b(16, 0);
  size_t i = 16 - tail.size();
  for (uint8_t x : tail) b[i++] = x;
  return b;
}
const Bytes kLinkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

NetworkInterface iface(std::string name, bool up, bool loopback, std::vector<Bytes> addrs) {
  return NetworkInterface{std::move(name), up, loopback, std::move(addrs)};
}

TEST(SelectLanIp, PicksTheFirstQualifyingAddress) {
  const std::string kNone = "no non-loopback IPv4 address found";
  struct Case {
    std::string name;
    std::vector<NetworkInterface> interfaces;
    std::string want;  // an address, or the error text
  } cases[] = {
      {"typical", {iface("lo", true, true, {v4(127, 0, 0, 1), v6({1})}),
                   iface("en0", true, false, {kLinkLocal6, v4(10, 77, 0, 20)})},
       "10.77.0.20"},
      {"interface order wins over address range",
       {iface("utun0", true, false, {v4(169, 254, 3, 4)}),
        iface("en0", true, false, {v4(10, 77, 0, 20)})},
       "169.254.3.4"},
      {"address order within an interface",
       {iface("en0", true, false, {v4(10, 77, 0, 2), v4(10, 77, 0, 1)})}, "10.77.0.2"},
      {"down interface skipped",
       {iface("en0", false, false, {v4(10, 77, 0, 1)}), iface("en1", true, false, {v4(10, 77, 0, 9)})},
       "10.77.0.9"},
      {"loopback flag skips any address",
       {iface("lo0", true, true, {v4(10, 77, 0, 11)}), iface("en1", true, false, {v4(10, 77, 0, 9)})},
       "10.77.0.9"},
      {"127.0.0.2 on a normal interface skipped",
       {iface("en0", true, false, {v4(127, 0, 0, 2), v4(10, 77, 0, 16)})}, "10.77.0.16"},
      {"mapped loopback skipped",
       {iface("en0", true, false, {mapped(127, 0, 0, 1), v4(10, 77, 0, 16)})}, "10.77.0.16"},
      {"IPv4-mapped IPv6 accepted", {iface("en0", true, false, {kLinkLocal6, mapped(10, 77, 0, 4)})},
       "10.77.0.4"},
      {"plain IPv6 skipped", {iface("en0", true, false, {v6({1}), kLinkLocal6, v6({0xff, 0xff})})},
       kNone},
      {"odd address lengths skipped", {iface("en0", true, false, {Bytes{1, 2, 3}, Bytes{}})}, kNone},
      {"interface without addresses", {iface("gif0", true, false, {})}, kNone},
      {"only loopback", {iface("lo", true, true, {v4(127, 0, 0, 1)})}, kNone},
      {"no interfaces", {}, kNone},
      {"zero and broadcast-looking addresses count", {iface("en0", true, false, {v4(0, 0, 0, 0)})},
       "0.0.0.0"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = selectLanIp(c.interfaces);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// Depends on the host having an interface that is up, flagged as loopback and carrying 127.0.0.1.
TEST(ListNetworkInterfaces, ReportsTheLoopbackInterface) {
  Result<std::vector<NetworkInterface>> got = listNetworkInterfaces();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  bool sawLoopback = false;
  std::vector<std::string> names;
  for (const NetworkInterface& i : *got) {
    names.push_back(i.name);
    for (const Bytes& a : i.addresses) EXPECT_TRUE(a.size() == 4 || a.size() == 16) << i.name;
    if (i.loopback && i.up) {
      for (const Bytes& a : i.addresses) {
        if (a == v4(127, 0, 0, 1)) sawLoopback = true;
      }
    }
  }
  EXPECT_TRUE(sawLoopback);
  // Each name once.
  std::sort(names.begin(), names.end());
  // After sorting, equal names are neighbours, so this finds an interface that was listed once per
  // address instead of once in total.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

// Runs only inside the network namespace made by the test below: prints what
// lanIp() finds there.
TEST(LanIpInNamespace, Report) {
  // The variable is set only for the child, so a normal run of the whole binary skips this test.
  if (std::getenv("TOLVA_LANIP_CHILD") == nullptr) GTEST_SKIP() << "runs only inside a namespace";
  Result<std::string> got = lanIp();
  std::printf("LANIP=%s\n", got ? got->c_str() : got.error().message().c_str());
}

// The real interface list of a private network namespace: a veth end that is up
// but has no carrier, carrying a loopback-range and an IPv6 address, its peer
// down with an IPv4 address.
TEST(LanIp, InAPrivateNetworkNamespace) {
  using ::tolva::testing::ChildOptions;
  using ::tolva::testing::runChild;
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "unshare not available";
  char self[4096];
  // readlink() does not add a terminating zero, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string setup =
      "ip link add v0 type veth peer name v1 && ip link set lo up && ip link set v0 up && "
      "ip addr add 127.0.0.2/8 dev v0 && ip -6 addr add fd00::1/64 dev v0 && "
      "ip addr add 10.77.0.9/24 dev v1";
  std::string run = std::string(self) + " --gtest_filter=LanIpInNamespace.Report";
  struct Case {
    std::string extra;
    std::string want;
  } cases[] = {
      {"", "LANIP=no non-loopback IPv4 address found"},
      {" && ip addr add 10.77.0.1/24 dev v0", "LANIP=10.77.0.1"},
  };
  for (const Case& c : cases) {
    ChildOptions opts;
    opts.program = "unshare";
    // The -r option maps the user to root inside a new user namespace, which allows the ip
    // commands without real privileges, and -n gives a separate network. The && chain means the
    // report runs only if the whole setup worked.
    opts.args = {"-rn", "sh", "-c", setup + c.extra + " && " + run};
    opts.env = {{"TOLVA_LANIP_CHILD", "1"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    auto r = runChild(opts, std::chrono::seconds(30));
    // A failed exit without a LANIP= line means that the setup did not get as far as the report,
    // so the test is skipped. Once that line exists, the result is checked whatever the exit code.
    if (r.exitCode != 0 && r.out.find("LANIP=") == std::string::npos) {
      GTEST_SKIP() << "cannot create a network namespace here: " << r.err;
    }
    EXPECT_NE(r.out.find(c.want + "\n"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tolva
