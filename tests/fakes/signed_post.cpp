/*
 * Plants a fixed secret where the children look for it and signs requests with it, or with a key
 * derived from it. The signForDispatcher overloads choose the key by path and pass through sign to
 * signatureHeaders, which picks the timestamp and computes the signature. The signature covers
 * method, path, body and time, so a request must be complete before it is signed.
 */
#include "fakes/signed_post.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>

#include "clients/workstation_secret.h"
#include "fakes/tolva_process.h"
#include "support/lan_address.h"
#include "support/request_signature.h"

namespace tolva::testing {

void plantTestSecret(const std::string& configHome) {
  std::error_code ec;
  std::filesystem::create_directories(configHome, ec);
  const std::string dir = configHome + "/tolva";
  ::mkdir(dir.c_str(), 0700);
  const std::string file = dir + "/secret";
  // O_EXCL leaves an existing secret untouched, such as one the test wrote itself, and lets one of
  // several concurrent callers create the file.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // there already (or no place for it)
  std::string text(kTestSecret);
  text += '\n';
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

const std::string& testConfigHome() {
  static const RemoveOnExit dir{[] {
    std::string path = makeTempDir("tolva-test-config");
    plantTestSecret(path);
    return path;
  }()};
  return dir.path;
}

std::string testRelayKey(const std::string& url) { return registrationKey(kTestSecret, url); }

HeaderList signatureHeaders(std::string_view key, const std::string& method, const std::string& url,
                            const std::string& body, std::optional<int64_t> at) {
  // Tests send the same request again and again; each signing of the same
  // request goes with a second of its own (now, else the latest earlier one
  // not yet used), so that no two carry the same signature.
  int64_t when = 0;
  // A given time is used as it is and not recorded, so a test can repeat a signature on purpose.
  if (at) {
    when = *at;
  } else {
    static std::mutex mu;
    static std::map<std::string, std::set<int64_t>> used;
    // Held until the chosen second is inserted; otherwise two threads could pick the same one.
    std::lock_guard lock(mu);
    std::set<int64_t>& seconds = used[std::string(key) + '\n' + method + '\n' + url + '\n' + body];
    // Three equal requests signed during second 1000 get 1000, 999 and 998; a fourth during 1001
    // gets 1001.
    when = unixSeconds(std::chrono::system_clock::now());
    while (seconds.count(when) > 0) --when;
    seconds.insert(when);
  }
  SignatureHeaders h = signRequest(key, method, urlPathForSigning(url), body, when);
  return {{std::string(kTimestampHeader), h.timestamp}, {std::string(kSignatureHeader), h.signature}};
}

void sign(HttpRequest& request, std::string_view key, std::optional<int64_t> at) {
  // Appends without replacing: signing a request twice leaves both pairs of headers on it.
  for (auto& header : signatureHeaders(key, request.method, request.url, request.body, at)) {
    request.headers.push_back(std::move(header));
  }
}

void signForDispatcher(HttpRequest& request, const std::string& wakeupUrl) {
  if (request.method != "POST") return;
  if (urlPathForSigning(request.url) == "/wakeup") {
    sign(request, testRelayKey(wakeupUrl));
  } else {
    sign(request);
  }
}

std::string dispatcherWakeupUrl(uint16_t port) {
  Result<std::string> ip = lanIp();
  // The relay key is derived from this URL, so it has to match the registered one exactly, host
  // included.
  return "http://" + (ip ? *ip : std::string("127.0.0.1")) + ":" + std::to_string(port) + "/wakeup";
}

void signForDispatcher(HttpRequest& request, uint16_t port) { signForDispatcher(request, dispatcherWakeupUrl(port)); }

HeaderList dispatcherSignature(uint16_t port, const std::string& method, const std::string& path,
                               const std::string& body) {
  // This request is never sent; it only collects the headers, and the list stays empty for a
  // method other than POST.
  HttpRequest request{.method = method, .url = path, .body = body};
  signForDispatcher(request, port);
  return request.headers;
}

}  // namespace tolva::testing
