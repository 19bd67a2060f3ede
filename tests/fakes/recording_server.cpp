/*
 * Runs a recording HTTP server for tests, optionally behind a TLS listener, and generates the
 * certificates it needs. A request ends up in serve(), which stores a copy under mu_, wakes the
 * waiters, picks a handler or canned reply and answers outside that lock. With TLS, TlsFront
 * accepts the client and a TlsSession per connection relays the decrypted bytes, so serve() works
 * the same either way. mu_ guards the rules, the recorded requests and stopped_, while cv_ wakes
 * both waiting tests and delayed replies.
 */
#include "fakes/recording_server.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tolva::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using Tcp = asio::ip::tcp;

namespace {

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Relays bytes between a TLS client and the plain server behind it.
class TlsSession : public std::enable_shared_from_this<TlsSession> {
 public:
  // plain_ shares the executor of tls_, so callbacks for both sockets run on the one thread of
  // TlsFront and the session needs no lock.
  TlsSession(Tcp::socket socket, ssl::context& ctx) : tls_(std::move(socket), ctx), plain_(tls_.get_executor()) {}

  // Connects to the backend only after the handshake succeeds, so a failed handshake never reaches
  // the plain server. Each callback holds self, which keeps the session alive while an operation
  // is pending. `handshakes` is held by reference and must outlive the running callbacks.
  void start(Tcp::endpoint backend, std::atomic<size_t>& handshakes) {
    auto self = shared_from_this();
    tls_.async_handshake(ssl::stream_base::server, [self, backend, &handshakes](const boost::system::error_code& ec) {
      if (ec) return self->closeAll();
      ++handshakes;
      self->plain_.async_connect(backend, [self](const boost::system::error_code& ec2) {
        if (ec2) return self->closeAll();
        self->pumpUp();
        self->pumpDown();
      });
    });
  }

 private:
  // Moves client bytes to the server one chunk at a time. The next read starts only once the write
  // is complete, because both use up_ and an earlier read would overwrite bytes still being sent.
  void pumpUp() {
    auto self = shared_from_this();
    tls_.async_read_some(asio::buffer(up_), [self](const boost::system::error_code& ec, size_t n) {
      // The client has finished sending or is gone. Only the sending half towards the server is
      // closed, so a response still on its way can return through pumpDown().
      if (ec) {
        boost::system::error_code ignored;
        self->plain_.shutdown(Tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(self->plain_, asio::buffer(self->up_.data(), n),
                        [self](const boost::system::error_code& ec2, size_t) {
                          if (ec2) return self->closeAll();
                          self->pumpUp();
                        });
    });
  }

  void pumpDown() {
    auto self = shared_from_this();
    plain_.async_read_some(asio::buffer(down_), [self](const boost::system::error_code& ec, size_t n) {
      // The end of the server's side ends the whole session, including a read that pumpUp() may
      // still have pending.
      if (ec) return self->closeAll();
      asio::async_write(self->tls_, asio::buffer(self->down_.data(), n),
                        [self](const boost::system::error_code& ec2, size_t) {
                          if (ec2) return self->closeAll();
                          self->pumpDown();
                        });
    });
  }

  // Both directions can get here, so errors from sockets that are already closed are ignored.
  void closeAll() {
    boost::system::error_code ignored;
    tls_.lowest_layer().shutdown(Tcp::socket::shutdown_both, ignored);
    tls_.lowest_layer().close(ignored);
    plain_.close(ignored);
  }

  ssl::stream<Tcp::socket> tls_;
  Tcp::socket plain_;
  std::array<char, 16 * 1024> up_{};
  std::array<char, 16 * 1024> down_{};
};

}  // namespace

// A TLS listener in front of the plain recording server: each connection is
// decrypted and relayed to it over loopback, so all recording stays in one place.
struct RecordingServer::TlsFront {
  ssl::context ctx{ssl::context::tls_server};
  asio::io_context ioc;  // after ctx: sessions die with it, before the context
  Tcp::acceptor acceptor{ioc};
  Tcp::endpoint backend;
  std::thread thread;
  std::atomic<size_t> handshakes{0};

