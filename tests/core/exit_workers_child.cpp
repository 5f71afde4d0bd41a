// A program that ends the way the service and the test programs do: its
// queue's workers have used the TLS library (as mail and TLS sends do) and
// are idle when main returns, so the queue's static destructor wakes them and
// they end while the process exits. Exit status 0 when nothing went wrong.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <latch>

#include "core/background_queue.hpp"
#include "core/process_exit.hpp"

namespace {
constexpr int kWorkers = 16;

tarvo::core::BackgroundQueue& queue() {
  static tarvo::core::BackgroundQueue q(kWorkers, kWorkers, "test-exit");
  return q;
}
}  // namespace

int main() {
  tarvo::core::keep_tls_library_through_exit();
  // The start-up's own use of the library comes before the first queue.
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return 2;
  // Every task waits for the others, so each runs on a worker of its own.
  std::latch all_running(kWorkers);
  for (int i = 0; i < kWorkers; ++i)
    queue().post([&all_running] {
      unsigned char b[16];
      (void)RAND_bytes(b, sizeof b);
      ERR_clear_error();
      all_running.arrive_and_wait();
    });
  queue().wait_idle();
  return 0;
}
