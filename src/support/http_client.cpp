// libcurl behind the HttpClient interface. Every request gets an easy handle of
// its own, so one client may be used from many threads at once.
#include "support/http_client.h"
#include "support/text.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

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

std::string quoteURL(const std::string& url) {
  std::string out = "\"";
  for (char c : url) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct Exchange {
  HttpResponse response;
  std::size_t maxBody = kDefaultMaxReplyBytes;
  int skipBodyBelow = 0;
  int lineStatus = 0;          // from the latest status line
  bool headersDone = false;    // a final status line and its blank line arrived
  bool bodyTooLong = false;    // stopped at maxBody
  bool bodySkipped = false;    // stopped after the headers (skipBodyBelow)
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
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
    ex->headersDone = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a head; an interim reply's does not count.
    if (ex->lineStatus >= 200 && !ex->headersDone) {
      ex->headersDone = true;
      if (ex->lineStatus < ex->skipBodyBelow) {
        ex->bodySkipped = true;
        return 0;  // ends the transfer before the body
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  ex->response.headers.emplace_back(std::string(trimHeaderSpace(line.substr(0, colon))),
                                    std::string(trimHeaderSpace(line.substr(colon + 1))));
  return n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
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

// Transport failures worded the way callers of a Go client would see them.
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

}  // namespace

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
  const std::string prefix = operationName(method) + " " + quoteURL(request.url) + ": ";

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(prefix + "cannot create a transfer handle");
  CURL* h = curl.get();

  char errorBuffer[CURL_ERROR_SIZE];
  errorBuffer[0] = '\0';
  Exchange ex;
  ex.maxBody = request.maxReplyBytes;
  ex.skipBodyBelow = request.skipBodyBelow;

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
      return fail(prefix + "net/http: invalid header field name " + quoteURL(name));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return fail(prefix + "net/http: invalid header field value for " + quoteURL(name));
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
    return fail(prefix + "reply body exceeds " + std::to_string(request.maxReplyBytes) + " bytes");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // Before the whole head is in, a failure is the request's. After it, the
    // failure only ended the body: the reply is what arrived.
    if (!ex.headersDone) return fail(prefix + describeFailure(h, request.url, rc, errorBuffer));
    ex.response.cutShort = true;
  }
  ex.response.status = status != 0 ? static_cast<int>(status) : ex.lineStatus;
  return std::move(ex.response);
}

}  // namespace tolva
