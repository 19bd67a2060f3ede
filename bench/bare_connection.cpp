/*
 * Builds each request as one string, sends it over a blocking loopback socket and reads until the
 * reply's head and its Content-Length bytes are in, so the next exchange on that socket starts at
 * a fresh reply. The two free functions turn the benches' samples into figures and read a
 * process's CPU ticks from /proc.
 */
#include "bare_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolva::bench {

BareConnection::BareConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the descriptor a second time.
    fd_ = -1;
  }
}

BareConnection::~BareConnection() {
  if (fd_ >= 0) ::close(fd_);
}

int BareConnection::exchange(const std::string& method, const std::string& path, const std::string& body,
                             const HeaderList& extra) {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
  // A POST with an empty body still states Content-Length: 0, so the server knows where the
  // request ends.
  if (!body.empty() || method == "POST") {
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n" + body;
  if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return 0;
  std::string in;
  char buf[16384];
  size_t headEnd = std::string::npos;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0 || in.size() > (1 << 20)) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t length = 0;
  size_t at = in.find("Content-Length:");
  if (at == std::string::npos) at = in.find("content-length:");
  // A match past headEnd lies in the body and is ignored; 15 is the length of "Content-Length:".
  // Without the header, length stays 0 and the reply ends at its blank line.
  if (at != std::string::npos && at < headEnd) length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
  while (in.size() < headEnd + 4 + length) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the status starts at offset 9.
  return in.size() > 12 ? std::atoi(in.c_str() + 9) : 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 300 values, p = 0.5 picks index 150; p = 1 gives 300, held to 299.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double cpuMs(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the name may hold spaces
  unsigned long utime = 0, stime = 0;
  // From the state letter after ") ", eleven fields are skipped to reach utime and stime; skipped
  // ones don't count towards the 2.
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  // At 100 ticks a second, one tick is 10 ms, so shorter use may not show.
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tolva::bench
