#include "streams/producetotopicbulk.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "persist/topicactive.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::streams {
namespace {

std::vector<std::string> split_at(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// "[a b c] LENGTH=3" for the count-mismatch report lines.
std::string listed(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += core::cleanData(list[i]);
  }
  return out + "] LENGTH=" + std::to_string(list.size());
}

// Whether the whole text reads as a 64-bit floating-point number.
bool reads_as_float(const std::string& text) {
  if (text.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(text[0]);
  if (std::isspace(first)) return false;  // the number reader takes no blanks
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  std::strtod(begin, &end);
  if (end != begin + text.size()) return false;
  // Out of range is no number either (only overflow: underflow reads as 0).
  return !(errno == ERANGE && std::abs(std::strtod(begin, nullptr)) > 1.0);
}

// The failed sends of one topic: how many, and the first reason.
struct TopicFailures {
  std::int64_t count = 0;
  std::string first_reason;
};

// Collects the outcome of every send of a request, lets the handler wait
// for the last one, and bounds how many of its sends are in flight at once:
// a sender waits for room before handing on the next value, so one large
// request neither fills the shared producer's queue for everybody else nor
// holds more than kBulkInFlight values in memory of the client.
class Outcomes {
 public:
  void expect(std::int64_t n) {
    std::lock_guard g(m_);
    pending_ += n;
  }
  // Waits until fewer than kBulkInFlight sends are in flight, then counts one more.
  void start_send() {
    std::unique_lock g(m_);
    room_.wait(g, [&] { return in_flight_ < kBulkInFlight; });
    ++in_flight_;
  }
  void done(const std::string& topic, const kafka::SendResult& r, bool was_sent = true) {
    std::lock_guard g(m_);
    if (r.failed()) {
      auto& f = failures_[topic];
      if (f.count++ == 0) {
        f.first_reason =
            r.error.empty() ? "partition " + r.partition + ", offset " + r.offset : r.error;
      }
    }
    if (was_sent && in_flight_-- == kBulkInFlight) room_.notify_all();
    if (--pending_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return pending_ == 0; });
  }
  std::map<std::string, TopicFailures> failures() {
    std::lock_guard g(m_);
    return failures_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::int64_t pending_ = 0;
  std::int64_t in_flight_ = 0;
  std::map<std::string, TopicFailures> failures_;
};

struct Chunk {
  std::string topic;
  std::string producerid;
  std::vector<std::string> values;
};

// Hands a chunk's values to the producer in order; each outcome lands in
// outcomes (the sends of a chunk are pipelined, the producer keeps their order).
void producebulkchannel(const kafka::ProducerPtr& producer, const Chunk& chunk,
                        const std::string& timestamp, Outcomes& outcomes) {
  for (const auto& value : chunk.values) {
    kafka::PreparedMessage message;
    message.topic = chunk.topic;
    message.key = core::GenerateRandomStringConsumer(30);
    message.value =
        bulk_record(value, chunk.topic, chunk.producerid, timestamp, unix_nanos_now(), message.key);
    if (!producer) {
      core::log_error("producetotopicbulk Producer not initialized");
      outcomes.done(chunk.topic, kafka::SendResult{}, false);
      continue;
    }
    outcomes.start_send();
    producer->send_then(message, [&outcomes, topic = chunk.topic](kafka::SendResult r) {
      if (!r.error.empty()) {
        core::log_error("producetotopicbulk Sending message  - topic=" + topic + " - " + r.error);
      }
      outcomes.done(topic, r);
    });
  }
}

}  // namespace

std::vector<IdxRange> Partition(std::int64_t collectionLen, std::int64_t partitionSize) {
  std::vector<IdxRange> ranges;
  if (partitionSize <= 0 || collectionLen <= 0) return ranges;
  const std::int64_t full = collectionLen / partitionSize;
  for (std::int64_t i = 0; i < full; ++i) {
    ranges.push_back({i * partitionSize, (i + 1) * partitionSize});
  }
  if (collectionLen % partitionSize != 0) ranges.push_back({full * partitionSize, collectionLen});
  return ranges;
}

std::vector<std::vector<std::string>> Dopartition(const std::vector<std::string>& bigList,
                                                  std::int64_t partitionSize) {
  std::vector<std::vector<std::string>> chunks;
  for (const auto& r : Partition(static_cast<std::int64_t>(bigList.size()), partitionSize)) {
    chunks.emplace_back(bigList.begin() + r.Low, bigList.begin() + r.High);
  }
  return chunks;
}

std::string bulk_record(std::string_view value, std::string_view topic, std::string_view producerid,
                        std::string_view timestamp, std::int64_t unixtime, std::string_view key) {
  std::string out = "{\"hyperprediction\":";
  out += json::quote_text(value);
  out += ",\"Topic\":";
  out += json::quote_text(topic);
  out += ",\"Type\":\"External\",\"ProducerId\":";
  out += json::quote_text(producerid);
  out += ",\"TimeStamp\":";
  out += json::quote_text(timestamp);
  out += ",\"Unixtime\":";
  out += std::to_string(unixtime);
  out += ",\"kafkakey\":";
  out += json::quote_text(key);
  out += "}";
  return out;
}

std::string bulk_values_text(const std::string& externalprediction) {
  if (reads_as_float(externalprediction)) return externalprediction;
  std::string out = externalprediction;
  for (char& c : out) {
    if (c == ' ') c = '_';
  }
  return out;
}

std::expected<ProduceNotices, ProduceError> produce_bulk(const KafkaProduce& request,
                                                         const kafka::ProducerPtr& producer,
                                                         const std::function<void()>& mark_busy) {
  if (request.topic.empty() || request.producerid.empty()) {
    core::log_error("producetotopicbulk Topic and producer id cannot be empty");
    return std::unexpected(ProduceError::TopicAndProducerRequired);
  }
  const std::string cluster = request.brokerhost.empty()
                                  ? core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS")
                                  : request.brokerhost + ":" + std::to_string(request.brokerport);
  if (mark_busy) mark_busy();
  const std::string timestamp = record_timestamp();
  core::log_info("producetotopicbulk Writing to Kafka cluster - " + cluster);

  const std::vector<std::string> topics = split_at(request.topic, ',');
  const std::vector<std::string> groups =
      split_at(bulk_values_text(request.externalprediction), '~');
  const std::vector<std::string> producers = split_at(request.producerid, ',');
  if (topics.size() != groups.size() || topics.size() != producers.size()) {
    core::log_error(
        "producetotopicbulk The number of topics must equal the producer ids and external "
        "predictions. They are not.",
        core::LogGate::None, core::Ship::Stream);
    core::log_plain("TOPICS=" + listed(topics));
    core::log_plain("VALUES=" + listed(groups));
    core::log_plain("PRODUCERIDS=" + listed(producers));
    return std::unexpected(ProduceError::BulkCountMismatch);
  }
  // With no usable chunk size nothing could be written: say so instead of
  // answering as if the values were sent.
  if (request.partitionsize <= 0) {
    core::log_error("producetotopicbulk partitionsize must be a positive number");
    return std::unexpected(ProduceError::BadPartitionSize);
  }

  ProduceNotices reply;
  std::vector<std::size_t> active;  // positions whose topic passed the check
  std::map<std::string, std::string> producer_of;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (persist::checktopicactive(topics[i], producers[i], cluster, request.enabletls) == 1) {
      producer_of[topics[i]] = producers[i];  // a later position replaces the id
      active.push_back(i);
    } else {
      reply.push_back({.kind = ProduceNoticeKind::TopicInactive,
                       .topic = topics[i],
                       .producerid = producers[i]});
      core::log_error("producetotopicbulk Topic not active or deleted - " + topics[i]);
    }
  }

  std::vector<Chunk> chunks;
  std::int64_t values = 0;
  for (std::size_t i : active) {
    for (auto& part : Dopartition(split_at(groups[i], ','), request.partitionsize)) {
      values += static_cast<std::int64_t>(part.size());
      chunks.push_back(Chunk{topics[i], producer_of[topics[i]], std::move(part)});
    }
  }

  Outcomes outcomes;
  outcomes.expect(values);
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> senders;
    const std::size_t workers = std::min(kBulkSenders, chunks.size());
    for (std::size_t w = 0; w < workers; ++w) {
      senders.emplace_back([&] {
        for (std::size_t c = next++; c < chunks.size(); c = next++) {
          producebulkchannel(producer, chunks[c], timestamp, outcomes);
        }
      });
    }
  }
  outcomes.wait();

  for (const auto& [topic, failure] : outcomes.failures()) {
    reply.push_back({.kind = ProduceNoticeKind::ValuesNotWritten,
                     .topic = topic,
                     .count = static_cast<std::int64_t>(failure.count),
                     .reason = failure.first_reason});
  }
  return reply;
}

}  // namespace tarvo::streams
