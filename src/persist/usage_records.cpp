/*
 * Keeps byte totals for topic writes and reads in small text files, one comma-separated line per
 * topic and client host. The record_ functions check the on/off setting and queue the work; a
 * worker then calls write_usage_write or write_usage_read, which also run directly in a caller's
 * thread without looking at that setting. Both directions follow one path: check the day marker,
 * lock the counter file, add this call's bytes to the stored total, rewrite the line. Threads
 * share the queue, the array of file locks and the files themselves, so the lock must be held from
 * the read of the old record to the end of the rewrite.
 */
#include "persist/usage_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <vector>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/background_queue.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"

namespace tarvo::persist {
namespace {

// ---- names -------------------------------------------------------------------

void append_escape(std::string& out, unsigned char c) {
  // The two hex digits are the byte's high and low half: "/" is 0x2F, so it becomes "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// Encodes one part of a file name. in_key also encodes "-", the separator
// between the parts, so that (topic, key) pairs cannot run into each other.
std::string encode_name_part(std::string_view text, bool in_key) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned on purpose: where plain char is signed, bytes from 0x80 up would be negative, pass
    // the "< 0x20" test and be escaped. As it is, UTF-8 text goes into the name unchanged.
    const auto c = static_cast<unsigned char>(text[i]);
    // "/" would start a subfolder and a leading "." would make a hidden file. "%" is escaped too,
    // so that a topic holding the literal text "%2F" gets a different name from one holding "/".
    const bool bad = c == '/' || c == ',' || c == '%' || c < 0x20 || c == 0x7F ||
                     (c == '.' && i == 0) || (in_key && c == '-');
    if (bad) {
      append_escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Drops everything from the first colon, so "host:51324" and "host:51900" both give "host" and
// share one counter file. Text without a colon is used whole.
std::string_view address_key(std::string_view address) {
  const auto colon = address.find(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

// Only the address part has its dashes encoded: topic "a-b" with address "c-d:80" and tail
// "-write.txt" gives "a-b-c%2Dd-write.txt". The tail is appended as it is, so callers pass only
// text that is fit for a file name.
std::filesystem::path usage_path(std::string_view topic, std::string_view address,
                                 std::string_view tail) {
  std::string name = encode_name_part(topic, false);
  name += '-';
  name += encode_name_part(address_key(address), true);
  name += tail;
  return std::filesystem::path(kUsageFolder) / name;
}

// A text field of a record: nothing that could split the record or its line.
std::string clean_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A comma kept here would push the later fields along: with topic "a,b" the byte total of a
    // write record would land in field 6, while new_counts reads field 5.
    if (c == ',' || c == '\r' || c == '\n' || c == '\0') continue;
    out += c;
  }
  return out;
}

// Field numbers count from 1. A missing field, or one that parse_whole rejects, counts as 0, so a
// damaged record lowers the total instead of stopping the update.
std::int64_t field_number(const std::vector<std::string_view>& fields, std::size_t number) {
  if (number == 0 || number > fields.size()) return 0;
  return common::parse_whole(fields[number - 1]).value_or(0);
}

// ---- files -------------------------------------------------------------------

bool readable(const std::filesystem::path& path) {
  // Tests by opening, so a file that exists but may not be read counts as absent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// First line of a counter file, or nullopt when the file cannot be opened.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string line;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file and a read error both end the loop and keep what was read so far. An empty file
    // therefore gives an empty string, not nullopt.
    if (n <= 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.append(chunk.substr(0, end));
      break;
    }
    // No line end in this chunk, so the line goes on in the next read; a record longer than the
    // buffer is still returned whole.
    line.append(chunk);
  }
  ::close(fd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Creates the day marker; a failure is ignored (the update then simply counts
// as the day's first again next time).
void create_marker(const std::filesystem::path& path) {
  // O_EXCL makes the call fail when the marker is already there, so an existing one is never
  // rewritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return;
  // The result can be ignored because check_day only asks whether the marker opens, not what it
  // holds.
  [[maybe_unused]] const ssize_t n = ::write(fd, "1", 1);
  ::close(fd);
}

enum class WriteOutcome { kOk, kCannotOpen, kCannotWrite };

// Puts record at the start of the file and cuts off whatever followed.
WriteOutcome rewrite(const std::filesystem::path& path, const std::string& record) {
  // Opened without O_TRUNC, so the old record is still in place until the new bytes overwrite it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0755);
  if (fd < 0) return WriteOutcome::kCannotOpen;
  std::size_t done = 0;
  while (done < record.size()) {
    // pwrite may store fewer bytes than asked; the loop goes on from the offset reached so far.
    const ssize_t n =
        ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      ::close(fd);
      return WriteOutcome::kCannotWrite;
    }
    done += static_cast<std::size_t>(n);
  }
  // Needed when the record shrinks: 52 bytes written over an old 60 would otherwise leave 8 stale
  // bytes after the line end.
  const bool cut = ::ftruncate(fd, static_cast<off_t>(record.size())) == 0;
  ::close(fd);
  return cut ? WriteOutcome::kOk : WriteOutcome::kCannotWrite;
}

// ---- locks -------------------------------------------------------------------

// Striped locks: a path always maps to the same lock; unrelated files rarely
// share one, and no caller ever holds two.
constexpr std::size_t kLockStripes = 256;
// Built on first use, which the language makes thread-safe. The mutexes are recursive so that a
// thread already holding a file's lock from lock_usage_file can call a writer for that file, which
// locks it again.
std::array<std::recursive_mutex, kLockStripes>& stripes() {
  static std::array<std::recursive_mutex, kLockStripes> locks;
  return locks;
}

// ---- the shared update ---------------------------------------------------------

struct Direction {
  const char* writer;        // name at the start of log lines
  const char* cannot_open;   // ERROR text when the file cannot be opened
  const char* cannot_write;  // ERROR text when the write fails
  std::size_t bytes_field;   // stored bytes, counted from 1
  std::size_t days_field;    // stored active days
};

// The field numbers must match the order in which the write_usage overloads build their records:
// bytes and days are fields 5 and 7 of a write record, 4 and 6 of a read record. Adding or moving
// a field there means changing these as well.
constexpr Direction kWrite{"writetarvolastwrite", "cannot open file", "cannot write to file", 5, 7};
constexpr Direction kRead{"writetarvolastread", "Cannot open file", "Cannot write to file", 4, 6};

struct Counts {
  std::int64_t bytes;
  std::int64_t days;
};

// Works out bytes and days from the stored record (steps 4 and 5 of both
// writers). A first line too short to hold the counts starts over from this
// call's own counts rather than dropping them.
Counts new_counts(const Direction& dir, const std::filesystem::path& counter,
                  std::int64_t bytes_now, int reset, bool first_of_day, bool marker_existed) {
  Counts counts{bytes_now, first_of_day ? 1 : 0};
  const auto line = first_line(counter);
  if (!line) return counts;
  // With reset 1 the stored total is replaced, not added to.
  if (reset == 1) return Counts{bytes_now, 0};
  const auto fields = common::split_views(*line, ',');
  if (fields.size() < 4) return counts;
  // With 500 stored and 120 bytes in this call the new total is 620.
  counts.bytes = bytes_now + field_number(fields, dir.bytes_field);
  if (marker_existed) counts.days = field_number(fields, dir.days_field);
  return counts;
}

// Failures end in the log; the callers get no sign that the record was not stored.
void write_out(const Direction& dir, const std::filesystem::path& counter,
               const std::string& record) {
  switch (rewrite(counter, record)) {
    case WriteOutcome::kOk:
      return;
    case WriteOutcome::kCannotOpen:
      core::log_error(std::string(dir.writer) + " " + dir.cannot_open);
      return;
    case WriteOutcome::kCannotWrite:
      core::log_error(std::string(dir.writer) + " " + dir.cannot_write);
      return;
  }
}

// Day marker handling of step 1: whether this is the day's first update, and
// whether the marker existed before.
struct Day {
  // Both flags stay false when a call has no address, since check_day is then not run; such
  // records hold 0 days.
  bool first = false;
  bool marker_existed = false;
};
// The marker's name contains the date, so a new day looks for a new file. The test has to come
// before the creation, or every update would find its own marker.
Day check_day(const std::filesystem::path& marker) {
  if (readable(marker)) return Day{false, true};
  create_marker(marker);
  return Day{true, false};
}

}  // namespace

// ---- public ----------------------------------------------------------------------

ReadlnResult Readln(std::istream& in) {
  ReadlnResult result;
  // A last line without a line end still succeeds; only a read that gets nothing returns the
  // default result.
  if (!std::getline(in, result.line)) return ReadlnResult{};
  if (!result.line.empty() && result.line.back() == '\r') result.line.pop_back();
  result.ok = true;
  return result;
}

// On when the setting is empty or exactly "1"; other text, "true" included, turns recording off.
bool usage_recording_on() {
  const std::string value = core::setting("WRITETOTARVODB");
  return value.empty() || value == "1";
}

std::filesystem::path usage_write_file(std::string_view topic, std::string_view address) {
  return usage_path(topic, address, "-write.txt");
}
std::filesystem::path usage_read_file(std::string_view topic, std::string_view address) {
  return usage_path(topic, address, "-read.txt");
}
std::filesystem::path usage_write_marker(std::string_view topic, std::string_view address,
                                         std::string_view date) {
  return usage_path(topic, address, "-" + std::string(date) + "-actwrite.txt");
}
std::filesystem::path usage_read_marker(std::string_view topic, std::string_view address,
                                        std::string_view date) {
  return usage_path(topic, address, "-" + std::string(date) + "-actread.txt");
}

// Normalising makes "a/./b" and "a/b" pick the same lock. It works on the text alone, so a
// relative and an absolute path to one file can pick different locks. The caller must keep the
// returned guard for as long as it uses the file.
std::unique_lock<std::recursive_mutex> lock_usage_file(const std::filesystem::path& path) {
  const std::string normal = path.lexically_normal().string();
  const std::size_t index = std::hash<std::string>{}(normal) % kLockStripes;
  return std::unique_lock<std::recursive_mutex>(stripes()[index]);
}

std::string usage_today() {
  return common::date_now();
}

void write_usage_write(const std::string& topic, const std::string& zundaalgoserver,
                       int zundaalgoserverport, const std::string& zundaalgoservermicro,
                       std::int64_t byteswritten, int reset,
                       const std::optional<std::string>& address, const std::string& rfile,
                       std::string_view today) {
  write_usage(WriteUsage{.topic = topic,
                         .zundaalgoserver = zundaalgoserver,
                         .zundaalgoserverport = zundaalgoserverport,
                         .zundaalgoservermicro = zundaalgoservermicro,
                         .byteswritten = byteswritten,
                         .reset = reset,
                         .address = address,
                         .rfile = rfile},
              today);
}

void write_usage_read(const std::string& consumerid, std::int64_t offset, const std::string& topic,
                      std::int64_t bytesread, int reset, const std::optional<std::string>& address,
                      const std::string& rfile, std::string_view today) {
  write_usage(ReadUsage{.consumerid = consumerid,
                        .offset = offset,
                        .topic = topic,
                        .bytesread = bytesread,
                        .reset = reset,
                        .address = address,
                        .rfile = rfile},
              today);
}

void write_usage(const WriteUsage& usage, std::string_view today) {
  const std::string& topic = usage.topic;
  const std::optional<std::string>& address = usage.address;
  if (topic.empty()) {
    core::log_error("writetarvolastwrite topic is empty");
    return;
  }
  Day day;
  if (address) day = check_day(usage_write_marker(topic, *address, today));
  // With reset 1 the record goes to the file named by rfile, and the usual counter file is left
  // alone.
  const std::filesystem::path counter = usage.reset == 1
                                            ? std::filesystem::path(usage.rfile)
                                            : usage_write_file(topic, address.value_or("tbd"));

  // Held until the function returns. Without it, two calls adding 100 and 50 to a stored 500 could
  // both read 500 and leave 600 or 550 instead of 650.
  auto guard = lock_usage_file(counter);
  const Counts counts =
      new_counts(kWrite, counter, usage.byteswritten, usage.reset, day.first, day.marker_existed);
  std::string record = clean_field(topic);
  record += ',' + clean_field(usage.zundaalgoserver);
  record += ',' + std::to_string(usage.zundaalgoserverport);
  record += ',' + clean_field(usage.zundaalgoservermicro);
  record += ',' + std::to_string(counts.bytes);
  record += ',' + std::string(today);
  record += ',' + std::to_string(counts.days);
  // The full address is stored, port included, although the file name drops the port; the record
  // shows the address of the latest call.
  record += ',' + clean_field(address.value_or("tbd"));
  record += '\n';
  write_out(kWrite, counter, record);
}

void write_usage(const ReadUsage& usage, std::string_view today) {
  const std::string& topic = usage.topic;
  const std::optional<std::string>& address = usage.address;
  Day day;
  if (address) day = check_day(usage_read_marker(topic, *address, today));
  // The consumer id is not part of the name, so consumers reading one topic from the same host add
  // to one total, and the record carries the id and offset of the latest call.
  const std::filesystem::path counter = usage.reset == 1
                                            ? std::filesystem::path(usage.rfile)
                                            : usage_read_file(topic, address.value_or("tbd"));
  core::log_info("writetarvolastread");

  auto guard = lock_usage_file(counter);
  const Counts counts =
      new_counts(kRead, counter, usage.bytesread, usage.reset, day.first, day.marker_existed);
  std::string record = clean_field(usage.consumerid);
  record += ',' + std::to_string(usage.offset);
  record += ',' + clean_field(topic);
  record += ',' + std::to_string(counts.bytes);
  record += ',' + std::string(today);
  record += ',' + std::to_string(counts.days);
  record += ',' + clean_field(address.value_or("tbd"));
  record += '\n';
  write_out(kRead, counter, record);
}

namespace {

// Usage records are written by a few workers from a bounded queue, never
// dropped: a request whose record finds the queue full waits for room.
constexpr std::size_t kUsageQueue = 50000;
// With several workers, two records for one file can be due at the same time and may finish in
// either order; lock_usage_file keeps their updates apart.
constexpr int kUsageWorkers = 4;

core::BackgroundQueue& usage_queue() {
  static core::BackgroundQueue q(kUsageQueue, kUsageWorkers, "tarvo-usage");
  return q;
}

}  // namespace

// The record_ functions return before their file is written, so a test calls this before it reads
// one.
void wait_usage_records_for_testing() {
  usage_queue().wait_idle();
}

void record_write_usage_from(std::string address, const std::string& topic,
                             const std::string& zundaalgoserver, int zundaalgoserverport,
                             const std::string& zundaalgoservermicro, std::int64_t byteswritten) {
  if (!usage_recording_on()) return;
  // Everything is captured by value because the job runs after this call has returned and the
  // caller's strings may be gone.
  usage_queue().post([address = std::move(address), topic, zundaalgoserver, zundaalgoserverport,
                      zundaalgoservermicro, byteswritten] {
    // The date is taken when the worker runs, so a record queued just before midnight can count
    // for the next day.
    write_usage_write(topic, zundaalgoserver, zundaalgoserverport, zundaalgoservermicro,
                      byteswritten, 0, address, "", usage_today());
  });
}

void record_read_usage_from(std::string address, const std::string& consumerid, std::int64_t offset,
                            const std::string& topic, std::int64_t bytesread) {
  if (!usage_recording_on()) return;
  usage_queue().post([address = std::move(address), consumerid, offset, topic, bytesread] {
    write_usage_read(consumerid, offset, topic, bytesread, 0, address, "", usage_today());
  });
}

// With a client address the usage goes to that host's file; without one it goes to the topic's
// shared "tbd" file and no day marker is made.
void record_zunda_write(const std::string& topic, const outbound::ZundaServer& server,
                        std::size_t bytes, const std::optional<std::string>& client_address) {
  if (client_address) {
    record_write_usage_from(*client_address, topic, server.server, server.port, server.micro,
                            static_cast<std::int64_t>(bytes));
    return;
  }
  // Checked here because only the branch above gets the check from record_write_usage_from.
  if (!usage_recording_on()) return;
  // The copy capture also copies the objects behind the reference parameters, topic and server, so
  // the job does not depend on the caller's.
  usage_queue().post([=] {
    write_usage_write(topic, server.server, server.port, server.micro,
                      static_cast<std::int64_t>(bytes), 0, std::nullopt, "", usage_today());
  });
}

}  // namespace tarvo::persist
