// Ending the service on SIGTERM or SIGINT.
//
// While a ShutdownSignals lives, the first of these signals starts an orderly
// end: `on_signal` runs on a thread of its own (never inside the signal
// handler). The serve step uses it to end every batch loop first and then the
// listener, so the endless replies of batch calls complete and the server's
// wait for open replies ends; meanwhile the producers get their delivery
// time, and a reply still open when the stop's time is up does not hold the
// end (on_signal then ends the process itself). The handlers stay in place
// until the orderly end has finished: a second signal does not end the
// process under it but is kept (again()), so on_signal cuts its waits short
// and still names what it drops; further signals change nothing more.
//
// The first signal is kept (received()); after the orderly end the process
// ends by raising it again, so whoever sent it sees the same end as without
// handlers.
//
// An interrupt while partition reads run still ends those reads (the Kafka
// interrupt handler passes it on to this one).
#pragma once

#include <functional>

namespace tarvo::server {

class ShutdownSignals {
 public:
  // Installs the handlers of SIGTERM and SIGINT. One instance at a time.
  explicit ShutdownSignals(std::function<void(int signal)> on_signal);
  // Waits for on_signal when it runs, then restores the handlers found at construction.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // The signal that started the end, 0 while none did.
  static int received();
  // True once a second signal came after it.
  static bool again();
};

}  // namespace tarvo::server
