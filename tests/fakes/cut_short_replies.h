// Replies that stop short, as one table of shapes that each client's test
// runs against its own client: a body shorter than its Content-Length, a body
// that stalls after its first bytes, a body that never ends. A client decides
// by the status at once, uses what arrived, and never lets a reply grow
// without bound. The replies are served by a ShortReplyServer.
#pragma once

#include <string>
#include <vector>

#include "fakes/short_reply_server.h"
#include "fakes/tolva_process.h"

namespace tolva::testing {

enum class CutShape {
  kShort,    // announces more than it sends, then closes
  kStalled,  // announces more than it sends, then keeps the connection open 20 s
  kEndless,  // no length: `body`, then filler until the client goes away
};

struct CutShortCase {
  CutShape shape = CutShape::kShort;
  int status = 200;
  std::string body;  // what arrives (before the filler, for kEndless)
  std::string contentType = "text/plain";
  std::size_t announced = 100;  // Content-Length, for the shapes that send one

  // "success cut short", "refusal whose body stalls", "success whose body never ends".
  std::string what() const;
  RawReply reply() const;
};

// A command of the built tolva against an HTTPS ShortReplyServer standing in
// for Forgejo (`--host` is added), and what it must print.
struct CutShortCommand {
  std::string what;
  std::vector<std::string> args;
  std::string path;  // where the reply is served
  CutShortCase reply;
  int exitCode;
  std::string out;      // standard output
  std::string errLine;  // last line of standard error
};

// A ShortReplyServer on HTTPS with its own certificates and a home folder
// for the commands it is asked by; everything goes with it.
class ShortReplyForgejo {
 public:
  explicit ShortReplyForgejo(const std::string& tempPrefix);
  ShortReplyServer& server() { return *server_; }
  // Serves each case's reply and runs its command; fails the running test
  // on a wrong exit code or output.
  void expect(const std::vector<CutShortCommand>& cases);

 private:
  std::string dir_;
  RemoveOnExit cleanup_;
  TestCertificates certs_;
  std::unique_ptr<ShortReplyServer> server_;
};

}  // namespace tolva::testing
