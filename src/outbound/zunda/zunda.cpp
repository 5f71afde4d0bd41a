/*
 * Asks a list of algorithm servers over HTTP and hands back the first usable answer.
 * getzundaservers builds the list and the total time-out from the settings and has to run first,
 * since with an empty list each request ends in an error. zunda_record walks copies of the entries
 * in order through zunda_failover and adds two members to the JSON reply, while zunda_list asks
 * one server, which must be in the list. The list, the limits and the usage recorder are
 * process-wide, each behind its own mutex, and are copied out so that no lock is held during a
 * network call.
 */
#include "outbound/zunda/zunda.hpp"

#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "core/settings_table.hpp"
#include "json/json.hpp"
#include "outbound/zunda/replies.hpp"

namespace tarvo::outbound {

namespace {

// Takes the place of the token in logged URLs; the real query goes only to the server.
constexpr std::string_view kMask = "********************";
constexpr std::int64_t kDefaultTimeoutSeconds = 60;

// Readers share this lock while copying the list; replacing or clearing it takes the lock alone.
std::shared_mutex g_list_mu;
std::vector<std::string> g_list;

std::mutex g_limits_mu;
std::mutex g_recorder_mu;
ZundaUsageRecorder g_recorder;

// The recorder is copied under the lock and called after its release, so a slow recorder blocks
// nobody and one that installs another cannot deadlock.
void record_usage(const std::string& topic, const ZundaServer& server, std::size_t bytes,
                  const std::optional<std::string>& client_address) {
  ZundaUsageRecorder recorder;
  {
    std::lock_guard lock(g_recorder_mu);
    recorder = g_recorder;
  }
  if (recorder) recorder(topic, server, bytes, client_address);
}

HttpLimits g_limits{std::chrono::seconds(10), std::chrono::seconds(60), 16u << 20};

// The process-wide client: reusable handles, each keeping its connections.
class HandlePool {
 public:
  // The handle leaves the pool while in use, because a libcurl easy handle must not serve two
  // threads at once. The result can be null when libcurl cannot create one.
  CurlHandle take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CurlHandle h = std::move(free_.back());
        free_.pop_back();
        return h;
      }
    }
    return make_curl();
  }
  // Caps the idle handles at 64, not the calls running at once: a handle returned to a full pool
  // is destroyed, and its connections close with it.
  void give(CurlHandle h) {
    std::lock_guard lock(mu_);
    if (free_.size() < 64) free_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<CurlHandle> free_;
};

HandlePool& pool() {
  static HandlePool p;
  return p;
}

HttpResult zunda_get(const std::string& url) {
  CurlHandle h = pool().take();
  if (!h) return {HttpResult::Kind::request_failed, 0, {}, "cannot start the HTTP client"};
  HttpRequest req;
  req.url = url;
  HttpResult r = http_perform(h.get(), req, zunda_limits());
  pool().give(std::move(h));
  return r;
}

// A port text; 0 when it is not a whole number that fits an int.
int whole_number(std::string_view t) {
  const auto v = common::parse_whole(t);
  return v && *v >= INT_MIN && *v <= INT_MAX ? static_cast<int>(*v) : 0;
}

// Pads to three fields so that parse_entry can index 0 to 2 even for a short entry; further fields
// stay but are not read.
std::vector<std::string> split3(const std::string& entry) {
  std::vector<std::string> parts = common::split(entry, ',');
  parts.resize(std::max<std::size_t>(parts.size(), 3));
  return parts;
}

ZundaServer parse_entry(const std::string& entry) {
  auto parts = split3(entry);
  ZundaServer s;
  s.server = parts[0];
  s.port = whole_number(parts[1]);
  s.micro = parts[2] == "na" ? "" : parts[2];
  return s;
}

// An empty list (nothing loaded yet) and a list holding just the marker both count as no servers.
bool has_servers(const std::vector<std::string>& list) {
  return !list.empty() && !(list.size() == 1 && list[0] == kNoZundaServers);
}

