// How many reads a request of a few kilobytes costs the server: a webhook
// (about 1.4 kB with its head) used to come in reads of 512 bytes. Watched
// from outside with strace on a real service (`tolva relay serve`), since the
// reads are the kernel's to count; skipped where strace cannot run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/tolva_process.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

// Sends `request` in one piece on `fd` and reads the reply's head and its
// Content-Length body; the status, or 0.
int exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string in;
  char buf[4096];
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  std::smatch m;
  const std::string head = in.substr(0, headEnd);
  if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) length = std::stoul(m[1]);
  while (in.size() < headEnd + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return std::atoi(in.c_str() + 9);
}

TEST(ReadSize, ARequestOfAFewKilobytesComesInOneReadOnAKeptConnection) {
  if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot run here";
  const std::string dir = testing::makeTempDir("tolva-read-size");
  testing::RemoveOnExit cleanup{dir};
  const std::string trace = dir + "/trace";
  const uint16_t port = testing::freePort();
  testing::ChildOptions o;
  o.program = "strace";
  o.args = {"-f", "-e", "trace=recvfrom", "-o", trace, TOLVA_BINARY, "relay", "serve", "--listen", "127.0.0.1",
            "--port", std::to_string(port), "--state-file", "", "--open-registrations"};
  // LeakSanitizer cannot run under ptrace: a sanitizer build's service would
  // end with its error instead of its exit code.
  o.env = {{"HOME", dir},
           {"XDG_CONFIG_HOME", dir},
           {"TOLVA_RELAY_SECRET", "read-size-test"},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  testing::BackgroundChild child(o);
  ASSERT_TRUE(child.waitForErr("relay: listening on", 20s)) << child.err();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 3 kB bodies: six reads each at 512 bytes a read.
  const std::string body(3000, 'x');
  const std::string request = "POST /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange(fd, request), 200) << "request " << i;
  ::close(fd);

  // The service's own PID is the first in the trace (strace's child).
  std::string text = testing::readFile(trace);
  const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
  ASSERT_GT(pid, 0) << text.substr(0, 200);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(child.wait(20s), 0) << child.err();
  text = testing::readFile(trace);

  // Reads that brought bytes of a request, per request: the first may take
  // two (its head, then its body in the room the head announced); the next
  // ones, on the kept connection, one each.
  std::istringstream lines(text);
  std::string line;
  int reads = 0, heads = 0;
  std::vector<int> perRequest;
  const std::regex got(R"re(recvfrom\(\d+, "(.*)"(\.\.\.)?, \d+, [^)]*\) = ([0-9]+))re");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, got) || std::stoi(m[3]) == 0) continue;
    if (m[1].str().rfind("POST /healthz", 0) == 0) {
      if (heads++ > 0) perRequest.push_back(reads);
      reads = 0;
    }
    ++reads;
  }
  perRequest.push_back(reads);
  ASSERT_EQ(heads, 3) << text;
  EXPECT_LE(perRequest[0], 2) << text;
  EXPECT_EQ(perRequest[1], 1) << text;
  EXPECT_EQ(perRequest[2], 1) << text;
}

}  // namespace
}  // namespace tolva