  // The thread starts last: a bad certificate file or an unusable address throws before there is a
  // thread to join.
  TlsFront(const TlsFiles& files, const std::string& address, uint16_t port, uint16_t backendPort) {
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx.use_certificate_chain_file(files.certFile);
    ctx.use_private_key_file(files.keyFile, ssl::context::pem);
    Tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    backend = Tcp::endpoint(asio::ip::make_address("127.0.0.1"), backendPort);
    // The accept must be pending before the thread starts, since run() returns at once when the
    // io_context has no work.
    acceptNext();
    thread = std::thread([this] { ioc.run(); });
  }

  ~TlsFront() { stop(); }

  uint16_t port() const { return acceptor.local_endpoint().port(); }

  void acceptNext() {
    acceptor.async_accept([this](const boost::system::error_code& ec, Tcp::socket socket) {
      if (ec) return;
      std::make_shared<TlsSession>(std::move(socket), ctx)->start(backend, handshakes);
      acceptNext();
    });
  }

  // Joins before closing the acceptor, because an Asio socket must not be used by two threads at
  // once. The joinable() check lets both RecordingServer::stop() and the destructor call this.
  void stop() {
    if (!thread.joinable()) return;
    ioc.stop();
    thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

size_t RecordingServer::tlsHandshakes() const { return front_ ? front_->handshakes.load() : 0; }

// The first of several headers with the same name wins. An empty result can also mean a header
// sent without a value; hasHeader() tells the two apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return true;
  }
  return false;
}

TestCertificates makeTestCertificates(const std::string& dir) {
  const std::string caConf =
      "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
      "[dn]\nCN = tolva test CA\n"
      "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier = hash\n";
  const std::string serverConf = "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = 127.0.0.1\n";
  // The names a client checks are in subjectAltName, which is added at the signing step through
  // -extfile; the request made from server.cnf carries only a CN.
  const std::string serverExt =
      "subjectAltName = IP:127.0.0.1,DNS:localhost\nbasicConstraints = CA:FALSE\n"
      "keyUsage = critical,digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n"
      "authorityKeyIdentifier = keyid,issuer\n";
  if (!writeText(dir + "/ca.cnf", caConf) || !writeText(dir + "/server.cnf", serverConf) ||
      !writeText(dir + "/server.ext", serverExt)) {
    ADD_FAILURE() << "cannot write certificate configuration into " << dir;
    return {};
  }
  // Creates the self-signed authority, then the server's key and signing request, then the signed
  // certificate. The && chain stops at the first failure, and -nodes leaves the keys unencrypted
  // so that nothing asks for a passphrase.
  const std::string command =
      "(cd " + shellQuote(dir) +
      " && openssl req -x509 -config ca.cnf -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
      " && openssl req -new -config server.cnf -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr"
      " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 2"
      " -extfile server.ext)";
  // The redirection stands outside the subshell, so a relative `dir` is resolved before the cd,
  // just as it is when the log is read back below.
  int rc = std::system((command + " >" + shellQuote(dir + "/openssl.log") + " 2>&1").c_str());
  if (rc != 0) {
    std::ifstream log(dir + "/openssl.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "openssl failed (" << rc << "): " << text;
    return {};
  }
  return TestCertificates{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
}

RecordingServer::RecordingServer(uint16_t port, std::string address, std::optional<TlsFiles> tls)
    : address_(std::move(address)) {
  start(port, tls);
}

RecordingServer::RecordingServer(const TestCertificates& tls, uint16_t port) : address_("127.0.0.1") {
  start(port, TlsFiles{tls.certFile, tls.keyFile});
}

void RecordingServer::start(uint16_t port, const std::optional<TlsFiles>& tls) {
  // A test double records bodies of any size.
  server_.fallback([this](ServerRequest& req) { return serve(req); }, SIZE_MAX);
  tls_ = tls.has_value();
  // With TLS the plain server stays on loopback behind the TLS listener.
  const std::string plainAddress = tls_ ? std::string("127.0.0.1") : address_;
  // The requested port goes to the TLS listener and the plain server takes any free one. With port
  // 8443, the plain server may get 40001: port_ holds 40001 as the backend port until the front is
  // up, then becomes 8443.
  const uint16_t plainPort = tls_ ? 0 : port;
  if (auto s = server_.listen(plainAddress, plainPort); !s) {
    throw std::runtime_error("recording server: " + s.error().message());
  }
  port_ = server_.port();
  if (tls_) {
    try {
      front_ = std::make_unique<TlsFront>(*tls, address_, port, port_);
    } catch (const std::exception& e) {
      // The constructor is about to throw, so the destructor will not run and the listening server
      // has to be closed here.
      server_.close();
      throw std::runtime_error(std::string("recording server: TLS: ") + e.what());
    }
    port_ = front_->port();
  }
  thread_ = std::thread([this] { (void)server_.serve(); });
}

RecordingServer::~RecordingServer() { stop(); }

std::string RecordingServer::baseUrl() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  if (host == "0.0.0.0") host = "127.0.0.1";
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::string RecordingServer::url(const std::string& path) const { return baseUrl() + path; }

std::string RecordingServer::ruleKey(const std::string& method, const std::string& pathOrTarget) {
  return method + " " + pathOrTarget;
}

void RecordingServer::reply(const std::string& path, CannedReply r) { reply("", path, std::move(r)); }

// A second reply for the same method and path replaces the first. A handler under the same key
// takes precedence over it, whichever was added last.
void RecordingServer::reply(const std::string& method, const std::string& path, CannedReply r) {
  std::lock_guard lock(mu_);
  replies_[ruleKey(method, path)] = std::move(r);
}

void RecordingServer::handle(const std::string& path, RecordingHandler h) { handle("", path, std::move(h)); }

void RecordingServer::handle(const std::string& method, const std::string& path, RecordingHandler h) {
  std::lock_guard lock(mu_);
  handlers_[ruleKey(method, path)] = std::move(h);
}

void RecordingServer::fallback(CannedReply r) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(r);
}

// Returns a copy, so the caller can inspect it while connection threads go on recording.
std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> RecordingServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedRequest> RecordingServer::requestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path && r.method == method) out.push_back(r);
  }
  return out;
}

