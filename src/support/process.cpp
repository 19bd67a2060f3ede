#include "support/process.h"
#include "support/system_error.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tolva {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The program a bare name runs: the first executable file named `name` in a
// PATH directory. A hit through a relative PATH entry (or an empty one, which
// means the working directory) is refused, so that the working directory
// never decides which program runs.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  for (;;) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) {
      if (candidate[0] != '/') {
        return fail("exec: \"" + name + "\": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void setNonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A pipe whose two ends are closed on exec (the child gets its end through dup2).
struct Pipe {
  int read = -1;
  int write = -1;
  Status open() {
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
    read = fds[0];
    write = fds[1];
    setCloexec(read);
    setCloexec(write);
    return ok();
  }
  void close() {
    closeFd(read);
    closeFd(write);
  }
};

// Blocks SIGPIPE in the calling thread while input is written to the child, so
// a child that exits without reading its input gives EPIPE instead of ending
// this process; a SIGPIPE raised meanwhile is taken off before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    sigpending(&before_);
    wasPending_ = sigismember(&before_, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_ && sawEpipe_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        int sig = 0;
        sigwait(&pipeSet_, &sig);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void sawEpipe() { sawEpipe_ = true; }

 private:
  sigset_t pipeSet_, old_, before_;
  bool wasPending_ = false;
  bool sawEpipe_ = false;
};

// Feeds `input` to `inFd` and drains `outFd` / `errFd` until all are closed.
// Each fd is -1 when unused; every fd passed in is closed on return.
void pump(int inFd, const std::string& input, int outFd, std::string& out, int errFd,
          std::string& err) {
  SigpipeGuard guard;
  size_t written = 0;
  if (inFd >= 0) setNonblocking(inFd);
  if (inFd >= 0 && input.empty()) closeFd(inFd);
  char buf[65536];
  while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (inFd >= 0) {
      inIdx = n;
      fds[n++] = pollfd{inFd, POLLOUT, 0};
    }
    if (outFd >= 0) {
      outIdx = n;
      fds[n++] = pollfd{outFd, POLLIN, 0};
    }
    if (errFd >= 0) {
      errIdx = n;
      fds[n++] = pollfd{errFd, POLLIN, 0};
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (fds[inIdx].revents & POLLOUT) {
        size_t chunk = std::min<size_t>(input.size() - written, 65536);
        ssize_t w = ::write(inFd, input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) closeFd(inFd);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          // The child stopped reading (EPIPE): the rest of the input is dropped.
          if (errno == EPIPE) guard.sawEpipe();
          closeFd(inFd);
        }
      } else {
        closeFd(inFd);  // POLLERR / POLLHUP: the read end is gone
      }
    }
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, out);
    drain(errIdx, errFd, err);
  }
  closeFd(inFd);
  closeFd(outFd);
  closeFd(errFd);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

}  // namespace

Result<ProcessResult> PosixProcessRunner::run(const ProcessSpec& command) {
  if (command.argv.empty()) return fail("exec: no command");
  Result<std::string> path = lookPath(command.argv[0]);
  if (!path) return fail(path.error());
  if (command.workingDirectory) {
    struct stat st {};
    if (::stat(command.workingDirectory->c_str(), &st) != 0) {
      return fail("chdir " + *command.workingDirectory + ": " + errnoText(errno));
    }
  }

  Pipe in, out, err;
  auto closeAll = [&] {
    in.close();
    out.close();
    err.close();
  };
  bool feedInput = !command.input.empty();
  for (auto [wanted, p] : {std::pair{feedInput, &in}, std::pair{command.captureStdout, &out},
                           std::pair{command.captureStderr, &err}}) {
    if (!wanted) continue;
    if (Status st = p->open(); !st) {
      closeAll();
      return fail(st.error());
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.workingDirectory) {
    posix_spawn_file_actions_addchdir_np(&actions, command.workingDirectory->c_str());
  }
  if (feedInput) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (command.captureStdout) posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (command.captureStderr) posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  // The child starts with no blocked signals and the default action for the
  // signals this process may ignore or handle.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return fail("fork/exec " + *path + ": " + errnoText(rc));
  }

  // Our copies of the child's ends go, so end of file arrives when it exits.
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);

  ProcessResult result;
  pump(in.write, command.input, out.read, result.out, err.read, result.err);
  in.write = out.read = err.read = -1;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("wait: " + errnoText(errno));
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    result.termSignal = WTERMSIG(status);
#ifdef WCOREDUMP
    result.coreDumped = WCOREDUMP(status);
#endif
  }
  return result;
}

std::string exitErrorText(const ProcessResult& r) {
  std::string text;
  if (r.termSignal != 0) {
    const char* name = signalName(r.termSignal);
    text = std::string("signal: ") + (name ? name : "signal " + std::to_string(r.termSignal));
  } else {
    text = "exit status " + std::to_string(r.exitCode);
  }
  if (r.coreDumped) text += " (core dumped)";
  return text;
}

}  // namespace tolva