// The first byte must be the brace, so an array, a bare value or a reply with leading blanks is
// refused even when it is valid JSON.
bool is_json_object(const std::string& text) {
  return !text.empty() && text.front() == '{' && json::is_valid(text);
}

}  // namespace

// The new list is built locally and swapped in at the end, so readers see the old list or the new
// one, never a half-filled one.
void getzundaservers() {
  core::log_info("getzundaservers Checking ZUNDA servers");
  std::vector<std::string> list;
  auto entry = [](const std::string& server, const std::string& port, const std::string& micro) {
    return server + "," + port + "," + (micro.empty() ? std::string("na") : micro);
  };
  const std::string first = core::DotEnvVariable("ZUNDA_ALGORITHM_SERVER");
  if (first.empty()) {
    // Without the unnumbered first server the numbered ones are not read at all.
    list.emplace_back(kNoZundaServers);
  } else {
    list.push_back(entry(first, core::DotEnvVariable("ZUNDA_ALGORITHM_SERVER_PORT"),
                         core::DotEnvVariable("ZUNDA_ALGORITHM_SERVER_MICROSERVICE")));
    // The first gap ends the list: with 1, 2 and 4 set, server 4 is not read.
    for (int i = 1; i <= 10000; i++) {
      const std::string base = "ZUNDA_ALGORITHM_SERVER" + std::to_string(i);
      const std::string server = core::DotEnvVariable(base);
      if (server.empty()) break;
      list.push_back(entry(server, core::DotEnvVariable(base + "_PORT"),
                           core::DotEnvVariable(base + "_MICROSERVICE")));
    }
    for (std::size_t i = 0; i < list.size(); i++)
      core::log_info("getzundaservers Checking ZUNDA servers - " + std::to_string(i + 1) + ": " +
                     list[i]);
  }
  // Starts from the current limits so that the connect time-out and the body cap stay as they are.
  HttpLimits limits = zunda_limits();
  auto secs = common::parse_whole(core::load_setting("ZUNDA_TIMEOUT_SECONDS"));
  // A value that does not parse, zero or a negative number falls back to 60 seconds. The bound
  // holds for one server, so three servers that connect but stay silent can take 180 seconds in
  // one walk.
  limits.total_timeout = std::chrono::seconds(secs && *secs > 0 ? *secs : kDefaultTimeoutSeconds);
  set_zunda_limits(limits);
  std::unique_lock lock(g_list_mu);
  g_list = std::move(list);
}

std::vector<std::string> zundaservers() {
  std::shared_lock lock(g_list_mu);
  return g_list;
}

std::string zunda_url(const ZundaServer& s, std::string_view query) {
  std::string url = s.server + ":" + std::to_string(s.port);
  if (!s.micro.empty()) url += "/" + s.micro;
  url += "/?";
  url += query;
  return url;
}

// NoServersListed and NoHost have an empty text, so a caller that shows the result must expect
// that.
std::string_view zunda_error_text(ZundaError error) {
  switch (error) {
    case ZundaError::BackupTried:
      return kZundaBackupTried;
    case ZundaError::Unreadable:
      return kZundaUnreadable;
    case ZundaError::NoneReached:
      return kZundaNoneReached;
    case ZundaError::NotListed:
      return kZundaNotListed;
    case ZundaError::Unreachable:
      return kZundaUnreachable;
    case ZundaError::NoServersListed:
    case ZundaError::NoHost:
      return {};
  }
  return {};
}

