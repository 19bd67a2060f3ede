// libcurl behind the HttpClient interface. A request borrows an easy handle
// from a pool kept per peer and uses it alone, so one client may be used from
// many threads at once; the handle's one cached connection is what the next
// request to that peer reuses.
#include "support/http_client.h"
#include "support/text.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tolva {

namespace {

// Blanks around header fields and curl's messages (not the Unicode set).
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return true;
  }
  return false;
}

// A header name must be a non-empty token (no separators, blanks or controls).
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// How errors name the request: the method with its first letter as given and
// the rest in lower case ("POST" -> "Post"), then the quoted URL.
std::string operationName(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = lowerCase(op[i]);
  }
  return op;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string quoteUrl(const std::string& url) { return quoteText(redactedUrl(url)); }

// A skipped body at most this long, announced by Content-Length, is read past
// when it is already there, so the connection stays usable.
constexpr long long kPassableBody = 64 * 1024;

struct Exchange {
  HttpResponse response;
  std::size_t maxBody = kDefaultMaxReplyBytes;
  int skipBodyBelow = 0;
  bool headRequest = false;
  int lineStatus = 0;          // from the latest status line
  long long contentLength = -1;  // of the latest head, -1 when not given
  bool chunked = false;        // the latest head announced a chunked body
  bool headersDone = false;    // a final status line and its blank line arrived
  bool bodyTooLong = false;    // stopped at maxBody
  bool passing = false;        // reading past a skipped body (passLeft bytes to go)
  long long passLeft = 0;
};

// The value of a Content-Length field, -1 when it is not a plain number.
long long contentLengthOf(std::string_view value) {
  if (value.empty() || value.size() > 18) return -1;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->passing) {
    ex->passLeft -= static_cast<long long>(n);
    return n;
  }
  if (n > ex->maxBody - ex->response.body.size()) {
    ex->bodyTooLong = true;
    return 0;  // ends the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

// The status code of "HTTP/1.1 200 OK" or "HTTP/2 200", 0 when there is none.
int statusOfLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim 1xx reply came first): keep only the
    // headers of the final reply.
    ex->response.headers.clear();
    ex->lineStatus = statusOfLine(line);
    ex->contentLength = -1;
    ex->chunked = false;
    ex->headersDone = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim reply's does not count.
    if (ex->lineStatus >= 200 && !ex->headersDone) {
      ex->headersDone = true;
      if (ex->lineStatus < ex->skipBodyBelow) {
        if (ex->lineStatus == 204 || ex->lineStatus == 304) {
          // Bodiless by definition: one that announces a body anyway has its
          // framing wrong, and its connection is not used again.
          return ex->chunked || ex->contentLength > 0 ? 0 : n;
        }
        // Without a length or chunks, the body runs until the peer closes.
        const bool hasBody = ex->chunked || ex->contentLength != 0;
        if (ex->headRequest || !hasBody) return n;  // the transfer ends here by itself
        if (!ex->chunked && ex->contentLength > 0 && ex->contentLength <= kPassableBody) {
          // Read past it if it is already there (onProgress decides).
          ex->passing = true;
          ex->passLeft = ex->contentLength;
          return n;
        }
        return 0;  // ends the transfer before the body
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(trimHeaderSpace(line.substr(0, colon)));
  std::string value(trimHeaderSpace(line.substr(colon + 1)));
  if (equalsIgnoreCase(name, "Content-Length")) ex->contentLength = contentLengthOf(value);
  if (equalsIgnoreCase(name, "Transfer-Encoding")) ex->chunked = true;
  ex->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

// Called after each pass over what the socket had to give: a skipped body
// that has not fully arrived by then is not waited for (the connection closes).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->passing && ex->passLeft > 0 ? 1 : 0;
}

// Kept connections must not leak into programs started meanwhile.
int onSocket(void*, curl_socket_t fd, curlsocktype) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags != -1) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Loopback never goes through a proxy; the user's own no_proxy list still holds.
std::string noProxyList() {
#if LIBCURL_VERSION_NUM >= 0x075600
  std::string list = "localhost,127.0.0.0/8,::1";
#else
  std::string list = "localhost,127.0.0.1,::1";
#endif
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// "host:port" of a URL, the port filled in from the scheme when absent.
std::optional<std::string> hostAndPort(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// The text of a transport failure: the operation and URL, then what went
// wrong in the words the program uses everywhere (connection refused, time-outs).
std::string describeFailure(CURL* curl, const std::string& url, CURLcode rc, const char* errorBuffer) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  }
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
    if (auto hostPort = hostAndPort(url); osErrno != 0 && hostPort) {
      return "dial tcp " + *hostPort + ": connect: " + lowerCase(std::strerror(static_cast<int>(osErrno)));
    }
  }
  if (errorBuffer[0] != '\0') {
    return std::string(trimHeaderSpace(errorBuffer));
  }
  return curl_easy_strerror(rc);
}

// TLS failures: the handshake, the peer's certificate, or the trust store.
ErrorKind failureKind(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTls;
    default:
      return ErrorKind::kOther;
  }
}

// The part of a URL that picks its pool: scheme, userinfo, host and port as
// written. Two spellings of one peer only cost a connection.
std::string_view peerOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return url.substr(0, end);
}

}  // namespace

