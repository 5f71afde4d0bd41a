// Linked into every test program: as the service does first thing in main,
// the TLS library's state is kept until the program has ended, because a
// test's queue and pool workers may still be ending while it exits.
#include "core/process_exit.hpp"

namespace {
[[maybe_unused]] const bool kKeptThroughExit = [] {
  tarvo::core::keep_tls_library_through_exit();
  return true;
}();
}  // namespace