// Tries the servers in list order and returns at the first accepted body. The callback runs once
// for each failed server, the last one included, so two refused servers report BackupTried twice
// before NoneReached is returned. A walk ended because the client has gone also returns
// NoneReached.
std::expected<ZundaAnswer, ZundaError> zunda_failover(const std::string& query,
                                                      const std::string& masked_query,
                                                      const ReplyWriter& failed,
                                                      const ZundaWalk& walk) {
  for (const std::string& entry : zundaservers()) {
    if (entry == kNoZundaServers) break;
    ZundaServer s = parse_entry(entry);
    if (s.server.empty()) break;
    // Nobody waits for an answer any more: the next server is not asked.
    if (core::request_gone()) break;
    core::log_info(walk.log_name + " " + walk.url_prefix + zunda_url(s, masked_query));
    HttpResult r = zunda_get(zunda_url(s, query));
    if (r.kind == HttpResult::Kind::request_failed) {
      if (failed) failed(ZundaError::BackupTried);
      core::log_error(walk.log_name + " " + walk.connect_error_line);
      core::log_warn(walk.log_name + " " + s.server + ":" + std::to_string(s.port) +
                     " failed: " + r.error);
      continue;
    }
    // Without an acceptable check any body read whole is taken. The HTTP status plays no part
    // here, so an error page is turned down only by that check.
    if (r.kind == HttpResult::Kind::body_unreadable ||
        (walk.acceptable && !walk.acceptable(r.body))) {
      if (failed) failed(ZundaError::Unreadable);
      core::log_error(walk.log_name + " " + walk.read_error_line);
      // The error text is empty when the transfer succeeded and the acceptable check refused the
      // body.
      core::log_warn(
          walk.log_name + " " + s.server + ":" + std::to_string(s.port) + " failed: " +
          (r.error.empty() ? std::string("the reply is not the expected JSON object") : r.error));
      continue;
    }
    return ZundaAnswer{std::move(s), std::move(r.body)};
  }
  return std::unexpected(ZundaError::NoneReached);
}

void install_zunda_usage_recorder(ZundaUsageRecorder recorder) {
  std::lock_guard lock(g_recorder_mu);
  g_recorder = std::move(recorder);
}

// Replaces the last cut bytes with the members and a closing brace: {"a":1} with cut 1 and members
// ,"k":2 becomes {"a":1,"k":2}. A body no longer than cut gives no value. The result is not
// checked here; a trailing newline, for example, would leave the old brace in place and make
// invalid JSON.
std::optional<std::string> extend_zunda_reply(const std::string& body, std::size_t cut,
                                              const std::string& members) {
  if (body.size() <= cut) return std::nullopt;
  std::string out = body.substr(0, body.size() - cut);
  out += members;
  out += '}';
  return out;
}

std::expected<std::string, ZundaError> zunda_record(const ZundaRecordRequest& q,
                                                    const ReplyWriter& failed) {
  core::log_info("callzunda");
  const std::string key = q.getoptimal == 1 ? "getoptimal" : "hyperpredict";
  if (!has_servers(zundaservers())) {
    core::log_error("callzunda There are no ZUNDA servers listed in tarvo.env");
    return std::unexpected(ZundaError::NoServersListed);
  }
  // The separating commas stay literal while the values are escaped, so a comma in the data cannot
  // split a field: algokey "m1", data "1,2" and token "t" give hyperpredict=m1,1%2C2,t. Empty data
  // drops its field together with its comma.
  std::string head = key + "=" + query_escape(q.algokey) + ",";
  if (!q.inputdata.empty()) head += query_escape(q.inputdata) + ",";
  const std::string query = head + query_escape(q.zundatoken);
  const std::string masked = head + std::string(kMask);
  // How many bytes at the end of the reply make way for the new members; the acceptable check
  // below refuses a reply whose end does not fit this count.
  const std::size_t cut = q.getoptimal == 1 ? 9 : 1;
  const std::string members = ",\"ProducerId\":" + json::quote_text(q.producerid) +
                              ",\"kafkakey\":" + json::quote_text(q.vkey);
  ZundaWalk walk;
  walk.log_name = "callzunda";
  walk.url_prefix = "ZUNDAURL - ";
  walk.connect_error_line = "Cannot read response from ZUNDA server.  Check the ZUNDA server.";
  walk.read_error_line = walk.connect_error_line;
  // Tests the extended text, not the raw reply, so a body that cannot take the members counts as
  // unreadable and the next server is asked.
  walk.acceptable = [&](const std::string& body) {
    auto rec = extend_zunda_reply(body, cut, members);
    return rec && is_json_object(*rec);
  };
  auto answer = zunda_failover(query, masked, failed, walk);
  if (!answer) {
    core::log_error("callzunda Cannot read response from ZUNDA server.  Check the ZUNDA server.");
    return std::unexpected(answer.error());
  }
  // Has a value, since the acceptable check already built the same text from the same body, cut
  // and members.
  std::string record = *extend_zunda_reply(answer->body, cut, members);
  // Counts the extended record, added members included, and runs only after success.
  record_usage(q.topic, answer->server, record.size(), q.client_address);
  return record;
}

