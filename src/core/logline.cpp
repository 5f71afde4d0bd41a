#include "core/logline.hpp"

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/background_queue.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"

namespace tarvo::core {
namespace {

// TARVODEBUG as a small code so the gate test is one atomic load.
enum DebugCode : int { kEmpty = 0, kZero = 1, kOne = 2, kTwo = 3, kOther = 4 };
std::atomic<int> g_debug{kEmpty};
std::mutex g_debug_text_mu;
std::string g_debug_text;

// Exclusive: one line at a time to the sink, in the debug file and for lines
// longer than PIPE_BUF; shared: short lines to standard output (write_line()).
std::shared_mutex g_out_mu;
LogSink g_sink;  // guarded by g_out_mu; empty: standard output

std::mutex g_clock_mu;
std::function<std::chrono::system_clock::time_point()> g_clock;  // guarded by g_clock_mu
std::atomic<bool> g_clock_set{false};  // lets lines skip the lock when no test clock is set

std::mutex g_seam_mu;
LogShipper g_shipper;
LogMailer g_mailer;
std::atomic<bool> g_warned_no_shipper{false};
std::atomic<bool> g_warned_no_mailer{false};

std::mutex g_global_mu;
std::string g_globalerror;

// Shipped lines and log mails wait in bounded queues, each drained by a few
// workers, so a stalled broker or mail server holds a fixed number of
// threads. When a queue is full the record is dropped and counted; one WARN
// line a minute names how many were dropped.
constexpr std::size_t kShipQueue = 10000;
constexpr int kShipWorkers = 4;
constexpr std::size_t kMailQueue = 1000;
constexpr int kMailWorkers = 2;

BackgroundQueue& ship_queue() {
  static BackgroundQueue q(kShipQueue, kShipWorkers, "tarvo-logship");
  return q;
}
BackgroundQueue& mail_queue() {
  static BackgroundQueue q(kMailQueue, kMailWorkers, "tarvo-logmail");
  return q;
}

struct DropCount {
  const char* what;  // the WARN line's text after the count
  std::atomic<std::int64_t> dropped{0};
  std::atomic<std::int64_t> last_warn_ns{0};
  std::mutex warn_mu;
};
DropCount g_ship_drops{"Writetarvocloudlogs log lines dropped: the log stream queue is full"};
DropCount g_mail_drops{"sendlogemail log mails dropped: the log mail queue is full"};

void emit(std::string_view text);
void emit_line(std::string& line);
std::chrono::system_clock::time_point now();

// Warns with the count dropped so far when a minute has passed since the
// last warning of this kind.
void warn_drops(DropCount& d) {
  if (d.dropped.load() == 0) return;
  const std::int64_t t = std::chrono::steady_clock::now().time_since_epoch().count();
  constexpr std::int64_t minute =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1))
          .count();
  std::lock_guard lk(d.warn_mu);
  const std::int64_t last = d.last_warn_ns.load();
  if (last != 0 && t - last < minute) return;
  const std::int64_t n = d.dropped.exchange(0);
  if (n == 0) return;
  d.last_warn_ns = t;
  emit(format_log_line(LogLevel::Warn, std::to_string(n) + " " + d.what, now()));
}

