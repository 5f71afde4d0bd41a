/*
 * Collects figures about this machine, the log folder and the registry, and joins them into one
 * JSON text by hand. The host name, its address and the log size are read first, then the registry
 * is asked five times in a row, and the alert rules are read while the text is being built. A
 * registry answer that is missing or malformed gives up the whole document, whereas a missing host
 * name, address or alert file only changes its own part. Nothing is kept between calls, so each
 * request reads everything again.
 */
#include "persist/tarvostats.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "persist/topicactive.hpp"
#include "persist/usage_rollup.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::persist {
namespace {

// The JSON text of one member of an alert rule file, or nullopt.
std::optional<std::string> alert_member(const char* file, const char* member,
                                        const char* encode_error) {
  // A file that cannot be opened counts as having no rules and is not logged; only content that is
  // not a JSON object is.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = json::parse(text.str());
  if (!doc || !doc->is_object()) {
    core::log_error("tarvostats Cannot parse json");
    return std::nullopt;
  }
  const auto it = doc->find(member);
  // A member holding a plain string, number or null is passed over silently, as if it were absent.
  if (it == doc->end() || !(it->is_array() || it->is_object())) return std::nullopt;
  auto written = json::write(*it);
  if (!written) {
    core::log_error(std::string("tarvostats ") + encode_error + written.error().message);
    return std::nullopt;
  }
  return *written;
}

std::string this_host_name(bool& ok) {
  // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut off at
  // 255 bytes still ends in a zero.
  char name[256] = {};
  ok = ::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0';
  return ok ? std::string(name) : std::string("cannot retrieve hostname");
}

// A registry answer, or nullopt (logged) when the store could not be used.
std::optional<std::string> registry(tarvodb::Op op) {
  const auto result = tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), "", op, "");
  if (!result) {
    core::log_error("tarvostats cannot read the registry - " + result.error().message);
    return std::nullopt;
  }
  return result->text();
}

// "count,sum" of operations 8 and 81.
bool two_fields(const std::string& answer, std::string& first, std::string& second) {
  // Splits at the first comma: "3,120" gives "3" and "120", while "3," is refused. Both parts are
  // written unquoted, so an empty one would leave a member without a value.
  const auto comma = answer.find(',');
  if (comma == std::string::npos) return false;
  first = answer.substr(0, comma);
  second = answer.substr(comma + 1);
  return !first.empty() && !second.empty();
}

}  // namespace

std::string last_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return "";
  std::string last;
  char text[INET_ADDRSTRLEN];
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    in_addr v4{};
    if (a->ai_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4, v6.s6_addr + 12, 4);
    } else {
      continue;
    }
    // Each success overwrites the one before, which is how the last address wins.
    if (::inet_ntop(AF_INET, &v4, text, sizeof text)) last = text;
  }
  ::freeaddrinfo(list);
  return last;
}

std::string stats_alerts() {
  const auto consumer =
      alert_member("consumeralerts.json", "ConsumerAlerts", "Cannot parse json - ");
  const auto producer =
      alert_member("produceralerts.json", "ProducerAlerts", "Cannot marshal json - ");
  std::string out = "{";
  if (consumer) out += "\"Consumer\":" + *consumer;
  if (producer) {
    // The comma depends on the consumer part, so producer rules alone still give a valid object.
    if (consumer) out += ",";
    out += "\"Producer\":" + *producer;
  }
  out += "}";
  return out;
}

std::expected<std::string, StatsError> tarvostats_document(std::string brokerhost,
                                                           std::int64_t brokerport) {
  bool host_ok = true;
  const std::string host = this_host_name(host_ok);
  if (!host_ok) core::log_warn("tarvostats cannot retrieve hostname");
  if (brokerhost.empty()) {
    const DefaultBroker broker = default_broker();
    brokerhost = broker.host;
    // The default broker replaces the port too, even when the caller passed one.
    brokerport = broker.port;
  }
  const std::string ipv4 = last_ipv4(host);
  const LogSize size = getlogsize();

  // The first registry call that cannot use the store ends the asking: each
  // would wait out the store's lock again.
  std::optional<std::string> consumers, details, topics, groups, group_details;
  consumers = registry(tarvodb::Op::ConsumerTotals);
  if (consumers) details = registry(tarvodb::Op::ConsumerDetails);
  if (details) topics = registry(tarvodb::Op::TopicTotals);
  if (topics) groups = registry(tarvodb::Op::ActiveGroups);
  if (groups) group_details = registry(tarvodb::Op::GroupDetails);
  std::string consumer_count, consumer_kb, topic_count, topic_kb;
  // The null checks must stay ahead of the two_fields calls, which dereference the answers.
  if (!consumers || !details || !topics || !groups || !group_details ||
      !two_fields(*consumers, consumer_count, consumer_kb) ||
      !two_fields(*topics, topic_count, topic_kb) || groups->empty()) {
    return std::unexpected(StatsError::RegistryUnreadable);
  }

  char megabytes[64];
  // Rounds to whole megabytes, so 12.6 is written as 13.
  std::snprintf(megabytes, sizeof megabytes, "%.0f", size.megabytes);

  std::string out = "{\"ServerDetails\":{";
  // Without an IPv4 address the whole value is empty rather than a host name with empty brackets.
  out += "\"kafkabrokerhost\":" + json::quote_text(ipv4.empty() ? "" : host + " (" + ipv4 + ")");
  out += ",\"kafkabrokerport\":" + std::to_string(brokerport);
  out += ",\"hostname\":" + json::quote_text(host);
  out += ",\"kafkaLogFolderSize(MB)\":" + std::string(megabytes);
  out += ",\"NumberofActiveGroups\":" + *groups;
  out += ",\"NumberofActiveConsumers\":" + consumer_count;
  out += ",\"TotalConsumerBytesRead(Kb)\":" + consumer_kb;
  out += ",\"NumberofActiveTopics\":" + topic_count;
  out += ",\"TotalProducerBytesWritten(Kb)\":" + topic_kb;
  out += ",\"Alerts\":" + stats_alerts();
  out += "},";
  // The two detail answers are pasted in unparsed and must bring their own member names.
  out += *details;
  out += ",";
  out += *group_details;
  // The bracket closes the array that the group answer leaves open, the brace the outer object.
  out += "]}";
  return out;
}

}  // namespace tarvo::persist
