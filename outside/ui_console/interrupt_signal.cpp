/*
 * Turns SIGINT into a callback on an ordinary thread: the handler only writes a byte to a pipe,
 * and the thread reads it and calls onInterrupt_.
 */
#include "ui_console/interrupt_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace tvx::ui {

namespace {

std::atomic<int> signalPipe{-1};

void onSignal(int) {
  // write() may change errno, which the interrupted code could be about to read.
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "i", 1);
  }
  errno = saved;
}

}  // namespace

InterruptSignal::InterruptSignal(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)) {
  // Without a pipe no handler or thread is set up, and pipe_[1] stays -1, which tells the
  // destructor to do nothing.
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  signalPipe.store(pipe_[1]);
  thread_ = std::thread([this] {
    for (;;) {
      char byte;
      ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == 'q') return;
      onInterrupt_();
    }
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
}

InterruptSignal::~InterruptSignal() {
  if (pipe_[1] < 0) return;
  ::signal(SIGINT, SIG_DFL);
  signalPipe.store(-1);
  // The pipe keeps order, so interrupts written before this byte still run their callback before
  // the join returns.
  [[maybe_unused]] ssize_t n = ::write(pipe_[1], "q", 1);
  thread_.join();
  // The pipe stays open: a signal that raced with this destructor still writes somewhere safe.
}

}  // namespace tvx::ui
