#include "fakes/tolva_process.h"

#include "fakes/signed_post.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tolva::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Everything the child needs, prepared before fork (the child only makes
// async-signal-safe calls).
struct Launch {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;

  explicit Launch(const ChildOptions& opts) {
    argvStore.push_back(opts.program);
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    std::string pathVar;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool drop = opts.env.count(name) > 0;
      for (const std::string& u : opts.unsetEnv) drop = drop || u == name;
      // The tester's own tea configuration never leaks in: a test that sets
      // HOME sees only the files it wrote there.
      drop = drop || name == "XDG_CONFIG_HOME";
      if (!drop) envStore.push_back(entry);
      if (!drop && name == "PATH") pathVar = entry.substr(5);
    }
    for (const auto& [k, v] : opts.env) {
      envStore.push_back(k + "=" + v);
      if (k == "PATH") pathVar = v;
    }
    // Never the tester's own configuration: without a HOME or
    // XDG_CONFIG_HOME of the test's, the child's is this process's own.
    std::string configHome;
    if (auto it = opts.env.find("XDG_CONFIG_HOME"); it != opts.env.end()) {
      configHome = it->second;
    } else if (auto home = opts.env.find("HOME"); home != opts.env.end()) {
      configHome = home->second + "/.config";
    } else {
      configHome = testConfigHome();
      envStore.push_back("XDG_CONFIG_HOME=" + configHome);
    }
    if (opts.plantTestSecret && !configHome.empty() && configHome.front() == '/') plantTestSecret(configHome);
    for (std::string& s : argvStore) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    path = resolve(opts.program, pathVar);
  }

  static std::string resolve(const std::string& program, const std::string& pathVar) {
    if (program.find('/') != std::string::npos) return program;
    std::stringstream dirs(pathVar);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return program;
  }

  // In the child, after fork: never returns.
  [[noreturn]] void exec(const std::optional<std::string>& cwd, int in, int out, int err) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (cwd && ::chdir(cwd->c_str()) != 0) _exit(126);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    ::execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
};

void cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Ignores SIGPIPE in this test process once: writing input to a child that
// exited early must be an EPIPE, not the end of the test run.
void ignoreSigpipe() {
  static bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::string ChildResult::lastErrLine() const {
  std::string_view s = err;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  size_t nl = s.rfind('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
}

ChildResult runChild(const ChildOptions& opts, std::chrono::milliseconds timeout) {
  ignoreSigpipe();
  Launch launch(opts);
  int in[2], out[2], err[2];
  cloexecPipe(in);
  cloexecPipe(out);
  cloexecPipe(err);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) launch.exec(opts.cwd, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ChildResult result;
  int fds[3] = {in[1], out[0], err[0]};
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (opts.stdinText.empty()) {
    ::close(fds[0]);
    fds[0] = -1;
  }
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (killed) break;  // something else holds the pipes open: give up on them
      ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      deadline = now + std::chrono::seconds(2);
      continue;
    }
    pollfd p[3];
    for (int i = 0; i < 3; ++i) p[i] = pollfd{fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    int rc = ::poll(p, 3, ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0] >= 0 && p[0].revents != 0) {
      ssize_t w = (p[0].revents & POLLOUT)
                      ? ::write(fds[0], opts.stdinText.data() + written, opts.stdinText.size() - written)
                      : -1;
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == opts.stdinText.size()) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        (i == 1 ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  // The pipes are closed; the child may still be running if it closed them.
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return result;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      result.timedOut = true;
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exitCode = result.timedOut ? -1 : exitCodeOf(status);
  return result;
}

BackgroundChild::BackgroundChild(const ChildOptions& opts) {
  ignoreSigpipe();
  Launch launch(opts);
  dir_ = makeTempDir("tolva-child");
  writeFile(dir_ + "/in", opts.stdinText);
  int in = ::open((dir_ + "/in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open child files in " + dir_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) launch.exec(opts.cwd, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

BackgroundChild::~BackgroundChild() {
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string BackgroundChild::out() const { return readFile(dir_ + "/out"); }
std::string BackgroundChild::err() const { return readFile(dir_ + "/err"); }

namespace {

// Has the child ended? Looks without reaping it.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

bool waitForText(const std::string& file, const std::string& text, pid_t pid, bool reaped,
                 std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    bool ended = reaped || hasEnded(pid);
    if (readFile(file).find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

bool BackgroundChild::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(dir_ + "/err", text, pid_, exitCode_.has_value(), timeout);
}

bool BackgroundChild::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(dir_ + "/out", text, pid_, exitCode_.has_value(), timeout);
}

void BackgroundChild::signal(int sig) {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, sig);
}

bool BackgroundChild::running() {
  if (exitCode_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitCode_ = exitCodeOf(status);
    return false;
  }
  return r == 0;
}

int BackgroundChild::wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exitCode_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode_.value_or(-1);
}

std::string makeTempDir(const std::string& prefix) {
  std::string templ = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

namespace {

// A socket bound to loopback `port` (0: one the system picks) without
// SO_REUSEADDR, and the port it got; -1 as the socket when the bind fails.
std::pair<int, uint16_t> bindLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // children started by the test do not hold it
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {-1, port};
  }
  return {fd, ntohs(addr.sin_port)};
}

// A socket bound to a loopback port the system picks, and that port.
std::pair<int, uint16_t> bindLoopbackPort() {
  auto bound = bindLoopback(0);
  if (bound.first < 0) throw std::runtime_error("bind failed");
  return bound;
}

// The first of the ports the system picks by itself, for a bind to port 0
// and for the local end of an outgoing connection.
int firstSystemPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (in >> low >> high && low > 1024 && low <= high) return low;
  return 49152;  // elsewhere (macOS), the registry's dynamic range
}

}  // namespace

uint16_t freePort() {
  // A port the test hands to a child is free only until the child binds it.
  // Taken from below the system's own range, it cannot meanwhile become the
  // port of a fake listening on port 0 or the local end of a connection made
  // by a test running beside this one; only another freePort() can pick it,
  // at random among thousands.
  constexpr int kLowest = 20000;
  const int below = std::min(firstSystemPort(), 32768);
  if (below - kLowest >= 1000) {
    thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> any(kLowest, below - 1);
    for (int tries = 0; tries < 200; ++tries) {
      auto [fd, port] = bindLoopback(static_cast<uint16_t>(any(pick)));
      if (fd < 0) continue;
      ::close(fd);
      return port;
    }
  }
  auto [fd, port] = bindLoopbackPort();
  ::close(fd);
  return port;
}

uint16_t refusingPort() {
  // Without SO_REUSEADDR on this socket, nobody else can bind the port, and
  // with no listen() a connect is answered with a reset. The descriptor is
  // left open on purpose: the port is held until the process ends.
  return bindLoopbackPort().second;
}

}  // namespace tolva::testing
