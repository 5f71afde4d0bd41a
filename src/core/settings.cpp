#include "core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/number_text.hpp"
#include "core/logline.hpp"

extern char** environ;

namespace tarvo::core {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Cuts a "#" comment unless the "#" stands inside a pair of quotes.
std::string_view strip_comment(std::string_view line) {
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
    if (c == '#') return line.substr(0, i);
  }
  return line;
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
    if (len == 0 || (braced && (j >= v.size() || v[j] != '}'))) {
      out += c;  // not a reference: keep the dollar sign as written
      continue;
    }
    auto it = earlier.find(std::string(v.substr(start, len)));
    if (it != earlier.end()) out += it->second;
    i = braced ? j : j - 1;
  }
  return out;
}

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

struct Environment {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> values;
  bool seeded = false;

  void seed_locked() {
    values.clear();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      values.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    seeded = true;
  }
  void ensure_seeded() {
    {
      std::shared_lock lk(mu);
      if (seeded) return;
    }
    std::unique_lock lk(mu);
    if (!seeded) seed_locked();
  }
};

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

std::string lower_errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("open " + path + ": " + lower_errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected("read " + path + ": " + lower_errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

bool is_protected_setting(std::string_view key) {
  static constexpr std::string_view kProtected[] = {
      "SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE", "SSL_SERVER_CERT_FILE", "CLOUD_USERNAME",
      "CLOUD_PASSWORD",       "MYSQLPASS",           "SMTP_USERNAME",        "SMTP_PASSWORD",
      "SERVICE_USERNAME",     "SERVICE_PASSWORD"};
  for (auto p : kProtected)
    if (p == key) return true;
  return false;
}

std::expected<std::vector<DotEnvEntry>, std::string> parse_dotenv(std::string_view text) {
  std::vector<DotEnvEntry> entries;
  Earlier earlier;
  std::size_t lineno = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxDotEnvLineBytes)
      return std::unexpected("line " + std::to_string(lineno) + " is longer than " +
                             std::to_string(kMaxDotEnvLineBytes) + " bytes");
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    t = strip_comment(t);
    auto eq = t.find('=');
    auto colon = t.find(':');
    std::size_t sep = eq;
    if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq))
      sep = colon;
    if (sep == std::string_view::npos)
      return std::unexpected("line " + std::to_string(lineno) +
                             " has no separator between key and value (\"=\" or \":\")");
    std::string_view key = trim(t.substr(0, sep));
    if (key.starts_with("export") && key.size() > 6 && is_blank(key[6])) key = trim(key.substr(6));
    if (key.empty()) return std::unexpected("line " + std::to_string(lineno) + " has an empty key");
    std::string_view raw = trim(t.substr(sep + 1));
    std::string value;
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
      value = std::string(raw.substr(1, raw.size() - 2));
    } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      value = expand(unescape_double_quoted(raw.substr(1, raw.size() - 2)), earlier);
    } else {
      value = expand(raw, earlier);
    }
    earlier.emplace(std::string(key), value);
    entries.push_back({std::string(key), std::move(value)});
  }
  return entries;
}

std::string DotEnvVariable(const std::string& key) {
  auto text = read_file(std::string(kSettingsFile));
  std::expected<std::vector<DotEnvEntry>, std::string> parsed =
      text ? parse_dotenv(*text) : std::unexpected(text.error());
  if (parsed) {
    auto& e = env();
    std::unique_lock lk(e.mu);
    for (auto& entry : *parsed) e.values.try_emplace(entry.key, entry.value);
  }
  log_info("DotEnvVariable - reading tarvo.env", LogGate::None);
  if (!parsed) {
    log_error("DotEnvVariable - " + parsed.error(), LogGate::None);
    return "";
  }
  std::string value = environment_value(key);
  log_info("DotEnvVariable - reading tarvo.env for key=" + key +
               " and value=" + (is_protected_setting(key) ? std::string(kSecretMask) : value),
           LogGate::None);
  return value;
}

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

void set_setting(std::string_view name, std::string value) {
  auto& v = vars();
  std::unique_lock lk(v.mu);
  v.values.insert_or_assign(std::string(name), std::move(value));
}

std::int64_t setting_int(std::string_view name, std::int64_t fallback) {
  auto n = common::parse_whole(setting(name));
  return n ? *n : fallback;
}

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
