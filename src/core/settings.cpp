/*
 * Reads tarvo.env and serves settings from two in-process maps. DotEnvVariable loads the file,
 * parse_dotenv turns it into entries through scan_dotenv, and the new keys join the map behind
 * env(), which was seeded from the process environment; environment_value then answers from that
 * map. A second map behind vars() holds what set_setting stores, and setting reads only that one,
 * so a value from the file reaches it only when a caller stores it. mask_dotenv_value uses the
 * same scan_dotenv, so it agrees with the reader on what a key and a value are. Each map has its
 * own mutex, and no function here holds both.
 */
#include "core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings_table.hpp"

// POSIX leaves this declaration to the program. It stands at global scope because inside the
// namespace it would name a different variable.
extern char** environ;

namespace tarvo::core {
namespace {

// The blanks of a settings line; a carriage return is cut only at the end,
// where a line written with CR LF has one.
constexpr std::string_view kLineBlanks = " \t\f\v";

bool is_blank(char c) {
  return kLineBlanks.find(c) != std::string_view::npos;
}

// The result must stay a view into `s`: mask_dotenv_value works out offsets by subtracting
// pointers.
std::string_view trim_line_blanks(std::string_view s) {
  return common::trim_right(common::trim_left(s, kLineBlanks), " \t\f\v\r");
}

// Lower-case letters are left out, so "$Ab" refers to A followed by the text "b", and "$ab" is no
// reference at all.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Cuts a "#" comment unless the "#" stands inside a pair of quotes.
std::string_view strip_comment(std::string_view line) {
  // The quote character now open, or 0 outside quotes; the other kind of quote has no effect
  // inside. K='a#b' #c keeps 'a#b', while K=it's #c is still cut at the "#" because the apostrophe
  // has no partner.
  char open = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (open != 0) {
      if (c == open) open = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A quote only protects what follows when it is closed later on the line.
      if (line.find(c, i + 1) != std::string_view::npos) open = c;
      continue;
    }
    // No blank is needed before the "#": K=a#b reads as "a".
    if (c == '#') return line.substr(0, i);
  }
  return line;
}

// Where key and value part: the first "=", or the first ":" when it comes first.
std::size_t separator(std::string_view t) {
  // Only the first sign parts the line, so a value may hold either one: "K=a:b" gives "a:b" and
  // "K: a=b" gives "a=b".
  auto eq = t.find('=');
  auto colon = t.find(':');
  if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq)) return colon;
  return eq;
}

// " (key NAME)" for a line that is skipped, when its key is a plain name that
// fits a log line; the value is never shown.
std::string named_key(std::string_view line) {
  // The line may be far over the length limit, so only its first 256 bytes are searched; a
  // separator beyond them means no name is given.
  std::string_view head = line.substr(0, 256);
  std::size_t sep = separator(head);
  if (sep == std::string_view::npos) return "";
  std::string_view key = trim_line_blanks(head.substr(0, sep));
  if (key.starts_with("export") && key.size() > 6 && is_blank(key[6]))
    key = trim_line_blanks(key.substr(6));
  if (key.empty() || key.size() > 128) return "";
  // Keeps control bytes and NULs of a skipped line out of the log text.
  for (char c : key)
    if (!is_name_char(c) && !(c >= 'a' && c <= 'z') && c != '.' && c != '-') return "";
  return " (key " + std::string(key) + ")";
}

using Earlier = std::unordered_map<std::string, std::string>;

// Replaces $NAME and ${NAME} by the value NAME received earlier in the file.
// "\$" stands for a literal dollar sign.
std::string expand(std::string_view v, const Earlier& earlier) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    bool braced = j < v.size() && v[j] == '{';
    if (braced) ++j;
    std::size_t start = j;
    while (j < v.size() && is_name_char(v[j])) ++j;
    std::size_t len = j - start;
    // Covers "$" at the end, "$-" and an unclosed "${A". Only the dollar sign is copied; the scan
    // goes on with the next character.
    if (len == 0 || (braced && (j >= v.size() || v[j] != '}'))) {
      out += c;  // not a reference: keep the dollar sign as written
      continue;
    }
    // An unknown name adds nothing. Inserted text is not scanned again, so a "$" inside an earlier
    // value stays as it is.
    auto it = earlier.find(std::string(v.substr(start, len)));
    if (it != earlier.end()) out += it->second;
    // The loop adds one more, so the index must stop on the last character of the reference: the
    // "}" or the end of the name.
    i = braced ? j : j - 1;
  }
  return out;
}

// Has to run before expand. Apart from \n, \r and \$, an escaped character just loses its
// backslash; a single backslash at the very end stays.
std::string unescape_double_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[i + 1];
      if (n == 'n') {
        out += '\n';
      } else if (n == 'r') {
        out += '\r';
      } else if (n == '$') {
        out += "\\$";  // kept for the expansion step, which makes it a literal "$"
      } else {
        out += n;
      }
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// `mu` guards all three other members.
struct Environment {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> values;
  std::set<std::string> reported;  // skipped lines already named in an ERROR line
  bool seeded = false;

