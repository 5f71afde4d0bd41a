#include "kafka/kafkaconsumer/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <mutex>

namespace tarvo::kafka {
namespace {

std::atomic<int> g_active{0};
std::atomic<std::uint64_t> g_epoch{0};
std::mutex g_install;
bool g_installed = false;
struct sigaction g_previous {};

extern "C" void on_interrupt(int sig) {
  if (g_active.load() > 0) {
    g_epoch.fetch_add(1);
    // A handler that was there before (the service's orderly end) still
    // learns of the interrupt; the default action stays with the reads.
    const auto previous = g_previous.sa_handler;
    if ((g_previous.sa_flags & SA_SIGINFO) == 0 && previous != SIG_DFL && previous != SIG_IGN &&
        previous != on_interrupt)
      previous(sig);
    return;
  }
  // No read in progress: behave as if this handler had never been there.
  sigaction(SIGINT, &g_previous, nullptr);
  raise(sig);
}

void install_once() {
  std::lock_guard lock(g_install);
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  if (g_installed && current.sa_handler == on_interrupt) return;
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_previous);
  g_installed = true;
}

}  // namespace

InterruptScope::InterruptScope() {
  g_active.fetch_add(1);
  epoch_ = g_epoch.load();
  install_once();
}

InterruptScope::~InterruptScope() {
  g_active.fetch_sub(1);
}

bool InterruptScope::fired() const {
  return g_epoch.load() != epoch_;
}

int active_interrupt_scopes() {
  return g_active.load();
}

}  // namespace tarvo::kafka
