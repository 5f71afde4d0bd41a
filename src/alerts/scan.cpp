/*
 * Finds the registry records that break one alert rule and works out which of them have not been
 * reported yet. run_scan drives the work: registry_list fetches and parses the records, scan_table
 * turns the offenders into rows, and difference_step compares those rows by id with what the state
 * files hold. T.txt and T.tmp are the memory between runs, so run_scan touches them only under the
 * lock of their type. The add step has to come before the remove step, because remove may rename
 * T.tmp over T.txt. oktosend_file stands apart and judges only the age of a file.
 */
#include "alerts/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/files.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::alerts {
namespace {

// ---- rows --------------------------------------------------------------------

// A field as it goes into a row: commas and line ends would split it.
std::string field(std::string_view text) {
  // Bytes are swapped one for one, so the length stays the same: "North, hall" becomes "North
  // hall" with two blanks.
  std::string out(text);
  for (char& c : out)
    if (c == ',' || c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string first_ten(std::string_view date) {
  return std::string(date.substr(0, 10));
}

// Nothing is quoted or escaped here, so text from a record has to go through field() first. An
// empty field still gets its comma, which keeps the later columns at the places the header gives
// them.
std::string join_row(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ',';
    out += f;
    first = false;
  }
  return out;
}

// The date a stale rule judges a record by: the last read or write, else the
// creation date.
std::string_view stale_date(const RegistryRecord& r, bool consumer) {
  // The returned view points into the record, or into kEmpty when both dates are missing, so it
  // must not outlive `r`.
  const std::string& last = r.get(consumer ? "LastReadofTopic" : "LastWriteToTopic");
  return last.empty() ? std::string_view(r.get("CreatedOn")) : std::string_view(last);
}

// The column order has to match the stale headers, and the id has to stay second because row_id
// reads it there. The last column, headed MaxDays, holds the record's own day count `n`, not the
// limit of the rule.
std::string stale_row(const RegistryRecord& r, bool consumer, std::string_view date,
                      std::int64_t n) {
  auto f = [&](std::string_view key) { return field(r.get(key)); };
  if (consumer)
    return join_row({field(first_ten(date)), f("Consumerid"), f("Topic"), f("Brokerhost"),
                     f("Brokerport"), f("Companyname"), f("Contactemail"), f("Contactname"),
                     f("Description"), f("Location"), f("Producerid"), std::to_string(n)});
  return join_row({field(first_ten(date)), f("Producerid"), f("Topic"), f("Brokerhost"),
                   f("Brokerport"), f("Companyname"), f("Contactemail"), f("Contactname"),
                   f("Description"), f("Location"), std::to_string(n)});
}

// Gives no row when the record is below the limit. The comparison uses the unrounded value: with
// `mb` 2, 2000 Kb gives a row showing 2.00, while 1999 Kb gives none although 1.999 would also
// print as 2.00.
std::optional<std::string> volume_row(const RegistryRecord& r, bool consumer, std::int64_t mb) {
  auto f = [&](std::string_view key) { return field(r.get(key)); };
  const auto kb = common::parse_float64(r.get(consumer ? "Bytesread(Kb)" : "Byteswritten(Kb)"));
  // Kilobytes become megabytes by 1000, not 1024. Text that is missing or no finite number counts
  // as 0, so such a record is listed only when the limit is 0 or less.
  const double v = kb && std::isfinite(*kb) ? *kb / 1000 : 0.0;
  if (!(v >= static_cast<double>(mb))) return std::nullopt;
  char megabytes[64];
  std::snprintf(megabytes, sizeof megabytes, "%.2f", v);
  const std::string& last = r.get(consumer ? "LastReadofTopic" : "LastWriteToTopic");
  return join_row({last.empty() ? std::string("Never") : field(last),
                   f(consumer ? "Consumerid" : "Producerid"), f("Topic"), megabytes,
                   f("Brokerhost"), f("Brokerport"), f("Companyname"), f("Contactemail"),
                   f("Contactname"), f("Description"), f("Location")});
}

// ---- files ---------------------------------------------------------------------

// The whole text of a file; "" when it cannot be read.
std::string read_text(const std::string& path) {
  // Binary mode keeps the bytes as written, which the whole-text comparison in run_scan relies on.
  // A missing file and an empty one look the same to the caller.
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces a file whole: a temporary file beside it (0600) takes its place by
// a rename. The error text on failure, the file unchanged.
std::optional<std::string> replace_file(const std::string& path, std::string_view text) {
  const auto replaced = core::replace_file(path, text, {.mode = 0600, .sync = true});
  if (replaced) return std::nullopt;
  const auto& e = replaced.error();
  return (e.step == "create" ? "open " : "write ") + path + ": " + common::errno_text(e.err);
}

// Every line ends with a line feed, the last one included, so the add step can append rows
// straight to the text. Without rows the result is the header line alone.
std::string state_text(std::string_view header, const std::vector<std::string>& rows) {
  std::string out(header);
  out += '\n';
  for (const auto& r : rows) {
    out += r;
    out += '\n';
  }
  return out;
}

// The ids are copied, so the set does not depend on `text` staying alive. A header line has commas
// too, so its second column name lands in the set beside the real ids.
std::set<std::string, std::less<>> ids_of(std::string_view text) {
  std::set<std::string, std::less<>> ids;
  for (auto line : common::split_views(text, '\n'))
    if (line.find(',') != std::string_view::npos) ids.emplace(row_id(line));
  return ids;
}

// One lock per state type.
std::mutex& state_lock(const std::string& types) {
  // `guard` protects only the map and is released on return; the caller then locks the mutex it
  // was given. Entries are never erased, so the reference stays valid for later use. These locks
  // work within one process only.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[types];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// get() returns a reference, so a missing key needs a lasting empty string to refer to.
const std::string kEmpty;

}  // namespace

const std::string& RegistryRecord::get(std::string_view key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return kEmpty;
}

// A missing list, or one that is not an array, gives an empty result rather than an error; only an
// answer that is no JSON object fails. Entries that are not objects are passed over.
std::expected<std::vector<RegistryRecord>, ScanError> parse_registry_list(std::string_view answer,
                                                                          RegistryOp op) {
  auto doc = json::parse(answer, json::Numbers::exact_integers);
  if (!doc || !doc->is_object())
    return std::unexpected(ScanError{ScanErrorKind::not_json, "Cannot parse json"});
  const char* key = op == RegistryOp::ActiveConsumers ? "Consumers" : "Producers";
  std::vector<RegistryRecord> out;
  const auto it = doc->find(key);
  if (it == doc->end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (auto& v : *it) {
    if (!v.is_object()) continue;
    RegistryRecord r;
    r.fields.reserve(v.size());
    // Only strings and numbers are kept. A null, boolean or nested value is left out, so get()
    // later answers "" for it, just as for a missing key.
    for (auto& [k, val] : v.items()) {
      if (val.is_string()) {
        r.fields.emplace_back(k, std::move(val.get_ref<std::string&>()));
      } else if (val.is_number()) {
        if (auto w = json::write(val)) r.fields.emplace_back(k, std::move(*w));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Auto-disable shares the stale producer header because scan_table builds its rows with the same
// stale_row.
std::string_view scan_header(ScanKind kind) {
  switch (kind) {
    case ScanKind::consumer_stale:
      return kStaleConsumerHeader;
    case ScanKind::producer_stale:
    case ScanKind::producer_autodisable:
      return kStaleProducerHeader;
    case ScanKind::consumer_volume:
      return kVolumeConsumerHeader;
    case ScanKind::producer_volume:
      return kVolumeProducerHeader;
  }
  return {};
}

// The comparison is strict: with `maxdays` 30, a count of 29 is recent and a count of 30 is not. A
// consumer that was never read is judged by its creation date, and one with a date text under ten
// characters is ignored.
bool consumer_read_recently(std::string_view producerid, std::int64_t maxdays,
                            const std::vector<RegistryRecord>& consumers,
                            datediffs::TimePoint now) {
  for (const auto& c : consumers) {
    if (c.get("Producerid") != producerid) continue;
    const std::string_view date = stale_date(c, true);
    if (date.size() < 10) continue;
    if (datediffs::Checkdates(date.substr(0, 10), now) < maxdays) return true;
  }
  return false;
}

ScanTable scan_table(const ScanInput& in, const std::vector<RegistryRecord>& records,
                     const std::vector<RegistryRecord>& consumers) {
  ScanTable t;
  t.header = scan_header(in.kind);
  const bool consumer = in.kind == ScanKind::consumer_stale || in.kind == ScanKind::consumer_volume;
  // The producers that still have a recent reader, found in one walk of the
  // consumers (not one walk per producer).
  std::set<std::string, std::less<>> recent;
  // Applies the same test as consumer_read_recently, but gathers the producer ids in a set. A
  // producer already in it is not checked again.
  if (in.kind == ScanKind::producer_autodisable) {
    for (const auto& c : consumers) {
      const std::string& producer = c.get("Producerid");
      if (recent.contains(producer)) continue;
      const std::string_view date = stale_date(c, true);
      if (date.size() >= 10 && datediffs::Checkdates(date.substr(0, 10), in.now) < in.maxdays)
        recent.insert(producer);
    }
  }
  for (const auto& r : records) {
    if (in.kind == ScanKind::consumer_volume || in.kind == ScanKind::producer_volume) {
      if (auto row = volume_row(r, consumer, in.mb)) t.rows.push_back(std::move(*row));
      continue;
    }
    // One recent consumer is enough to keep a producer out of the result, however long ago its
    // last write was.
    if (in.kind == ScanKind::producer_autodisable && recent.contains(r.get("Producerid"))) continue;
    const std::string_view date = stale_date(r, consumer);
    if (date.size() < 10) {
      t.skipped.push_back(r.get(consumer ? "Consumerid" : "Producerid"));
      continue;
    }
    const std::int64_t n = datediffs::Checkdates(date.substr(0, 10), in.now);
    // The limit itself is not yet stale: with `maxdays` 30, a count of 30 gives no row and 31
    // does.
    if (n > in.maxdays) t.rows.push_back(stale_row(r, consumer, date, n));
  }
  return t;
}

// ---- state files -------------------------------------------------------------------

std::string_view row_id(std::string_view line) {
  // "2024-01-05,17,north" gives "17". With no second comma the id runs to the end of the line, and
  // with no comma at all it is empty. The result is a view into `line`.
  const std::size_t a = line.find(',');
  if (a == std::string_view::npos) return {};
  const std::size_t b = line.find(',', a + 1);
  return line.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
}

// The first line is taken as the header whatever it holds, which lets run_scan check it. Dropping
// lines without a comma also drops the empty piece after the last line feed.
StateLines split_state(std::string_view text) {
  StateLines out;
  const auto lines = common::split_views(text, '\n');
  if (lines.empty()) return out;
  out.header = std::string(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].find(',') != std::string_view::npos) out.rows.emplace_back(lines[i]);
  return out;
}

// A directory does not count, and any failure of stat is taken as absence.
bool file_exists(const std::string& filename) {
  struct stat st {};
  return ::stat(filename.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Each mode reads its files afresh, so a step sees what the one before it wrote. Rows are matched
// by id alone; a changed date or day count does not make a row new.
Difference difference_step(const std::string& fn1, const std::string& fn2, DifferenceMode mode) {
  Difference d;
  switch (mode) {
    case DifferenceMode::first: {
      StateLines s = split_state(read_text(fn1));
      d.header = std::move(s.header);
      d.lines = std::move(s.rows);
      return d;
    }
    case DifferenceMode::add: {
      const std::string txt = read_text(fn1);
      const StateLines tmp = split_state(read_text(fn2));
      const auto known = ids_of(txt);
      for (const auto& row : tmp.rows)
        if (!known.contains(row_id(row))) d.lines.push_back(row);
      // With nothing new, T.txt is not rewritten and the header stays empty.
      if (d.lines.empty()) return d;
      std::string grown = txt;
      for (const auto& row : d.lines) grown += row + "\n";
      if (auto err = replace_file(fn1, grown)) {
        core::log_error("difference Cannot write to file - " + fn1 + " - " + *err);
        d.error = *err;
        // Rows that could not be recorded are not handed out, or the next run would find them
        // missing from T.txt and report them again.
        d.lines.clear();
        return d;
      }
      d.header = tmp.header;
      return d;
    }
    // Here `fn1` is the scan and `fn2` the record of reported rows. Dropping an id that the scan
    // no longer finds lets the same record be reported again if it breaks the rule later.
    case DifferenceMode::remove: {
      const std::string tmp = read_text(fn1);
      const StateLines txt = split_state(read_text(fn2));
      const auto current = ids_of(tmp);
      std::vector<std::string> kept;
      bool gone = false;
      for (const auto& row : txt.rows) {
        if (current.contains(row_id(row))) {
          kept.push_back(row);
        } else {
          gone = true;
        }
      }
      if (!gone) return d;
      // The shortened text goes over T.tmp first and then takes the place of T.txt by a rename. If
      // either step fails, T.txt still holds its full list.
      if (auto err = replace_file(fn1, state_text(txt.header, kept))) {
        core::log_error("difference Cannot write to file - " + fn1 + " - " + *err);
        d.error = *err;
        return d;
      }
      if (::rename(fn1.c_str(), fn2.c_str()) != 0) {
        const std::string err = common::errno_text(errno);
        core::log_error("difference Cannot rename file - " + err);
        d.error = err;
      }
      return d;
    }
  }
  return d;
}

std::expected<std::vector<RegistryRecord>, ScanError> registry_list(RegistryOp op) {
  auto answer = tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), "", op, "");
  if (!answer)
    return std::unexpected(ScanError{ScanErrorKind::registry_unavailable,
                                     "Cannot read the registry - " + answer.error().message});
  return parse_registry_list(answer->text(), op);
}

std::expected<ScanResult, ScanError> run_scan(const ScanRequest& req) {
  const std::string fn(req.function);
  const bool consumer_side =
      req.kind == ScanKind::consumer_stale || req.kind == ScanKind::consumer_volume;
  // Logs the error and returns it, so the callers of this helper need no log line of their own.
  auto fail = [&](ScanError e) -> std::expected<ScanResult, ScanError> {
    core::log_error(fn + " " + e.message);
    return std::unexpected(std::move(e));
  };
  if (req.kind == ScanKind::producer_volume) core::log_info(fn, core::LogGate::None);

  std::vector<RegistryRecord> records, consumers;
  {
    auto list =
        registry_list(consumer_side ? RegistryOp::ActiveConsumers : RegistryOp::ActiveProducers);
    if (!list) return fail(list.error());
    records = std::move(*list);
  }
  if (req.kind == ScanKind::producer_autodisable) {
    auto list = registry_list(RegistryOp::ActiveConsumers);
    if (!list) return fail(list.error());
    consumers = std::move(*list);
  }
  const ScanTable table =
      scan_table({req.kind, req.maxdays, req.mb, datediffs::now()}, records, consumers);
  for (const auto& id : table.skipped)
    core::log_warn(fn + " skipped record " + id + ": its date text is shorter than ten characters");
  const std::string scan = state_text(table.header, table.rows);
  const std::string found = req.kind == ScanKind::consumer_volume ? "Found consumer Alerts to Send"
                            : consumer_side                       ? "Found Consumer Alerts to Send"
                                                                  : "Found producer Alerts to Send";

  const std::string txt = req.types + ".txt";
  const std::string tmp = req.types + ".tmp";
  // Taken after the registry reads, so a slow registry does not hold up another run of this type.
  // It is released on return, before the caller acts on the rows.
  std::lock_guard lock(state_lock(req.types));

  bool periodic_compare = req.dorealrun == 1 && file_exists(txt);
  // An empty or unreadable T.txt yields an empty header and fails this check too. Starting again
  // means that every row of this scan is returned, including those reported before.
  if (periodic_compare && split_state(read_text(txt)).header != table.header) {
    core::log_warn(fn + " state file " + txt +
                   " does not begin with its header line; it is started again from this scan");
    ::unlink(tmp.c_str());
    periodic_compare = false;
  }
  if (!periodic_compare) {
    if (auto err = replace_file(txt, scan))
      return fail({ScanErrorKind::file_error, "Cannot create file - " + *err});
    Difference d = difference_step(txt, "", DifferenceMode::first);
    if (!d.lines.empty()) {
      core::log_info(fn + " " + found, core::LogGate::None);
      return ScanResult{std::move(d.lines), std::move(d.header)};
    }
    // Without rows, an on-demand run still returns the header, while a periodic run returns an
    // empty result.
    if (req.dorealrun == 1) return ScanResult{};
    return ScanResult{{}, std::move(d.header)};
  }

  // Example: T.txt holds ids 1 and 2, and the scan finds 2 and 3. The add step appends 3 and
  // returns it, then the remove step drops 1, leaving 2 and 3 in T.txt.
  if (auto err = replace_file(tmp, scan))
    return fail({ScanErrorKind::file_error, "Cannot create file - " + *err});
  // Equal texts mean no id came or went, so both steps can be skipped. Stale rows carry a day
  // count, so the texts can differ while the ids agree; the steps then change nothing and T.txt
  // keeps the older count.
  if (read_text(txt) == scan) return ScanResult{};
  Difference added = difference_step(txt, tmp, DifferenceMode::add);
  // Returned without `fail`, since difference_step has already logged the error.
  if (added.error)
    return std::unexpected(ScanError{ScanErrorKind::file_error,
                                     "Cannot write to file - " + txt + " - " + *added.error});
  // A failed delete step is logged by the step; the new rows are already
  // recorded and are acted on, and the next periodic run compares again.
  (void)difference_step(tmp, txt, DifferenceMode::remove);
  if (added.lines.empty()) return ScanResult{};
  core::log_info(fn + " " + found, core::LogGate::None);
  return ScanResult{std::move(added.lines), std::move(added.header)};
}

// An on-demand run may always send, and so may a periodic one when the file does not exist.
// Otherwise the day count since the file's last change must exceed `dbuf2`: with 7, a count of 7
// holds the mail back and 8 lets it go. Any rewrite of the file starts the wait again.
bool oktosend_file(std::string_view side_word, int dorealrun, std::int64_t dbuf2,
                   const std::string& filename) {
  core::log_info("oktosend " + std::string(side_word), core::LogGate::None);
  if (dorealrun != 1) return true;
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0) return true;
  const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
  return datediffs::Checkdates(datediffs::local_date(mtime)) > dbuf2;
}

}  // namespace tarvo::alerts