  // The caller holds `mu` exclusively. If the process environment lists a name twice, emplace
  // keeps the first.
  void seed_locked() {
    values.clear();
    reported.clear();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      values.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    seeded = true;
  }
  // Asks under the shared lock first, so later calls do not block one another, and again under the
  // exclusive lock, because another thread may have seeded in between. A second seeding would drop
  // the keys already read from the file.
  void ensure_seeded() {
    {
      std::shared_lock lk(mu);
      if (seeded) return;
    }
    std::unique_lock lk(mu);
    if (!seeded) seed_locked();
  }
};

// Takes and frees `mu` itself, so get the reference before locking; calling this with `mu` held
// would lock a non-recursive mutex twice.
Environment& env() {
  static Environment e;
  e.ensure_seeded();
  return e;
}

struct Variables {
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

Variables& vars() {
  static Variables v;
  return v;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + common::lower_errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected("read " + path + ": " + common::lower_errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// A key without a table row counts as unprotected, and DotEnvVariable then logs its value in full.
// A new secret therefore needs its row before it is read.
bool is_protected_setting(std::string_view key) {
  const SettingRow* row = find_setting(key);
  return row != nullptr && row->is_protected;
}

namespace {

// One line of settings text as the reader sees it.
struct ScannedLine {
  // `nothing` is a blank or comment line, `skipped` loses that line alone, and `unreadable` makes
  // parse_dotenv reject the whole text.
  enum class What { nothing, skipped, unreadable, entry };
  What what = What::nothing;
  // The views in this struct point into the scanned text and must not outlive it.
  std::string_view line;  // without its line end
  std::string why;        // skipped or unreadable: the reason
  std::string_view key;
  std::string_view raw;  // entry: the value as written (quotes included), inside `line`
  std::string value;     // entry: the value read
};

// Calls f(ScannedLine&&, std::string_view line_end) for every line of the
// text, in order; the line ends ("\n", "\r\n" or none) are handed on so a
// caller can rebuild the text byte for byte.
template <class F>
void scan_dotenv(std::string_view text, F&& f) {
  // Holds keys of this text only: a name set just in the process environment expands to nothing.
  Earlier earlier;
  std::size_t lineno = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    std::string_view end = nl == std::string_view::npos ? std::string_view{} : text.substr(nl, 1);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      // Widens the line end to take in the carriage return: "\r\n" has size 2, and a last line
      // ending in a bare "\r" has size 1.
      end = std::string_view(line.data() + line.size(), end.size() + 1);
    }
    ScannedLine s;
    s.line = line;
    const std::string number = "line " + std::to_string(lineno);
    // Tested before comments are recognised, so an overlong comment line is reported too.
    if (line.size() > kMaxDotEnvLineBytes) {
      s.what = ScannedLine::What::skipped;
      s.why = number + named_key(line) + " is longer than " + std::to_string(kMaxDotEnvLineBytes) +
              " bytes and is skipped";
    } else if (line.find('\0') != std::string_view::npos) {
      s.what = ScannedLine::What::skipped;
      s.why = number + named_key(line) + " holds a NUL byte and is skipped";
    } else if (std::string_view t = trim_line_blanks(line); !t.empty() && t.front() != '#') {
      t = strip_comment(t);
      std::size_t sep = separator(t);
      std::string_view key =
          sep == std::string_view::npos ? std::string_view{} : trim_line_blanks(t.substr(0, sep));
      // "export K=1" gives K, but "exportK=1" and "export=1" keep their key as written.
      if (key.starts_with("export") && key.size() > 6 && is_blank(key[6]))
        key = trim_line_blanks(key.substr(6));
      if (sep == std::string_view::npos) {
        s.what = ScannedLine::What::unreadable;
        s.why = number + " has no separator between key and value (\"=\" or \":\")";
      } else if (key.empty()) {
        s.what = ScannedLine::What::skipped;
        s.why = number + " has an empty key and is skipped";
      } else {
        s.what = ScannedLine::What::entry;
        s.key = key;
        s.raw = trim_line_blanks(t.substr(sep + 1));
        const std::string_view raw = s.raw;
        // The size test stops a lone quote from serving as both ends. Single quotes switch off
        // both escapes and references.
        if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
          s.value = std::string(raw.substr(1, raw.size() - 2));
        } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
          s.value = expand(unescape_double_quoted(raw.substr(1, raw.size() - 2)), earlier);
        } else {
          s.value = expand(raw, earlier);
        }
        // emplace keeps the first value, matching the loader: after A=1 and A=2, B=$A reads as 1.
        earlier.emplace(std::string(key), s.value);
      }
    }
    f(std::move(s), end);
  }
}

}  // namespace

