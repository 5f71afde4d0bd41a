// A shared library that refuses the Kafka client's threads, as a thread
// limit would: loaded before the C library (LD_PRELOAD into a started
// binary, or linked into a test program), its thrd_create and pthread_create
// (the client makes its threads with the first where the C library has it,
// else with the second) refuse some of the threads whose start routine lies
// in librdkafka, as the C library does when the system refuses a thread, and
// hand every other thread on to the C library. Which ones, from
// TARVO_REFUSE_KAFKA_THREADS at load or from tarvo_refuse_kafka_threads():
//   ""            none;
//   "nth:N"       the N-th Kafka thread made from now on (1 is the next), once;
//   "random:P:S"  each with probability P percent, seeded with S.
// tarvo_kafka_threads_refused() tells how many were refused so far.
#include <dlfcn.h>
#include <pthread.h>
#include <threads.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using ThrdCreateFn = int (*)(thrd_t*, thrd_start_t, void*);

struct Mode {
  std::mutex mu;
  enum { kNone, kNth, kRandom } kind = kNone;
  long nth = 0;  // Kafka threads still to pass before the refused one
  int percent = 0;
  std::mt19937 random;
};

Mode& mode() {
  static Mode m;
  return m;
}

std::atomic<long> g_refused{0};

void set_mode(const char* text) {
  Mode& m = mode();
  std::lock_guard lock(m.mu);
  m.kind = Mode::kNone;
  if (text == nullptr) return;
  const std::string t = text;
  if (t.rfind("nth:", 0) == 0) {
    m.kind = Mode::kNth;
    m.nth = std::strtol(t.c_str() + 4, nullptr, 10);
  } else if (t.rfind("random:", 0) == 0) {
    char* end = nullptr;
    m.kind = Mode::kRandom;
    m.percent = static_cast<int>(std::strtol(t.c_str() + 7, &end, 10));
    const unsigned seed = end != nullptr && *end == ':'
                              ? static_cast<unsigned>(std::strtoul(end + 1, nullptr, 10))
                              : 1u;
    m.random.seed(seed);
  }
}

// True when the thread to be made runs code of the Kafka client.
bool kafka_thread(void* start) {
  Dl_info info{};
  if (dladdr(start, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "librdkafka") != nullptr;
}

bool refuse_now() {
  Mode& m = mode();
  std::lock_guard lock(m.mu);
  switch (m.kind) {
    case Mode::kNone:
      return false;
    case Mode::kNth:
      if (--m.nth > 0) return false;
      m.kind = Mode::kNone;
      return true;
    case Mode::kRandom:
      return static_cast<int>(m.random() % 100) < m.percent;
  }
  return false;
}

struct Loaded {
  Loaded() { set_mode(std::getenv("TARVO_REFUSE_KAFKA_THREADS")); }
} g_loaded;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void tarvo_refuse_kafka_threads(const char* how) {
  set_mode(how);
}

__attribute__((visibility("default"))) long tarvo_kafka_threads_refused() {
  return g_refused.load();
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (kafka_thread(reinterpret_cast<void*>(start)) && refuse_now()) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

__attribute__((visibility("default"))) int thrd_create(thrd_t* thread, thrd_start_t start,
                                                       void* arg) {
  static const auto real = reinterpret_cast<ThrdCreateFn>(dlsym(RTLD_NEXT, "thrd_create"));
  if (kafka_thread(reinterpret_cast<void*>(start)) && refuse_now()) {
    g_refused.fetch_add(1);
    // The C library's answer when the system refuses a thread; its failed
    // clone leaves errno at EAGAIN as well.
    errno = EAGAIN;
    return thrd_error;
  }
  return real(thread, start, arg);
}
}
