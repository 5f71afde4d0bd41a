// The cluster side of the copy benchmarks (/writestreamtobrokers from
// cluster S of the test services to cluster T): source topics filled with
// numbered values, topics on T made beforehand with one setting, and reads of
// whole partitions of T. The benchmark's own clients never ask a cluster to
// make a topic by naming it: reads go through consumers, which do not.
#pragma once

#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../topics.hpp"
#include "support/fixtures.hpp"

namespace tarvo::bench::copy {

using Clock = std::chrono::steady_clock;

inline rd_kafka_t* client_of(const std::string& bootstrap, rd_kafka_type_t type = RD_KAFKA_PRODUCER,
                             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  if (type == RD_KAFKA_CONSUMER) rd_kafka_conf_set(conf, "group.id", "swbench", err, sizeof err);
  for (const auto& [k, v] : extra) rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
  return rd_kafka_new(type, conf, err, sizeof err);
}

// Value i of partition p: "v<p>-<i>-" padded with dots to `bytes` (to 3,000
// bytes for every big_every-th value of partition 0 when big_every > 0).
inline void produce(const std::string& topic, int partitions, int values, std::size_t bytes,
                    int big_every = 0) {
  rd_kafka_t* rk = client_of(tarvo::test::kafka_plain().bootstrap);
  for (int p = 0; p < partitions; p++)
    for (int i = 0; i < values; i++) {
      std::string v = "v" + std::to_string(p) + "-" + std::to_string(i) + "-";
      v.resize(big_every > 0 && p == 0 && i % big_every == 0 ? 3000 : bytes, '.');
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_VALUE(v.data(), v.size()),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  rd_kafka_flush(rk, 120000);
  rd_kafka_destroy(rk);
}

// Topics on T in one request, each with one topic setting, writable once
// every partition has a leader.
inline void create_on_t(const std::vector<std::string>& topics, int partitions, const char* key,
                        const char* value) {
  rd_kafka_t* rk = client_of(tarvo::test::kafka_t_plain().bootstrap);
  char err[256];
  std::vector<rd_kafka_NewTopic_t*> made;
  for (const auto& topic : topics) {
    made.push_back(rd_kafka_NewTopic_new(topic.c_str(), partitions, 2, err, sizeof err));
    rd_kafka_NewTopic_set_config(made.back(), key, value);
  }
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_CreateTopics(rk, made.data(), made.size(), nullptr, q);
  if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000)) rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(q);
  rd_kafka_NewTopic_destroy_array(made.data(), made.size());
  for (const auto& topic : topics)
    for (int p = 0; p < partitions; p++) {
      std::int64_t lo, hi;
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 2000) != 0 &&
             Clock::now() < until) {
      }
    }
  rd_kafka_destroy(rk);
}

inline void create_on_t(const std::string& topic, int partitions, const char* key,
                        const char* value) {
  create_on_t(std::vector<std::string>{topic}, partitions, key, value);
}

struct PartitionOf {
  std::string topic;
  int partition = 0;
};

// Every record of the given partitions of T as they stand now, read by one
// consumer and handed to take(index into parts, value). Returns, per
// partition, whether T knew it (its offsets could be asked).
inline std::vector<bool> read_partitions_t(
    const std::vector<PartitionOf>& parts,
    const std::function<void(std::size_t, std::string_view)>& take,
    std::chrono::seconds within = std::chrono::seconds(300)) {
  rd_kafka_t* rk = client_of(tarvo::test::kafka_t_plain().bootstrap, RD_KAFKA_CONSUMER,
                             {{"enable.auto.commit", "false"}, {"enable.partition.eof", "true"}});
  std::vector<bool> known(parts.size(), false);
  std::vector<std::int64_t> last(parts.size(), -1);
  std::map<std::pair<std::string, int>, std::size_t> index;
  rd_kafka_topic_partition_list_t* l = rd_kafka_topic_partition_list_new(parts.size() + 1);
  for (std::size_t i = 0; i < parts.size(); i++) {
    std::int64_t lo = 0, hi = 0;
    if (rd_kafka_query_watermark_offsets(rk, parts[i].topic.c_str(), parts[i].partition, &lo, &hi,
                                         10000) != 0)
      continue;
    known[i] = true;
    if (hi <= lo) continue;
    rd_kafka_topic_partition_list_add(l, parts[i].topic.c_str(), parts[i].partition)->offset = lo;
    index[{parts[i].topic, parts[i].partition}] = i;
    last[i] = hi - 1;
  }
  std::set<std::size_t> done;
  if (l->cnt > 0) {
    rd_kafka_assign(rk, l);
    const auto until = Clock::now() + within;
    while (done.size() < index.size() && Clock::now() < until) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 200);
      if (m == nullptr) continue;
      auto at = m->rkt ? index.find({rd_kafka_topic_name(m->rkt), m->partition}) : index.end();
      if (at != index.end()) {
        if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
          done.insert(at->second);
        } else if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
          take(at->second, std::string_view(static_cast<const char*>(m->payload), m->len));
          if (m->offset >= last[at->second]) done.insert(at->second);
        }
      }
      rd_kafka_message_destroy(m);
    }
  }
  rd_kafka_topic_partition_list_destroy(l);
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return known;
}

