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
//   "random:P:S"  each with probability P percent, seeded with S;
//   "file:PATH"   none until the file PATH appears: the next Kafka thread
//                 made then reads a mode of the above from it (and removes
//                 it), and that thread is the first the mode counts. A test
//                 sets the refusal of a started binary at the moment it
//                 chooses (after start-up's own clients), as often as it
//                 writes the file again.
// tarvo_kafka_threads_refused() tells how many were refused so far, and
// tarvo_kafka_threads_made() how many were handed on to the C library.
#include <dlfcn.h>
#include <pthread.h>
#include <threads.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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
  std::string watched;  // "file:" mode: the file a mode will come from
  long nth = 0;         // Kafka threads still to pass before the refused one
  int percent = 0;
  std::mt19937 random;
};

Mode& mode() {
  static Mode m;
  return m;
}

std::atomic<long> g_refused{0};
std::atomic<long> g_made{0};

void set_mode_locked(Mode& m, const char* text) {
  m.kind = Mode::kNone;
  m.watched.clear();
  if (text == nullptr) return;
  const std::string t = text;
  if (t.rfind("file:", 0) == 0) {
    m.watched = t.substr(5);
  } else if (t.rfind("nth:", 0) == 0) {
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

void set_mode(const char* text) {
  Mode& m = mode();
  std::lock_guard lock(m.mu);
  set_mode_locked(m, text);
}

// The "file:" mode: the file's mode once it is there.
void read_watched_locked(Mode& m) {
  if (m.watched.empty()) return;
  std::FILE* f = std::fopen(m.watched.c_str(), "r");
  if (f == nullptr) return;
  char text[128] = "";
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  text[std::strcspn(text, "\r\n")] = '\0';
  const std::string watched = m.watched;
  std::remove(watched.c_str());
  set_mode_locked(m, text);
  m.watched = watched;  // a later file sets the next mode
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
  read_watched_locked(m);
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

__attribute__((visibility("default"))) long tarvo_kafka_threads_made() {
  return g_made.load();
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  const bool kafka = kafka_thread(reinterpret_cast<void*>(start));
  if (kafka && refuse_now()) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  const int made = real(thread, attr, start, arg);
  if (kafka && made == 0) g_made.fetch_add(1);
  return made;
}

__attribute__((visibility("default"))) int thrd_create(thrd_t* thread, thrd_start_t start,
                                                       void* arg) {
  static const auto real = reinterpret_cast<ThrdCreateFn>(dlsym(RTLD_NEXT, "thrd_create"));
  const bool kafka = kafka_thread(reinterpret_cast<void*>(start));
  if (kafka && refuse_now()) {
    g_refused.fetch_add(1);
    // The C library's answer when the system refuses a thread; its failed
    // clone leaves errno at EAGAIN as well.
    errno = EAGAIN;
    return thrd_error;
  }
  const int made = real(thread, start, arg);
  if (kafka && made == thrd_success) g_made.fetch_add(1);
  return made;
}
}
