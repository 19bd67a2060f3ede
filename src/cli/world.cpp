#include "cli/world.h"
#include "support/lan_address.h"
#include "support/system_error.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

namespace tolva {

World& realWorld() {
  static CurlHttpClient http;
  static PosixProcessRunner processes;
  static Logger logger;
  static World world = [] {
    World w;
    w.out = &std::cout;
    w.err = &std::cerr;
    w.in = &std::cin;
    w.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = ::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
    w.cwd = []() -> Result<std::string> {
      // Like a shell's pwd: $PWD when it names this very directory, so a
      // worktree reached through a symbolic link keeps the name it was
      // entered by (slot identity is read from that path).
      if (const char* pwd = ::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
        struct stat viaPwd {}, here {};
        if (::stat(pwd, &viaPwd) == 0 && ::stat(".", &here) == 0 &&
            viaPwd.st_dev == here.st_dev && viaPwd.st_ino == here.st_ino) {
          return std::string(pwd);
        }
      }
      std::vector<char> buf(4096);
      for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        if (errno != ERANGE) return fail("getwd: " + errnoText(errno));
        buf.resize(buf.size() * 2);
      }
    };
    w.now = [] { return TimePoint::now(); };
    w.lanAddress = [] { return lanIp(); };
    w.http = &http;
    w.processes = &processes;
    w.logger = &logger;
    return w;
  }();
  return world;
}

}  // namespace tolva
