/*
 * Turns a KolpCall into one HTTP GET and sorts the result into three outcomes: not made, no
 * answer, or a reply whose body may be cut short. In call_kolp the address is checked first, then
 * the URL is built, the time bound set, and the body gathered through a Sink that points into the
 * reply. The folder check at the end is independent of the calls and compares resolved paths with
 * a list of roots built each time. Nothing is kept here between calls except libcurl's global
 * set-up, which has to precede the first handle.
 */
#include "outbound/kolp/kolp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "outbound/outbound_http.hpp"

namespace tarvo::outbound::kolp {

namespace {

constexpr std::int64_t kDefaultTimeoutSeconds = 600;
constexpr std::int64_t kDefaultTrainingTimeoutSeconds = 21600;
constexpr int kDefaultMaxParallel = 16;
// 64 * 1,048,576 = 67,108,864 bytes; a body of exactly this size still passes.
constexpr std::size_t kMaxBody = 64u << 20;

// Zero, a negative number or text that does not parse counts as unset, so callers can rely on a
// result above 0 as long as their fallback is.
std::int64_t setting_or(const char* name, std::int64_t fallback) {
  const std::string v = core::setting(name);
  if (v.empty()) return fallback;
  const auto n = core::parse_whole_number(v);
  return n && *n > 0 ? *n : fallback;
}

struct Sink {
  std::string* out;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  // Tested before appending, so the body never grows past the limit. Returning fewer bytes than
  // were handed over makes libcurl end the transfer with a write error; the flag is what lets
  // call_kolp name the real cause.
  if (sink->out->size() + bytes > kMaxBody) {
    sink->overflow = true;
    return 0;
  }
  sink->out->append(data, bytes);
  return bytes;
}

// Compares whole path components, not characters: "/data/models2" is not inside "/data/models",
// though its text begins the same way. The root itself counts as inside. Both paths must have been
// through resolved() first.
bool inside(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a root ending in "/"
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

// weakly_canonical accepts a path whose last parts do not exist yet, so a folder still to be
// created can be checked. An empty result means the path could not be made absolute;
// allowed_folder refuses such a target and skips such a root.
std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return canon;
}

}  // namespace

std::string_view path_text(KolpPath path) {
  switch (path) {
    case KolpPath::training:
      return "/tarvotraining";
    case KolpPath::hyperpredict:
      return "/hyperpredict";
    case KolpPath::optimize:
      return "/kolpoptimize";
    case KolpPath::anomaly_train:
      return "/tarvoanomalytrainkolp";
    case KolpPath::anomaly_predict:
      return "/tarvoanomalypredictkolp";
  }
  return "/";
}

bool training_cap(KolpPath path) {
  return path == KolpPath::training || path == KolpPath::anomaly_train;
}

std::expected<std::string, std::string> base_url(std::string_view kolphost, std::int64_t kolpport) {
  if (kolpport < 1 || kolpport > 65535) {
    return std::unexpected("the engine port " + std::to_string(kolpport) + " is not a port");
  }
  std::string_view rest;
  if (kolphost.starts_with("http://")) {
    rest = kolphost.substr(7);
  } else if (kolphost.starts_with("https://")) {
    rest = kolphost.substr(8);
  } else {
    return std::unexpected(std::string("the engine address must start with http:// or https://"));
  }
  if (rest.empty()) return std::unexpected(std::string("the engine address names no host"));
  for (unsigned char c : rest) {
    // User-info, paths, queries, blanks and control characters have no place
    // in a host name; refusing them keeps credentials out of URLs and lines.
    if (c <= ' ' || c == 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\') {
      return std::unexpected(std::string("the engine address holds more than a host"));
    }
  }
  const std::string host_port = std::string(rest) + ":" + std::to_string(kolpport);
  const std::string allowed = core::setting("KOLPALLOWEDHOSTS");
  if (!allowed.empty()) {
    bool listed = false;
    for (const auto& entry : common::split(allowed, ',')) {
      listed = listed || common::trim_blanks_and_tabs(entry) == host_port;
    }
    if (!listed) {
      return std::unexpected("the engine address " + host_port + " is not in KOLPALLOWEDHOSTS");
    }
  }
  return std::string(kolphost) + ":" + std::to_string(kolpport);
}

std::chrono::milliseconds total_timeout(std::int64_t timeout, KolpPath path) {
  const std::int64_t cap_s =
      training_cap(path) ? setting_or("KOLPTRAININGTIMEOUTSECONDS", kDefaultTrainingTimeoutSeconds)
                         : setting_or("KOLPTIMEOUTSECONDS", kDefaultTimeoutSeconds);
  // Every engine call counts `timeout` in seconds: a caller's shorter wait
  // ends the call then; none of its own (zero, negative) or one beyond the
  // cap is the cap.
  if (timeout <= 0 || timeout > cap_s) return std::chrono::milliseconds{cap_s * 1000};
  return std::chrono::milliseconds{timeout * 1000};
}

// The upper limit of 1024 also keeps the narrowing to int from changing the value.
int max_parallel() {
  return static_cast<int>(
      std::min<std::int64_t>(setting_or("KOLPMAXPARALLEL", kDefaultMaxParallel), 1024));
}

std::string call_url(const std::string& base, const KolpCall& call) {
  return base + std::string(path_text(call.path)) + "?" + form_encode(call.query);
}

std::expected<KolpReply, KolpError> call_kolp(const KolpCall& call) {
  auto base = base_url(call.kolphost, call.kolpport);
  if (!base) return std::unexpected(KolpError{KolpFailure::not_made, base.error()});
  const std::string url = call_url(*base, call);
  ensure_curl_global_init();
  CurlHandle handle = make_curl();
  CURL* c = handle.get();
  if (c == nullptr) return std::unexpected(KolpError{KolpFailure::not_made, "no HTTP client"});
  KolpReply reply;
  Sink sink{&reply.body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Connection: close");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // libcurl does not copy this list, so it may be freed only after the transfer has ended.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // A redirect would lead to an address base_url has not checked. A 3xx answer therefore comes
  // back as it is, with success() false.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The query carries identifiers and estimates: it goes to the engine
  // directly, never through a proxy named by http_proxy or ALL_PROXY.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // A training call may stay silent for hours; the probes let a vanished peer be noticed before
  // the total timeout.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  // Counts within the total timeout: an unreachable host fails after 10 seconds instead of using
  // up a training call's hours.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(total_timeout(call.timeout, call.path).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A silent engine holds the call no longer than its caller waits for it.
  std::function<bool()> gone;
  give_up_when_caller_gone(c, gone);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // Read after failed transfers too, because the status decides below between an error and a
  // partial reply. It stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc == CURLE_OK) return reply;
  // Most specific cause first: on an overflow libcurl itself knows only that writing failed. It
  // may also leave errbuf empty, hence the general text for the code at the end.
  std::string error = sink.overflow ? "reply larger than " + std::to_string(kMaxBody) + " bytes"
                      : rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCallerGone)
                      : errbuf[0] != '\0'               ? std::string(errbuf)
                                                        : std::string(curl_easy_strerror(rc));
  if (reply.status == 0) return std::unexpected(KolpError{KolpFailure::not_sent, std::move(error)});
  // A 200 whose body breaks off keeps its status and the bytes read so far, so success() alone
  // does not prove a whole body; read_error has to be looked at as well.
  reply.read_error = std::move(error);
  return reply;
}

std::expected<std::filesystem::path, std::string> allowed_folder(std::string_view folder) {
  // System calls take the path as a C string and would stop at the NUL, opening a different folder
  // from the one checked here.
  if (folder.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("the folder name holds a NUL byte"));
  }
  if (folder.size() > 4096) return std::unexpected(std::string("the folder name is too long"));
  const std::filesystem::path requested{std::string(folder)};
  // Has to look at the name as given, since resolving removes the ".." parts. Only a whole
  // component counts: "a..b" passes, "a/../b" does not.
  for (const auto& part : requested) {
    if (part == "..") return std::unexpected(std::string("outside the allowed folders"));
  }
  const std::filesystem::path target = resolved(requested);
  if (target.empty()) return std::unexpected(std::string("outside the allowed folders"));
  std::vector<std::string> roots = {"."};
  for (const char* name : {"FULLPATHTOTRAININGDATA", "PATHTOALGOS"}) {
    const std::string v = core::setting(name);
    if (!v.empty()) roots.push_back(v);
  }
  for (const auto& r : common::split(core::setting("TARVOPATHROOTS"), ':')) {
    if (!r.empty()) roots.push_back(r);
  }
  for (const auto& r : roots) {
    const std::filesystem::path root = resolved(r);
    // Returns the resolved path rather than the given text, so the caller receives the very path
    // that was compared. One matching root is enough.
    if (!root.empty() && inside(target, root)) return target;
  }
  return std::unexpected(std::string("outside the allowed folders"));
}

}  // namespace tarvo::outbound::kolp
