// Test helpers for reads on cluster S: writing messages where a test wants them.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace tarvo::streams::testutil {

// Writes the values, in order, to one partition of a topic on cluster S (or
// on the broker at `bootstrap` when one is given) and waits until every one
// is stored. Returns the offsets they got.
inline std::vector<std::int64_t> produce(const std::string& topic, int partition,
                                         const std::vector<std::string>& values,
                                         const std::string& bootstrap = "") {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string brokers = bootstrap.empty() ? tarvo::test::kafka_plain().bootstrap : bootstrap;
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_conf_set(conf, "message.max.bytes", "2000000", err, sizeof err);
  struct Sink {
    std::vector<std::int64_t> offsets;
    std::string failure;
  } sink;
  rd_kafka_conf_set_opaque(conf, &sink);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    auto* s = static_cast<Sink*>(opaque);
    if (m->err)
      s->failure = rd_kafka_err2str(m->err);
    else
      s->offsets.push_back(m->offset);
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) throw std::runtime_error(err);
  for (const auto& v : values) {
    // One at a time keeps the offsets in the order of the list.
    rd_kafka_resp_err_t e =
        rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                          RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                          RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (e) {
      rd_kafka_destroy(rk);
      throw std::runtime_error(rd_kafka_err2str(e));
    }
    rd_kafka_flush(rk, 30000);
  }
  rd_kafka_flush(rk, 30000);
  rd_kafka_destroy(rk);
  if (!sink.failure.empty()) throw std::runtime_error(sink.failure);
  return sink.offsets;
}

// Deletes the records of a partition below an offset (moves its oldest offset).
inline void delete_below(const std::string& topic, int partition, std::int64_t offset) {
  rd_kafka_t* rk = tarvo::test::client_on_s();
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = offset;
  rd_kafka_DeleteRecords_t* del = rd_kafka_DeleteRecords_new(list);
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DeleteRecords(rk, &del, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  std::string failure = ev == nullptr
                            ? "no answer"
                            : (rd_kafka_event_error(ev) ? rd_kafka_event_error_string(ev) : "");
  if (ev) rd_kafka_event_destroy(ev);
  rd_kafka_DeleteRecords_destroy(del);
  rd_kafka_topic_partition_list_destroy(list);
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace tarvo::streams::testutil