std::string redactedUrl(std::string_view url) {
  size_t start = url.find("://");
  const size_t authorityEnd = url.find_first_of("/?#", start == std::string_view::npos ? 0 : start + 3);
  if (start == std::string_view::npos || start > authorityEnd) {
    start = 0;  // no scheme: "bob:pw@host"
  } else {
    start += 3;
  }
  std::string_view authority = url.substr(start, authorityEnd == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : authorityEnd - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// Idle easy handles by peer, each with at most one cached connection, plus
// the TLS sessions and host names all handles share.
struct CurlHttpClient::Pool {
  struct Idle {
    std::string peer;
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  explicit Pool(ConnectionLimits l) : limits(l) {
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }

  ~Pool() {
    for (Idle& i : idle) curl_easy_cleanup(i.handle);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[data % CURL_LOCK_DATA_LAST].unlock();
  }

  // The peer's most recently used idle handle, or a new one (null when
  // libcurl cannot make one). Handles idle too long are closed first.
  CURL* take(std::string_view peer) {
    std::vector<CURL*> stale;
    CURL* found = nullptr;
    {
      std::lock_guard<std::mutex> hold(mu);
      const auto oldest = std::chrono::steady_clock::now() - limits.maxIdle;
      while (!idle.empty() && idle.front().since < oldest) {
        stale.push_back(idle.front().handle);
        idle.pop_front();
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->peer == peer) {
          found = it->handle;
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (CURL* h : stale) curl_easy_cleanup(h);
    return found != nullptr ? found : curl_easy_init();
  }

  // Back into the pool, or closed when the peer or the pool is full. Its
  // options are cleared (they point into the finished request); its
  // connection stays.
  void give(std::string_view peer, CURL* handle) {
    curl_easy_reset(handle);
    CURL* dropped = handle;
    {
      std::lock_guard<std::mutex> hold(mu);
      size_t samePeer = 0;
      for (const Idle& i : idle) samePeer += i.peer == peer ? 1 : 0;
      if (samePeer < limits.perPeer && limits.total > 0) {
        idle.push_back(Idle{std::string(peer), handle, std::chrono::steady_clock::now()});
        dropped = nullptr;
        if (idle.size() > limits.total) {
          dropped = idle.front().handle;
          idle.pop_front();
        }
      }
    }
    if (dropped != nullptr) curl_easy_cleanup(dropped);
  }

  ConnectionLimits limits;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex mu;
  std::deque<Idle> idle;  // oldest first
};

CurlHttpClient::CurlHttpClient(ConnectionLimits limits) : pool_(std::make_shared<Pool>(limits)) {}

// A request still running on another thread keeps the pool alive until it ends.
CurlHttpClient::~CurlHttpClient() = default;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

void initHttpClientGlobals() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  initHttpClientGlobals();
  const std::string method = request.method.empty() ? std::string("GET") : request.method;
  // What an error text starts with; made only when one is.
  auto failed = [&](const std::string& what, ErrorKind kind = ErrorKind::kOther) {
    return fail(Error(operationName(method) + " " + quoteUrl(request.url) + ": " + what, kind));
  };

  std::shared_ptr<Pool> pool = pool_;
  const std::string_view peer = peerOf(request.url);
  CURL* h = pool->take(peer);
  if (h == nullptr) return failed("cannot create a transfer handle");
  struct Return {
    Pool& pool;
    std::string_view peer;
    CURL* handle;
    ~Return() { pool.give(peer, handle); }
  } giveBack{*pool, peer, h};

  char errorBuffer[CURL_ERROR_SIZE];
  errorBuffer[0] = '\0';
  Exchange ex;
  ex.maxBody = request.maxReplyBytes;
  ex.skipBodyBelow = request.skipBodyBelow;
  ex.headRequest = method == "HEAD";

  if (pool->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, pool->share);
  // One connection per handle: the pool decides how many stay open.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(pool->limits.maxIdle.count()));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
  if (request.skipBodyBelow > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tolva");
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // A proxy's CONNECT reply is not the server's: keep it out of onHeader.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // libcurl does not read the OpenSSL trust store variables by itself.
  std::string caFile, caDir;
  if (const char* v = std::getenv("SSL_CERT_FILE"); v != nullptr && *v != '\0') {
    caFile = v;
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  }
  if (const char* v = std::getenv("SSL_CERT_DIR"); v != nullptr && *v != '\0') {
    caDir = v;
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
  }

  if (request.timeout) {
    long ms = static_cast<long>(request.timeout->count());
    if (ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }

  bool sendsBody = false;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    sendsBody = true;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The listed headers and nothing curl would add on its own initiative.
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderName(name)) {
      return failed("net/http: invalid header field name " + quoteText(name));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return failed("net/http: invalid header field value for " + quoteText(name));
    }
  }
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's spelling of a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(request.headers, "Accept")) append("Accept:");
  if (!hasHeader(request.headers, "Expect")) append("Expect:");
  if (sendsBody && !hasHeader(request.headers, "Content-Type")) append("Content-Type:");
  std::unique_ptr<curl_slist, SlistDeleter> headerList(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  if (ex.bodyTooLong) {
    return failed("reply body exceeds " + std::to_string(request.maxReplyBytes) + " bytes");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  ex.response.connectionsOpened = static_cast<int>(connects);
  if (rc != CURLE_OK) {
    // Before the whole head is in, a failure is the request's. After it, the
    // failure only ended the body: the reply is what arrived.
    if (!ex.headersDone) return failed(describeFailure(h, request.url, rc, errorBuffer), failureKind(rc));
    ex.response.cutShort = true;
  }
  ex.response.status = status != 0 ? static_cast<int>(status) : ex.lineStatus;
  return std::move(ex.response);
}

}  // namespace tolva
