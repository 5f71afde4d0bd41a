#include "preprocess/kafka_sink.hpp"

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::preprocess {
namespace {

class ProducerSink : public RecordSink {
 public:
  explicit ProducerSink(int enabletls) : enabletls_(enabletls), producer_(kafka::request_producer(enabletls)) {}
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string& key) override {
    const kafka::SendResult r = kafka::Startproducerfast(producer_, topic, record, key);
    return {r.error, r.partition, r.offset};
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
