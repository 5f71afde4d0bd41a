// Removing what a benchmark wrote to a cluster: benchmark topics are large
// and the machine's disk is shared, so every benchmark deletes the topics it
// made before it ends (and prints what it could not delete).
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tarvo::bench {

// The names of the cluster's topics for which keep(name) holds.
inline std::vector<std::string> topics_where(const std::string& bootstrap,
                                             const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> out;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) return out;
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 30000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < md->topic_cnt; i++)
      if (keep(md->topics[i].topic)) out.emplace_back(md->topics[i].topic);
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return out;
}

// Deletes the named topics of a cluster in one request; returns how many the
// cluster deleted and prints each refusal.
inline int delete_topics(const std::string& bootstrap, const std::vector<std::string>& names) {
  if (names.empty()) return 0;
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) {
    std::fprintf(stderr, "topics not deleted (no client: %s)\n", err);
    return 0;
  }
  std::vector<rd_kafka_DeleteTopic_t*> doomed;
  for (const auto& n : names) doomed.push_back(rd_kafka_DeleteTopic_new(n.c_str()));
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DeleteTopics(rk, doomed.data(), doomed.size(), nullptr, q);
  int deleted = 0;
  if (rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 60000)) {
    std::size_t n = 0;
    const rd_kafka_topic_result_t** results =
        rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), &n);
    for (std::size_t i = 0; i < n; i++) {
      if (rd_kafka_topic_result_error(results[i]) == RD_KAFKA_RESP_ERR_NO_ERROR)
        deleted++;
      else
        std::fprintf(stderr, "topic %s not deleted: %s\n", rd_kafka_topic_result_name(results[i]),
                     rd_kafka_topic_result_error_string(results[i]));
    }
    rd_kafka_event_destroy(ev);
  } else {
    std::fprintf(stderr, "topics not deleted: no answer from %s\n", bootstrap.c_str());
  }
  rd_kafka_DeleteTopic_destroy_array(doomed.data(), doomed.size());
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  return deleted;
}

// Deletes every topic of the cluster whose name contains `part` (a
// benchmark's unique prefix); returns how many went.
inline int delete_topics_containing(const std::string& bootstrap, const std::string& part) {
  return delete_topics(bootstrap, topics_where(bootstrap, [&](const std::string& name) {
                         return name.find(part) != std::string::npos;
                       }));
}

}  // namespace tarvo::bench