void post_or_drop(BackgroundQueue& q, DropCount& drops, std::function<void()> task) {
  if (!q.try_post([task = std::move(task), &drops] {
        task();
        warn_drops(drops);
      })) {
    drops.dropped.fetch_add(1);
    warn_drops(drops);
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output errors are ignored
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

// A control character in a line would let request text start a line of its
// own (a forged ERROR line) or rewrite the terminal: each is written as an
// escape (\r, \n, \t, \u00XX), so one call is one line, whatever it holds. Backslashes are left as
// they are: a literal "\n" is two characters and breaks no line.
void append_escaped_controls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

// Writes one whole line with its end (the caller holds no lock).
void write_line(std::string_view withnl) {
  // A line of up to PIPE_BUF bytes is one write() that pipes, files and
  // terminals keep in one piece, so such lines from many request threads go
  // out side by side instead of queueing on one lock (with every request
  // printing its token check, the queue was a measurable share of a busy
  // server's time). A longer line, which a pipe may split, waits until no
  // short line is being written and holds off the others while it is.
  if (withnl.size() <= PIPE_BUF && g_debug.load(std::memory_order_relaxed) != kTwo) {
    std::shared_lock shared(g_out_mu);
    if (!g_sink) {
      write_all(STDOUT_FILENO, withnl);
      return;
    }
  }
  std::lock_guard lk(g_out_mu);
  if (g_sink)
    g_sink(withnl);
  else
    write_all(STDOUT_FILENO, withnl);
  if (g_debug.load(std::memory_order_relaxed) == kTwo) {
    // Owner only: the file holds message texts.
    int fd =
        ::open(std::string(kDebugLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      write_all(fd, withnl);
      ::close(fd);
    }
  }
}

void emit_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 16);
  append_escaped_controls(escaped, text);
  escaped += '\n';
  write_line(escaped);
}

void emit(std::string_view text) {
  if (has_control(text)) return emit_escaped(text);
  std::string withnl;
  withnl.reserve(text.size() + 1);
  withnl.assign(text);
  withnl += '\n';
  write_line(withnl);
}

// As emit(), without a copy: the line end is added in place for the write
// and taken off again, so the caller gets its line back unchanged.
void emit_line(std::string& line) {
  if (has_control(line)) return emit_escaped(line);
  line += '\n';
  write_line(line);
  line.pop_back();
}

std::chrono::system_clock::time_point now() {
  if (!g_clock_set.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
  std::lock_guard lk(g_clock_mu);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// The local time of the whole second a thread last logged in, as text: a
// busy thread formats it once a second and writes only the ten-thousandths
// for each line. The zone is part of the key (its offset, daylight flag and
// names as the last tzset() left them), so a zone set again later is not
// answered from the old one.
struct ZoneKey {
  long offset = 0;
  int daylight = 0;
  const char* std_name = nullptr;
  const char* dst_name = nullptr;
  bool operator==(const ZoneKey&) const = default;
};

ZoneKey zone_key() {
  return {::timezone, ::daylight, ::tzname[0], ::tzname[1]};
}

struct SecondText {
  std::int64_t second = 0;
  bool valid = false;
  ZoneKey zone;
  char head[64];  // "Sun, 13 Dec 2026 16:17:07"
  std::size_t head_len = 0;
  char tail[40];  // " UTC"
  std::size_t tail_len = 0;
};

const SecondText& second_text(std::int64_t second) {
  static std::once_flag tz_once;
  std::call_once(tz_once, [] { ::tzset(); });
  thread_local SecondText cache;
  if (cache.valid && cache.second == second && cache.zone == zone_key()) return cache;
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  cache.head_len = std::strftime(cache.head, sizeof cache.head, "%a, %d %b %Y %H:%M:%S", &tm);
  cache.tail[0] = ' ';
  cache.tail_len = 1 + std::strftime(cache.tail + 1, sizeof cache.tail - 1, "%Z", &tm);
  // Read after the conversion: a zone from a zone file sets these per time converted.
  cache.zone = zone_key();
  cache.second = second;
  cache.valid = true;
  return cache;
}

// Appends "Sun, 13 Dec 2026 16:17:07.0420 UTC" (the fraction cut, not rounded).
void append_log_time(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto frac = duration_cast<microseconds>(since - secs).count() / 100;
  const SecondText& s = second_text(secs.count());
  out.append(s.head, s.head_len);
  char digits[5] = {'.', static_cast<char>('0' + frac / 1000),
                    static_cast<char>('0' + frac / 100 % 10),
                    static_cast<char>('0' + frac / 10 % 10), static_cast<char>('0' + frac % 10)};
  out.append(digits, sizeof digits);
  out.append(s.tail, s.tail_len);
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "INFO";
}

std::string format_log_time(std::chrono::system_clock::time_point when) {
  std::string out;
  append_log_time(out, when);
  return out;
}

std::string format_log_line(LogLevel level, std::string_view message,
                            std::chrono::system_clock::time_point when) {
  std::string line;
  // Room for the time, the level and the line end emit_line() adds in place.
  line.reserve(message.size() + 80);
  line += '[';
  append_log_time(line, when);
  line += "] ";
  line += level_name(level);
  line += " [";
  line += message;
  line += ']';
  return line;
}

bool gate_open(LogGate gate) {
  int d = g_debug.load(std::memory_order_relaxed);
  switch (gate) {
    case LogGate::None:
      return true;
    case LogGate::Quiet:
      return d != kZero;
    case LogGate::Debug:
      return d == kOne || d == kTwo;
    case LogGate::Debug2:
      return d == kTwo;
  }
  return true;
}

void set_tarvodebug(std::string_view value) {
  int code = value.empty()  ? kEmpty
             : value == "0" ? kZero
             : value == "1" ? kOne
             : value == "2" ? kTwo
                            : kOther;
  {
    std::lock_guard lk(g_debug_text_mu);
    g_debug_text = value;
  }
  g_debug.store(code, std::memory_order_relaxed);
}

std::string tarvodebug() {
  std::lock_guard lk(g_debug_text_mu);
  return g_debug_text;
}

std::string log_line(LogLevel level, LogGate gate, std::string_view message, Ship ship) {
  const bool print = gate_open(gate);
  // A line nobody prints or ships is not formatted: on a busy request path
  // the time formatting of switched-off lines was a noticeable share.
  if (!print && ship == Ship::No) return {};
  std::string line = format_log_line(level, message, now());
  if (print) emit_line(line);
  if (ship != Ship::No) ship_log_line(line, ship == Ship::StreamAndMail);
  return line;
}

void log_debug_dump(std::string_view operation, std::string_view dumped, LogGate gate) {
  if (!gate_open(gate)) return;
  std::string msg(operation);
  msg += " TARVODEBUG=";
  msg += tarvodebug();
  std::string line = format_log_line(LogLevel::Debug, msg, now());
  emit_line(line);
  emit(dumped);
}

void log_plain(std::string_view text, LogGate gate) {
  if (gate_open(gate)) emit(text);
}

// Only what a JSON string requires: the log line keeps its "<", ">" and "&".
std::string log_stream_record(std::string_view line, std::string_view host, std::int64_t port,
                              std::string_view brokers) {
  std::string r = "{\"MESSAGE\":\"";
  r += json::escape_text(line);
  r += "\",\"SERVICE\":\"TARVO\",\"HOST\":\"";
  r += json::escape_text(host);
  r += "\",\"PORT\":";
  r += std::to_string(port);
  r += ",\"KAFKA_CONNECT_BOOTSTRAP_SERVERS\":\"";
  r += json::escape_text(brokers);
  r += "\"}";
  return r;
}

std::string log_stream_record(std::string_view line) {
  return log_stream_record(line, setting("TARVOHOST"), setting_int("TARVOPORT", 0),
                           setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS"));
}

std::string add_unixtime(std::string_view record, std::int64_t unix_nanos) {
  std::string out(record);
  if (!out.empty()) out.pop_back();
  out += ",\"Unixtime\":";
  out += std::to_string(unix_nanos);
  out += '}';
  return out;
}

void install_log_shipper(LogShipper shipper) {
  std::lock_guard lk(g_seam_mu);
  g_shipper = std::move(shipper);
}

void install_log_mailer(LogMailer mailer) {
  std::lock_guard lk(g_seam_mu);
  g_mailer = std::move(mailer);
}

bool log_mailer_installed() {
  std::lock_guard lk(g_seam_mu);
  return static_cast<bool>(g_mailer);
}

void mail_log_record(std::string record) {
  LogMailer mailer;
  {
    std::lock_guard lk(g_seam_mu);
    mailer = g_mailer;
  }
  if (!mailer) {
    if (!g_warned_no_mailer.exchange(true))
      emit(format_log_line(LogLevel::Warn, "sendlogemail log mail is not available in this build",
                           now()));
    return;
  }
  post_or_drop(mail_queue(), g_mail_drops,
               [mailer = std::move(mailer), record = std::move(record)] { mailer(record); });
}

void ship_log_line(std::string_view line, bool mail) {
  std::string topic = setting("LOGSTREAMTOPIC");
  if (topic.empty()) return;
  std::string record = log_stream_record(line);
  LogShipper shipper;
  {
    std::lock_guard lk(g_seam_mu);
    shipper = g_shipper;
  }
  if (shipper) {
    post_or_drop(ship_queue(), g_ship_drops,
                 [shipper = std::move(shipper), topic, record] { shipper(topic, record); });
  } else if (!g_warned_no_shipper.exchange(true)) {
    emit(format_log_line(LogLevel::Warn,
                         "Writetarvocloudlogs log stream is not available in this build", now()));
  }
  if (mail) mail_log_record(std::move(record));
}

std::string log_mail_subject(std::string_view record, std::string_view subject_setting,
                             std::string_view company) {
  std::string tail = "[" + std::string(company) + "]";
  if (subject_setting.empty()) return "[ERROR]" + tail;
  if (record.find(" ERROR ") != std::string_view::npos)
    return "[ERROR]" + std::string(subject_setting) + tail;
  if (record.find(" WARN ") != std::string_view::npos)
    return "[WARN]" + std::string(subject_setting) + tail;
  return std::string(subject_setting) + tail;
}

std::string log_mail_body(std::string_view record, std::string_view emails,
                          std::string_view footer) {
  std::string b(record);
  b += "<br><br><b>THIS EMAIL HAS BEEN SENT TO: ";
  b += emails;
  b += "</b><br><br>";
  b += footer;
  return b;
}

std::string GLOBALERROR() {
  std::lock_guard lk(g_global_mu);
  return g_globalerror;
}

void set_GLOBALERROR(std::string record) {
  std::lock_guard lk(g_global_mu);
  g_globalerror = std::move(record);
}

void with_GLOBALERROR(const std::function<void(std::string&)>& fn) {
  std::lock_guard lk(g_global_mu);
  fn(g_globalerror);
}

void checkglobalerror(std::stop_token stop, int pollingtime_minutes) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    log_info("checkglobalerror Checking to ensure data is flowing every " +
                 std::to_string(pollingtime_minutes) + " minutes",
             LogGate::Quiet);
    std::string g = GLOBALERROR();
    if (!g.empty()) mail_log_record(std::move(g));
    std::unique_lock lk(mu);
    cv.wait_for(lk, stop, std::chrono::minutes(pollingtime_minutes), [] { return false; });
  }
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lk(g_out_mu);
  std::swap(g_sink, sink);
  return sink;
}

void set_log_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
  g_clock_set.store(static_cast<bool>(g_clock), std::memory_order_release);
}

void wait_log_tasks_for_testing() {
  ship_queue().wait_idle();
  mail_queue().wait_idle();
}

void reset_log_warnings_for_testing() {
  g_warned_no_shipper = false;
  g_warned_no_mailer = false;
  for (DropCount* d : {&g_ship_drops, &g_mail_drops}) {
    std::lock_guard lk(d->warn_mu);
    d->dropped = 0;
    d->last_warn_ns = 0;
  }
}

}  // namespace tarvo::core
