#include "server/shutdown.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace tarvo::server {
namespace {

// The handler only counts and, for the first signal, writes its number to a
// pipe; everything else happens on the watcher thread, where any call is
// allowed. The handler stays in place for the whole stop: a second signal
// is only counted (again()), so the orderly end can name every message it
// drops before the process goes, instead of the process ending under it.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_received{0};
std::atomic<int> g_count{0};
struct sigaction g_old_term {};
struct sigaction g_old_int {};

extern "C" void on_shutdown_signal(int sig) {
  const int saved = errno;
  if (g_count.fetch_add(1) == 0) {
    const int fd = g_write_fd.load();
    if (fd >= 0) {
      const unsigned char b = static_cast<unsigned char>(sig);
      (void)!::write(fd, &b, 1);
    }
  }
  errno = saved;
}

int g_read_fd = -1;
std::jthread g_watcher;

// Puts back what was there before, unless someone has since replaced ours
// (the Kafka interrupt handler, which passes interrupts on to whatever it
// found).
void restore(int sig, const struct sigaction& old) {
  struct sigaction current {};
  sigaction(sig, nullptr, &current);
  if (current.sa_handler == on_shutdown_signal) sigaction(sig, &old, nullptr);
}

}  // namespace

ShutdownSignals::ShutdownSignals(std::function<void(int)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no orderly end; signals keep their default action
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_read_fd = fds[0];
  g_write_fd = fds[1];
  g_received = 0;
  g_count = 0;
  const int read_fd = fds[0];
  g_watcher = std::jthread([read_fd, on_signal = std::move(on_signal)] {
    for (;;) {
      unsigned char b = 0;
      const ssize_t n = ::read(read_fd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || b == 0) return;  // closed, or the destructor's wake-up
      g_received = b;
      if (on_signal) on_signal(b);
      return;
    }
  });
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, &g_old_term);
  sigaction(SIGINT, &sa, &g_old_int);
}

ShutdownSignals::~ShutdownSignals() {
  if (g_write_fd.load() < 0) return;
  // The orderly end, when one runs, finishes first, with the handlers still
  // in place: a second signal meanwhile cuts its wait short instead of
  // ending the process under it.
  const unsigned char wake = 0;
  (void)!::write(g_write_fd.load(), &wake, 1);
  if (g_watcher.joinable()) g_watcher.join();
  restore(SIGTERM, g_old_term);
  restore(SIGINT, g_old_int);
  ::close(g_write_fd.exchange(-1));
  ::close(g_read_fd);
  g_read_fd = -1;
}

int ShutdownSignals::received() {
  return g_received.load();
}

bool ShutdownSignals::again() {
  return g_count.load() > 1;
}

}  // namespace tarvo::server
