/*
 * Checks the two gates that text from outside goes through: repository names, which must be
 * exactly owner/name, and peer addresses, which are matched against parsed networks. Both are
 * driven by tables of input and verdict, with the input streamed into the failure message. Error
 * texts are compared whole, so rewording one breaks a test here.
 */
#include "support/network.h"

#include <gtest/gtest.h>

#include "support/repo_name.h"

namespace tolva {
namespace {

TEST(RepoName, AcceptsOnlyOwnerSlashName) {
  struct Case {
    const char* repo;
    bool valid;
  } cases[] = {
      {"demo/tolva", true},       {"Ravi-K/tol_va.v2", true}, {"a/b", true},
      {"", false},                {"a", false},               {"a/", false},
      {"/b", false},              {"a/b/c", false},           {"../b", false},
      {"a/..", false},            {"./b", false},             {"a/b/../../admin", false},
      {"a/b?x=1", false},         {"a/b#f", false},           {"a b/c", false},
      {"a/b\n", false},           {"a%2f/b", false},          {"ä/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidRepoName(c.repo), c.valid) << c.repo;
  }
  EXPECT_EQ(checkRepoName("a/b/../x").error().message(),
            "invalid repository \"a/b/../x\": expected owner/name");
}

TEST(PeerFilter, LoopbackAlwaysAndListedNetworksOnly) {
  auto filter = PeerFilter::parse({"10.77.0.0/25", "fd00::/8"});
  ASSERT_TRUE(filter.has_value()) << filter.error().message();
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},       {"127.9.9.9", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"10.77.0.1", true},        {"10.77.0.127", true},
      {"::ffff:10.77.0.9", true}, {"10.77.0.128", false},     {"10.77.0.254", false},
      {"::ffff:10.77.0.200", false},       {"fd12::1", true},          {"fe80::1", false},
      {"not an address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->allows(c.ip), c.allowed) << c.ip;
  }
  // A filter without networks means no limit, not no access.
  EXPECT_TRUE(PeerFilter().allows("10.77.0.200"));
  EXPECT_FALSE(PeerFilter().restricts());
}

TEST(PeerFilter, ParsesBareAddressesAndRejectsBadValues) {
  auto host = IpNetwork::parse("10.77.0.2");
  ASSERT_TRUE(host.has_value());
  EXPECT_TRUE(host->contains("10.77.0.2"));
  EXPECT_FALSE(host->contains("10.77.0.3"));
  // Prefix length 0 compares no bits, so every IPv4 address matches.
  EXPECT_TRUE(IpNetwork::parse("0.0.0.0/0")->contains("10.77.0.99"));
  for (const char* bad : {"", "10.77.0.0/", "10.77.0.0/33", "::/129", "10.77.0/24", "x/8", "10.77.0.0/-1",
                          "10.77.0.0/24x"}) {
    auto n = IpNetwork::parse(bad);
    EXPECT_FALSE(n.has_value()) << bad;
  }
  // One bad entry fails the entire list, and the message names that entry.
  EXPECT_EQ(PeerFilter::parse({"10.77.0.0/24", "nope"}).error().message(),
            "invalid network \"nope\": expected an address or a CIDR network such as fd00::/8");
}

}  // namespace
}  // namespace tolva