// Every topic of both clusters whose name holds the call's topic: the copy,
// its LOG and EXCEPTION topics on T, the source on S.
inline void delete_copy_topics(const std::string& topic) {
  tarvo::bench::delete_topics_containing(tarvo::test::kafka_t_plain().bootstrap, topic);
  tarvo::bench::delete_topics_containing(tarvo::test::kafka_plain().bootstrap, topic);
}

// The copy's ends as the benchmarks' calls name them: S's plain listener,
// and the first node of T (a call names one node of its target).
inline std::string source_address() {
  return tarvo::test::kafka_plain().bootstrap;
}
inline std::string target_address() {
  const std::string t = tarvo::test::kafka_t_plain().bootstrap;
  return t.substr(0, t.find(','));
}

// The form of one copy call from S to T over PLAINTEXT, as the benchmarks
// send it.
inline httplib::Params form_of(const std::string& topic, int partitions, const std::string& from,
                               const std::string& to) {
  return {{"tarvotoken", "ADMINTOKEN"},
          {"enabletlsfrom", "0"},
          {"enabletlsto", "0"},
          {"brokercloudusernamepassfrom", ":"},
          {"brokercloudusernamepassto", ":"},
          {"brokerlistfrom", from},
          {"brokerlistto", to},
          {"topiclist", topic},
          {"partitions", std::to_string(partitions)},
          {"replicationfactorfrom", "1"}};
}

// The partitions a cut answer names for the topic ("... (topic=t partitions
// 0-2,5); ..."); nullopt when it names none.
inline std::optional<std::set<int>> named_partitions(const std::string& error,
                                                     const std::string& topic) {
  const std::string mark = "topic=" + topic + " partition";
  const auto at = error.find(mark);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + mark.size();
  if (i < error.size() && error[i] == 's') i++;
  if (i < error.size() && error[i] == ' ') i++;
  std::set<int> out;
  while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) {
    const int first = std::atoi(error.c_str() + i);
    while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) i++;
    int last = first;
    if (i < error.size() && error[i] == '-') {
      last = std::atoi(error.c_str() + ++i);
      while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) i++;
    }
    for (int p = first; p <= last; p++) out.insert(p);
    if (i < error.size() && error[i] == ',') i++;
  }
  return out;
}

// What a copy call answered.
struct Reply {
  std::string kind;  // whole, cut, error (an error naming no partition), unanswered, status <n>
  std::string body;
  std::optional<std::set<int>> cut;  // the partitions a cut names; empty when whole
};

inline Reply reply_of(const httplib::Result& r, const std::string& topic) {
  Reply out;
  if (!r) {
    out.kind = "unanswered";
  } else if (r->status != 200) {
    out.kind = "status " + std::to_string(r->status);
    out.body = r->body;
  } else if (r->body.empty()) {
    out.kind = "whole";
    out.cut = std::set<int>{};
  } else {
    out.body = r->body;
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    const std::string error = doc.is_object() && doc.contains("ERROR") && doc["ERROR"].is_string()
                                  ? doc["ERROR"].get<std::string>()
                                  : "";
    out.cut = named_partitions(error, topic);
    out.kind = out.cut ? "cut" : "error";
  }
  return out;
}

}  // namespace tarvo::bench::copy
