// What the benches share: a bare keep-alive HTTP/1.1 client over a raw
// socket (the floor's client, with nothing of tolva's in it), percentiles
// and a process's CPU time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace tolva::bench {

// One keep-alive HTTP/1.1 connection to 127.0.0.1, requests one at a time.
class BareConnection {
 public:
  explicit BareConnection(uint16_t port);
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  ~BareConnection();
  bool ok() const { return fd_ >= 0; }

  // The status of the reply, 0 on any failure. The body is read and dropped.
  int exchange(const std::string& method, const std::string& path, const std::string& body,
               const HeaderList& extra = {});

 private:
  int fd_ = -1;
};

// The value below which the share `p` (0 to 1) of `v` lies; 0 for none.
double percentile(std::vector<double> v, double p);

// CPU time (user and system) a process has used so far, in milliseconds;
// 0 where /proc is not there.
double cpuMs(pid_t pid);

}  // namespace tolva::bench
