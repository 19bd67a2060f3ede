#include "fakes/cut_short_replies.h"
#include "fakes/https_forgejo_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tolva::testing {

std::string CutShortCase::what() const {
  // Anything below 300 reads as success, so 200 is a "success" and 404 a "refusal".
  std::string kind = status < 300 ? "success" : "refusal";
  switch (shape) {
    case CutShape::kShort: return kind + " cut short";
    case CutShape::kStalled: return kind + " whose body stalls";
    case CutShape::kEndless: return kind + " whose body never ends";
  }
  return kind;
}

RawReply CutShortCase::reply() const {
  switch (shape) {
    case CutShape::kShort: return {cutShortReply(status, body, announced, contentType)};
    case CutShape::kStalled: return {cutShortReply(status, body, announced, contentType), std::chrono::seconds(20)};
    case CutShape::kEndless: break;
  }
  // Without a Content-Length the client cannot tell where the body ends, so it has to set its own
  // limit.
  return {"HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + contentType + "\r\n\r\n" + body,
          {}, true};
}

ShortReplyForgejo::ShortReplyForgejo(const std::string& tempPrefix)
    : dir_(makeTempDir(tempPrefix)), cleanup_{dir_}, certs_(makeTestCertificates(dir_)) {
  EXPECT_FALSE(certs_.caFile.empty());
  server_ = std::make_unique<ShortReplyServer>(certs_);
}

void ShortReplyForgejo::expect(const std::vector<CutShortCommand>& cases) {
  ASSERT_FALSE(certs_.caFile.empty());
  for (const CutShortCommand& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reply(c.path, c.reply.reply());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--host", server_->host()});
    ChildOptions o = trustingChildOf(certs_, std::move(args));
    o.env["FORGEJO_TOKEN"] = "tok";
    o.env["HOME"] = dir_;
    o.cwd = dir_;
    ChildResult r = runChild(o);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.lastErrLine(), c.errLine);
  }
}

}  // namespace tolva::testing
