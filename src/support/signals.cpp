/*
 * Turns SIGINT and SIGTERM into bytes on a pipe that a waiting thread reads. The constructor
 * publishes the write end before it installs the handlers, the handler writes the signal number
 * there, and wait() blocks on the read end until that byte or the 0 from cancel() comes.
 */
#include "support/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace tolva {
namespace {

// The write end of the current queue's pipe, for the handler.
std::atomic<int> gWriteFd{-1};

extern "C" void onSignal(int sig) {
  // write() may change errno, and the handler can interrupt code that is about to read it.
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    // Non-blocking: once the pipe is full further signals are simply dropped.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void setFlags(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

SignalQueue::SignalQueue() {
  if (::pipe(fds_) == 0) {
    setFlags(fds_[0]);
    setFlags(fds_[1]);
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
    gWriteFd.store(fds_[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

SignalQueue::~SignalQueue() {
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  // Cleared before the descriptors are closed, so that a handler loading it from here on skips the
  // write.
  gWriteFd.store(-1);
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int SignalQueue::wait() {
  if (fds_[0] < 0) return 0;
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(fds_[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void SignalQueue::cancel() {
  if (fds_[1] < 0) return;
  unsigned char b = 0;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
}

}  // namespace tolva
