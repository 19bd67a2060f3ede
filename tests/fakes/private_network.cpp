/*
 * Re-runs the test binary in a network namespace of its own and gives the inner run the tools to
 * work there. An environment variable marks the inner run, and the outer side judges it by exit
 * code and printed test count. Inside, a test first sets up the interfaces and only then opens
 * connections from chosen source addresses, since binding to an address needs it to be present.
 */
#include "fakes/private_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tolva::testing {
namespace {

constexpr const char* kInside = "TOLVA_TEST_INSIDE_PRIVATE_NETWORK";

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The sbin directories are added at the end because an ordinary user's PATH may lack them, and
  // `ip` may be there.
  std::string dirs = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

bool insidePrivateNetwork() { return std::getenv(kInside) != nullptr; }

std::string privateNetworkUnavailable() {
  if (onPath("unshare").empty() || onPath("ip").empty()) return "needs `unshare` and `ip`";
  // Tries the real thing: the veth pair is made in a namespace that ends with the command, so the
  // probe leaves nothing behind.
  if (!sh("unshare -rn ip link add veth0 type veth peer name veth1 >/dev/null 2>&1")) {
    return "needs `unshare -rn` (unprivileged user and network namespaces) with veth support";
  }
  return {};
}

ChildResult runInPrivateNetwork(const std::string& gtestFilter, std::chrono::milliseconds timeout) {
  // Resolved before the child starts, because inside `unshare` the same link would point to
  // `unshare` itself.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return runChild(ChildOptions{.args = {"-rn", self, "--gtest_filter=" + gtestFilter, "--gtest_color=no"},
                               .env = {{kInside, "1"}},
                               .program = onPath("unshare")},
                  timeout);
}

void expectPassesInPrivateNetwork(const std::string& gtestFilter, std::chrono::milliseconds timeout, int passing,
                                  ChildResult* inner) {
  // Keeps a filter that also matches the outer test from starting a further run inside the inner
  // one.
  if (insidePrivateNetwork()) GTEST_SKIP() << "this is the outer driver";
  if (std::string why = privateNetworkUnavailable(); !why.empty()) {
    GTEST_SKIP() << why << " to build a private network; not available here";
  }
  ChildResult r = runInPrivateNetwork(gtestFilter, timeout);
  // The exit code alone is not enough, as skipped tests also end with 0. With passing = 2 the
  // output must contain "[  PASSED  ] 2 tests".
  const std::string passed = "[  PASSED  ] " + std::to_string(passing) + (passing == 1 ? " test" : " tests");
  EXPECT_EQ(r.exitCode, 0) << "inner run output:\n" << r.out << "\n" << r.err;
  EXPECT_NE(r.out.find(passed), std::string::npos) << r.out << "\n" << r.err;
  if (inner != nullptr) *inner = std::move(r);
}

void setUpPrivateNetwork(const std::vector<std::string>& peerAddresses) {
  std::string command =
      "ip link add veth0 type veth peer name veth1 && ip addr add 10.77.0.1/24 dev veth0 && "
      "ip link set veth0 up && ip link set veth1 up && ip link set lo up";
  for (const std::string& a : peerAddresses) command += " && ip addr add " + a + "/24 dev veth1";
  ASSERT_TRUE(sh(command)) << command;
}

void setUpLoopbackOnly() { ASSERT_TRUE(sh("ip link set lo up")) << "ip link set lo up"; }

int connectFrom(const std::string& source, const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // The local port stays 0, so the kernel picks a free one. inet_pton takes numeric IPv4 addresses
  // only; a host name ends in -1.
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SourcedReply requestFrom(const std::string& source, const std::string& host, uint16_t port,
                     const std::string& method, const std::string& path, const std::string& body,
                     const HeaderList& extra) {
  SourcedReply reply;
  int fd = connectFrom(source, host, port);
  if (fd < 0) return reply;
  // Set after the connect, so the limit holds for each single send or recv call.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!body.empty()) request += "Content-Type: application/json\r\n";
  for (const auto& [name, value] : extra) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send may take only part of the data, so the loop goes on from what was accepted.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  // "Connection: close" lets the end of the stream mark the end of the answer. A time-out or reset
  // also ends the loop and keeps the text received so far.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // In "HTTP/1.1 404" the code fills indexes 9 to 11, hence the minimum of 12 characters; anything
  // else leaves the status at -1.
  if (reply.text.starts_with("HTTP/1.1 ") && reply.text.size() >= 12) {
    reply.status = std::atoi(reply.text.substr(9, 3).c_str());
  }
  return reply;
}

}  // namespace tolva::testing
