/*
 * Listens on a loopback port and runs one thread that accepts connections, reads and drops their
 * input, and writes nothing back. While that thread runs, it alone touches connections_. The
 * destructor therefore sets stop_ and joins the thread before it closes the descriptors that are
 * left.
 */
#include "fakes/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolva::testing {

SilentServer::SilentServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind/listen failed");
  }
  // bind was given port 0, so the system chose the port and getsockname wrote it back into addr.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  // poll waits at most 50 ms, so run() soon sees the flag and the join is short.
  stop_ = true;
  thread_.join();
  for (int fd : connections_) ::close(fd);
  ::close(listenFd_);
}

void SilentServer::run() {
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.assign(1, pollfd{listenFd_, POLLIN, 0});
    for (int fd : connections_) fds.push_back(pollfd{fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections_.push_back(fd);
        ++accepted_;
      }
    }
    // Drain what the peers send so that they never block on a full buffer;
    // a peer that hangs up is closed.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::close(fds[i].fd);
        // The loop walks fds, a snapshot taken before poll, so shrinking connections_ here skips
        // no peer.
        std::erase(connections_, fds[i].fd);
      }
    }
  }
}

}  // namespace tolva::testing
