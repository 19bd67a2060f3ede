// `tolva agent wakeup` against small misbehaviours: a standard output whose
// reader went away, and a sender that stops short of the body it announced.
// The fake relay only records registrations; it never calls the URL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/signed_post.h"
#include "fakes/recording_server.h"
#include "fakes/service_process.h"
#include "fakes/tolva_process.h"
#include "support/http_client.h"

namespace tolva::agent {
namespace {

using namespace std::chrono_literals;
using namespace tolva::testing;

std::string base(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The program name is left out so that the same list fits both uses: ChildOptions takes it as it
// is, while the test that calls execv puts TOLVA_BINARY in front. No --log-file is given, so
// WAKEUP lines go to standard output, which both tests depend on.
std::vector<std::string> listenerArgs(const RecordingServer& relay, uint16_t port) {
  return {"agent", "wakeup", "--all", "--port", std::to_string(port), "--relay", relay.baseUrl(),
          "--url", base(port) + "/wakeup"};
}

// The listener is forked by hand because its standard output must be a pipe whose read end is
// closed on both sides of the fork. Two messages are then posted; the listener has to answer them,
// keep them in /pending and still shut down in order.
TEST(ListenerRobustness, AClosedStandardOutputDoesNotEndTheListener) {
  RecordingServer relay;
  const uint16_t port = tolva::testing::freePort();
  const std::string dir = tolva::testing::makeTempDir("tolva-pipe");
  RemoveOnExit cleanup{dir};
  const std::string errPath = dir + "/err";

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::vector<std::string> args = listenerArgs(relay, port);
  args.insert(args.begin(), TOLVA_BINARY);
  // The pointers refer into the strings of `args`, so `args` must not change from here until
  // execv. The closing null pointer is how execv finds the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test secret, never the tester's own configuration.
  const std::string configHome = tolva::testing::testConfigHome();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    // The child's standard output is a pipe nobody reads from any more.
    ::close(pipeFds[0]);
    ::dup2(pipeFds[1], 1);
    // Standard error goes to a file, not a pipe: the parent can read it at any point for a failure
    // message, and the child cannot stall on a full pipe.
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // Polls waitpid without blocking. An empty result means the child was still running when the
  // time was up. Once a status has been returned the child is reaped, and a further call would
  // only use up its whole time and return empty.
  auto reap = [&](std::chrono::milliseconds within) -> std::optional<int> {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return status;
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  };
  // No BackgroundChild owns this process, so on a failed start it has to be killed and reaped here
  // before the test returns.
  if (!waitForHealthz(port)) {
    ::kill(pid, SIGKILL);
    reap(5s);
    FAIL() << tolva::testing::readFile(errPath);
  }

  CurlHttpClient http;
  // SIGPIPE was set back to its default before execv, so a process that did nothing about it would
  // be killed by its first write to the readerless pipe. The second message shows that the
  // listener still serves after the first.
  for (const char* message : {"first", "second"}) {
    HttpRequest req{"POST", base(port) + "/wakeup", {{"Content-Type", "application/json"}}, message, 5s};
    tolva::testing::sign(req);
    auto r = http.send(req);
    ASSERT_TRUE(r.has_value()) << r.error().message() << tolva::testing::readFile(errPath);
    EXPECT_EQ(r->status, 200);
  }
  // An empty result is the good outcome here. The 200 ms give a listener that dies shortly after
  // its reply time to be noticed.
  EXPECT_FALSE(reap(200ms).has_value()) << "the listener ended: " << tolva::testing::readFile(errPath);
  auto pending = http.send({"GET", base(port) + "/pending", {}, "", 5s});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->body, "[\"first\",\"second\"]\n");

  ::kill(pid, SIGTERM);
  // This is the raw wait status: WIFEXITED has to hold before WEXITSTATUS means anything, and a
  // death by signal fails the check.
  auto status = reap(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << tolva::testing::readFile(errPath);
  EXPECT_NE(tolva::testing::readFile(errPath).find("deregistered\n"), std::string::npos);
  EXPECT_EQ(relay.requestsTo("DELETE", "/register").size(), 1u);
}

// The request is written by hand on a raw socket, since it has to announce more bytes than it
// sends. The listener should take what arrived as the message, answer 200, and show it both on
// standard output and in /pending.
TEST(ListenerRobustness, ABodyCutShortIsTheMessage) {
  RecordingServer relay;
  const uint16_t port = tolva::testing::freePort();
  BackgroundChild child(ChildOptions{.args = listenerArgs(relay, port)});
  ASSERT_TRUE(waitUntilServing(child, listenerReady(port))) << child.err();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Signed over what arrives: the ten bytes before the peer stops sending.
  std::string request = "POST /wakeup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  for (const auto& [name, value] : tolva::testing::signatureHeaders(tolva::testing::kTestSecret, "POST", "/wakeup",
                                                                     "0123456789")) {
    request += name + ": " + value + "\r\n";
  }
  // Announces 100 bytes and sends 10, so the listener is left waiting for 90 more until the stream
  // ends.
  request += "Content-Length: 100\r\n\r\n0123456789";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The pause lets the listener start reading before the end of the stream arrives. Only the
  // sending side is then shut down; a full close would leave no way to receive the reply.
  std::this_thread::sleep_for(50ms);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[1024];
  // Reads until the listener closes the connection or an error occurs, so the reply may arrive in
  // several pieces.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");

  // Waits for the line instead of reading the output at once, since it need not be there yet when
  // the reply arrives.
  EXPECT_TRUE(child.waitForOut("WAKEUP 0123456789\n")) << child.out();
  CurlHttpClient http;
  auto pending = http.send({"GET", base(port) + "/pending", {}, "", 5s});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->body, "[\"0123456789\"]\n");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tolva::agent