// Keeps the rules. A later waitFor() counts from zero again.
void RecordingServer::clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool RecordingServer::waitFor(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil(
      [&](const std::vector<RecordedRequest>& all) {
        size_t count = 0;
        for (const auto& r : all) {
          if (path.empty() || r.path == path) ++count;
        }
        return count >= n;
      },
      timeout);
}

// `done` runs with mu_ held, so it must look only at the vector it is given: calling requests() or
// another locking method from it would deadlock. Returns false if the condition still fails at the
// time-out.
bool RecordingServer::waitUntil(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(requests_); });
}

ServerResponse RecordingServer::serve(ServerRequest& req) {
  RecordedRequest rec;
  rec.method = req.method();
  rec.target = req.target();
  rec.path = req.path();
  rec.headers = req.headers();
  auto body = req.readBody();
  if (body) rec.body = std::move(*body);

  std::optional<RecordingHandler> handler;
  std::optional<CannedReply> canned;
  {
    std::lock_guard lock(mu_);
    // Stored even when reading the body failed, then with an empty body and a 400 as the answer.
    // It is a copy because the handler still needs rec.
    requests_.push_back(rec);
    // GET /p?x=1 tries "GET /p?x=1", " /p?x=1", "GET /p" and " /p" in turn. A handler or reply
    // found under an earlier key ends the search.
    for (const auto& key : {ruleKey(rec.method, rec.target), ruleKey("", rec.target), ruleKey(rec.method, rec.path),
                            ruleKey("", rec.path)}) {
      if (auto h = handlers_.find(key); h != handlers_.end()) {
        handler = h->second;
        break;
      }
      if (auto r = replies_.find(key); r != replies_.end()) {
        canned = r->second;
        break;
      }
    }
    if (!handler && !canned) canned = fallback_;
  }
  cv_.notify_all();
  if (!body) return ServerResponse::error(400, "failed to read body");
  // The handler was copied out and runs without the lock, so it may call back into this server and
  // does not hold up other connections.
  if (handler) return (*handler)(rec);

  if (canned->delay.count() > 0) {
    std::unique_lock lock(mu_);
    // The wait releases mu_, so other requests are recorded meanwhile. Their notifications wake it
    // too, but only stopped_ ends it before the delay is over.
    cv_.wait_for(lock, canned->delay, [this] { return stopped_; });
  }
  return ServerResponse{canned->status, canned->headers, canned->body};
}

void RecordingServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under mu_ so that a delayed reply cannot check the flag and then miss the notification.
    stopped_ = true;
  }
  cv_.notify_all();
  if (front_) front_->stop();
  server_.close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolva::testing