std::string callzunda(const std::string& inputdata, const std::string& zundatoken,
                      const std::string& topic, int getoptimal, const ReplyWriter& reply,
                      const std::string& producerid, const std::string& algokey,
                      const std::optional<std::string>& client_address, const std::string& vkey) {
  // The braces fill the request by position, and as most fields are strings, a swapped pair would
  // still compile.
  auto record = zunda_record(
      {inputdata, zundatoken, topic, getoptimal, producerid, algokey, client_address, vkey}, reply);
  // Failure shows as an empty string plus a reply call, which comes on top of those already made
  // for single servers during the walk.
  if (record) return std::move(*record);
  if (reply) reply(record.error());
  return {};
}

std::expected<std::string, ZundaError> zunda_list(const std::string& hostport,
                                                  const std::string& microservice,
                                                  const std::string& zundatoken) {
  core::log_info("callzundalist");
  if (hostport.empty()) return std::unexpected(ZundaError::NoHost);
  // Only listed servers are asked: the request names the server, and the
  // service must not fetch arbitrary addresses with its token.
  bool listed = false;
  for (const std::string& entry : zundaservers()) {
    if (entry == kNoZundaServers) break;
    ZundaServer s = parse_entry(entry);
    if (s.server + ":" + std::to_string(s.port) == hostport && s.micro == microservice) {
      listed = true;
      break;
    }
  }
  if (!listed) {
    core::log_warn("callzundalist ZUNDA server " + hostport +
                   " is not in the list of algorithm servers");
    return std::unexpected(ZundaError::NotListed);
  }
  std::string base = hostport;
  if (!microservice.empty()) base += "/" + microservice;
  base += "/?listalgoinfo=";
  core::log_info("callzundalist ZUNDAURL - " + base + std::string(kMask));
  HttpResult r = zunda_get(base + query_escape(zundatoken));
  if (r.kind == HttpResult::Kind::request_failed) {
    core::log_warn("callzundalist Cannot read response from ZUNDA server.  Check the ZUNDA server");
    return std::unexpected(ZundaError::Unreachable);
  }
  // An empty body counts as unreadable; any other body is returned without checking that it is
  // JSON.
  if (r.kind == HttpResult::Kind::body_unreadable || r.body.empty()) {
    core::log_warn("callzundalist Cannot read response from ZUNDA server.  Check the ZUNDA server");
    return std::unexpected(ZundaError::Unreadable);
  }
  return std::move(r.body);
}

std::string callzundalist(const std::string& hostport, const std::string& microservice,
                          const std::string& zundatoken, const ReplyWriter& reply) {
  auto list = zunda_list(hostport, microservice, zundatoken);
  if (list) return std::move(*list);
  if (reply) reply(list.error());
  return {};
}

// Applies to requests started afterwards; one already running keeps the copy it took.
void set_zunda_limits(const HttpLimits& limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}

HttpLimits zunda_limits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

// Clears the list only; the limits, the recorder and the pooled handles stay.
void reset_zunda_for_testing() {
  std::unique_lock lock(g_list_mu);
  g_list.clear();
}

}  // namespace tarvo::outbound