std::expected<DotEnvText, std::string> parse_dotenv(std::string_view text) {
  DotEnvText out;
  std::optional<std::string> unreadable;
  scan_dotenv(text, [&](ScannedLine&& s, std::string_view) {
    // The scan cannot be stopped early, so lines after the first unreadable one are passed over
    // here and that first reason is the one returned.
    if (unreadable) return;
    switch (s.what) {
      case ScannedLine::What::nothing:
        break;
      case ScannedLine::What::skipped:
        out.skipped.push_back(std::move(s.why));
        break;
      case ScannedLine::What::unreadable:
        unreadable = std::move(s.why);
        break;
      case ScannedLine::What::entry:
        out.entries.push_back({std::string(s.key), std::move(s.value)});
        break;
    }
  });
  if (unreadable) return std::unexpected(std::move(*unreadable));
  return out;
}

std::string mask_dotenv_value(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  scan_dotenv(text, [&](ScannedLine&& s, std::string_view end) {
    if (s.what == ScannedLine::What::entry && s.key == key && s.value == value && !value.empty() &&
        s.value != kSecretMask) {
      // Keep everything around the value: blanks, separator, quotes, comment.
      const std::size_t at = static_cast<std::size_t>(s.raw.data() - s.line.data());
      const bool quoted = s.raw.size() >= 2 && (s.raw.front() == '"' || s.raw.front() == '\'') &&
                          s.raw.back() == s.raw.front();
      // Quotes stay outside the cut. In `export K="abc" # x` the raw value starts at 9 and is 5
      // long, so bytes 0 to 9 are kept, then the mask, then everything from byte 13, the closing
      // quote.
      const std::size_t inner = quoted ? 1 : 0;
      out.append(s.line.substr(0, at + inner));
      out.append(kSecretMask);
      out.append(s.line.substr(at + s.raw.size() - inner));
    } else {
      out.append(s.line);
    }
    out.append(end);
  });
  return out;
}

std::string DotEnvVariable(const std::string& key) {
  auto text = read_file(std::string(kSettingsFile));
  std::expected<DotEnvText, std::string> parsed =
      text ? parse_dotenv(*text) : std::unexpected(text.error());
  std::vector<std::string> first_reports;
  if (parsed) {
    auto& e = env();
    std::unique_lock lk(e.mu);
    // Present keys win, so editing a value in the file has no effect on a running process; only
    // new keys are picked up.
    for (auto& entry : parsed->entries) e.values.try_emplace(entry.key, entry.value);
    for (auto& why : parsed->skipped)
      if (e.reported.insert(why).second) first_reports.push_back(why);
  }
  log_info("DotEnvVariable - reading tarvo.env", LogGate::None);
  for (const auto& why : first_reports) log_error("DotEnvVariable - " + why, LogGate::None);
  if (!parsed) {
    log_error("DotEnvVariable - " + parsed.error(), LogGate::None);
    return "";
  }
  // Locks `mu` again, which is why the block above had to end first.
  std::string value = environment_value(key);
  log_info("DotEnvVariable - reading tarvo.env for key=" + key +
               " and value=" + (is_protected_setting(key) ? std::string(kSecretMask) : value),
           LogGate::None);
  return value;
}

// Returns a copy, made under the lock, so the result stays valid while other threads add keys.
std::string environment_value(std::string_view name) {
  auto& e = env();
  std::shared_lock lk(e.mu);
  auto it = e.values.find(std::string(name));
  return it == e.values.end() ? std::string() : it->second;
}

std::string setting(std::string_view name) {
  auto& v = vars();
  std::shared_lock lk(v.mu);
  auto it = v.values.find(name);
  return it == v.values.end() ? std::string() : it->second;
}

// With an empty host the port is ignored. "kafka1" and 9092 give "kafka1:9092".
std::string cluster_address(std::string_view brokerhost, std::int64_t brokerport) {
  if (brokerhost.empty()) return setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  std::string address(brokerhost);
  address += ':';
  address += std::to_string(brokerport);
  return address;
}

// Replaces an existing value, unlike the settings environment, where the first one stays.
void set_setting(std::string_view name, std::string value) {
  auto& v = vars();
  std::unique_lock lk(v.mu);
  v.values.insert_or_assign(std::string(name), std::move(value));
}

// No range is checked here; load_setting does that when it stores a table row.
std::int64_t setting_int(std::string_view name, std::int64_t fallback) {
  auto n = common::parse_whole(setting(name));
  return n ? *n : fallback;
}

// The first lock is released before the second is taken, so the two resets are not one atomic
// step.
void reset_settings_for_testing() {
  {
    auto& e = env();
    std::unique_lock lk(e.mu);
    e.seed_locked();
  }
  auto& v = vars();
  std::unique_lock lk(v.mu);
  v.values.clear();
}

}  // namespace tarvo::core
