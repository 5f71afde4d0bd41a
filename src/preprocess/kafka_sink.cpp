/*
 * Delivers a pass's records to Kafka through one producer, looked up from enabletls when the sink
 * is built and kept for its lifetime. Single sends return their own result, a batch is handed over
 * whole before its answers are awaited, and array messages go to the streams writer. Callers hold
 * the sink only as a shared RecordSink.
 */
#include "preprocess/kafka_sink.hpp"

#include <condition_variable>
#include <mutex>

#include "core/logline.hpp"

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::preprocess {
namespace {

class ProducerSink : public RecordSink {
 public:
  explicit ProducerSink(int enabletls)
      : enabletls_(enabletls), producer_(kafka::request_producer(enabletls)) {}
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string& key) override {
    const kafka::SendResult r = kafka::Startproducerfast(producer_, topic, record, key);
    return {r.error, r.partition, r.offset};
  }
  std::vector<SinkResult> send_many(const std::vector<Keyed>& records) override {
    std::vector<SinkResult> out(records.size());
    if (!producer_) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        out[i] = send(records[i].topic, records[i].record, records[i].key);
      }
      return out;
    }
    // Every record is handed to the producer first and the answers are
    // awaited together: one round trip per batch instead of one per record.
    struct Pending {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t left;
    };
    // Shared with the callbacks, so the mutex and condition variable outlive this call even if the
    // last callback is still unlocking when the waiter returns.
    auto pending = std::make_shared<Pending>();
    pending->left = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Keyed& k = records[i];
      // out is captured by reference, so this function must not return before the last callback
      // has run; i puts each answer in its record's slot, whatever the order of arrival.
      producer_->send_then({k.topic, k.key, k.record, -1}, [pending, &out, i](kafka::SendResult r) {
        std::lock_guard lock(pending->mutex);
        out[i] = {r.error, r.partition, r.offset};
        if (--pending->left == 0) pending->done.notify_all();
      });
    }
    // Locked only after the loop, since a callback run inside send_then needs this mutex. The
    // predicate also covers answers already in and an empty batch, where left starts at 0.
    std::unique_lock lock(pending->mutex);
    pending->done.wait(lock, [&] { return pending->left == 0; });
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!out[i].error.empty()) {
        core::log_warn("Startproducerfast Sending message - " + records[i].topic + ":" +
                       out[i].error);
      }
    }
    return out;
  }
  void send_array(const std::string& topic, const std::vector<std::string>& records,
                  const std::string& identifier, std::int64_t topicid) override {
    streams::formatjsonforpreprocessproducer(topic, records, identifier, topicid, enabletls_);
  }

 private:
  int enabletls_;
  kafka::ProducerPtr producer_;
};

}  // namespace

std::shared_ptr<RecordSink> request_sink(int enabletls) {
  return std::make_shared<ProducerSink>(enabletls);
}

}  // namespace tarvo::preprocess
