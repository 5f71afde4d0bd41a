// A transactional producer for tests: each batch of values is one transaction
// on one partition, committed, aborted or left open until commit().
#pragma once

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace tarvo::test {

// Sends batches of values to Kafka, one transaction per batch, and reports a failed transaction
// call as a failure of the running test. The constructor registers the transactional id with the
// broker, which must happen before the first transaction. A batch sent with End::open has to be
// ended by commit() before the next send(), since a producer holds one transaction at a time.
class TransactionalProducer {
 public:
  enum class End { commit, abort, open };
  TransactionalProducer(const KafkaListener& where, const std::string& id) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", where.bootstrap.c_str(), err, sizeof err);
    for (const auto& [k, v] : where.properties)
      rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "transactional.id", id.c_str(), err, sizeof err);
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    // Throwing here means the destructor does not run, so it never sees a null handle.
    if (rk_ == nullptr) throw std::runtime_error(err);
    check(rd_kafka_init_transactions(rk_, 60000));
  }
  ~TransactionalProducer() { rd_kafka_destroy(rk_); }
  TransactionalProducer(const TransactionalProducer&) = delete;
  TransactionalProducer& operator=(const TransactionalProducer&) = delete;

  void send(const std::string& topic, const std::vector<std::string>& values, End end,
            int partition = 0) {
    check(rd_kafka_begin_transaction(rk_));
    for (const auto& v : values)
      rd_kafka_producev(rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
                        RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    // Waits up to 30 s for delivery, so that an open batch also reaches the broker before send()
    // returns.
    rd_kafka_flush(rk_, 30000);
    if (end == End::commit) commit();
    if (end == End::abort) check(rd_kafka_abort_transaction(rk_, 60000));
  }
  void commit() { check(rd_kafka_commit_transaction(rk_, 60000)); }

 private:
  // Null means success. An error object belongs to the caller, so it is destroyed after its text
  // is reported; the test then runs on.
  static void check(rd_kafka_error_t* e) {
    if (e == nullptr) return;
    ADD_FAILURE() << rd_kafka_error_string(e);
    rd_kafka_error_destroy(e);
  }
  rd_kafka_t* rk_ = nullptr;
};

}  // namespace tarvo::test
