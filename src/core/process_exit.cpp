#include "core/process_exit.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

namespace tarvo::core {

void keep_tls_library_through_exit() {
  // The first initialisation decides whether an exit handler is registered;
  // later ones (curl, the TLS server, the Kafka client) only add what they
  // need.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace {
void keep_before_libraries_start(int, char**, char** envp) {
  // The C library sets up the environment only after this has run, and the
  // call below makes the process's first allocation: that is when jemalloc
  // reads its settings, the operator's MALLOC_CONF among them, which it would
  // find missing. The environment is the one the C library sets next.
  if (environ == nullptr) environ = envp;
  keep_tls_library_through_exit();
}
}  // namespace

// The HTTP library starts the TLS library while it loads, before any
// initialiser of the program and before main; only a program's
// pre-initialisers run earlier. Any program that links this file (the service
// calls the function above from main, test programs from their loading) gets
// the call here first.
[[gnu::used, gnu::section(".preinit_array")]] static void (*preinit_keep_tls)(int, char**, char**) =
    keep_before_libraries_start;

}  // namespace tarvo::core
