#include "streams/producetotopicbulk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "common/split.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "persist/topicactive.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::streams {
namespace {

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

std::string reason_of(const kafka::SendResult& r) {
  return r.error.empty() ? "partition " + r.partition + ", offset " + r.offset : r.error;
}

// Failed sends of one kind: how many, the first reason, and how many failed
// for each reason (one log line per reason, not per value).
struct Failures {
  std::int64_t count = 0;
  std::string first_reason;
  std::map<std::string, std::int64_t> by_reason;
  void add(const std::string& reason, std::int64_t n) {
    if (count == 0) first_reason = reason;
    count += n;
    by_reason[reason] += n;
  }
};

// The failed sends of one topic: those certainly not written, and those the
// broker may have written (sent, no answer): a caller resends only the first.
struct TopicFailures {
  Failures not_written;
  Failures maybe_written;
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
  void done(const std::string& topic, const kafka::SendResult& r) {
    std::lock_guard g(m_);
    if (r.failed()) {
      if (r.maybe_written)
        failures_[topic].maybe_written.add(reason_of(r), 1);
      else
        fail_locked(topic, reason_of(r), 1);
    }
    if (in_flight_-- == kBulkInFlight) room_.notify_all();
    if (--pending_ == 0) cv_.notify_all();
  }
  // n values that were never handed to the producer.
  void failed_unsent(const std::string& topic, const std::string& reason, std::int64_t n) {
    std::lock_guard g(m_);
    fail_locked(topic, reason, n);
    pending_ -= n;
    if (pending_ == 0) cv_.notify_all();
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
  void fail_locked(const std::string& topic, const std::string& reason, std::int64_t n) {
    failures_[topic].not_written.add(reason, n);
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable room_;
  std::int64_t pending_ = 0;
  std::int64_t in_flight_ = 0;
  std::map<std::string, TopicFailures> failures_;
};

// One chunk: up to partitionsize values of one topic, as the comma-separated
// text they hold (a view into the request's value group).
struct Chunk {
  const std::string* topic = nullptr;
  const std::string* producerid = nullptr;
  std::string_view values;
  std::int64_t count = 0;
};

// Hands out the chunks of a request one at a time, in order, cutting them
// from the value texts as they are asked for: a request's memory stays its
// text, whatever its number of values and chunk size.
class ChunkCursor {
 public:
  struct Group {
    const std::string* topic;
    const std::string* producerid;
    std::string_view text;
  };
  ChunkCursor(std::vector<Group> groups, std::int64_t size)
      : groups_(std::move(groups)), size_(size) {}

  bool next(Chunk& out) {
    std::lock_guard g(m_);
    while (group_ < groups_.size() && done_with_group_) {
      ++group_;
      at_ = 0;
      done_with_group_ = group_ >= groups_.size();
    }
    if (group_ >= groups_.size()) return false;
    const Group& grp = groups_[group_];
    std::string_view rest = grp.text.substr(at_);
    std::size_t end = 0;
    std::int64_t n = 0;
    for (;;) {
      ++n;
      const auto comma = rest.find(',', end);
      if (comma == std::string_view::npos || n == size_) {
        end = comma == std::string_view::npos ? rest.size() : comma;
        break;
      }
      end = comma + 1;
    }
    out = Chunk{grp.topic, grp.producerid, rest.substr(0, end), n};
    if (end >= rest.size()) {
      done_with_group_ = true;  // this was the group's last chunk
    } else {
      at_ += end + 1;  // past the comma that ends the chunk
    }
    return true;
  }

 private:
  std::mutex m_;
  std::vector<Group> groups_;
  std::int64_t size_;
  std::size_t group_ = 0;
  std::size_t at_ = 0;
  bool done_with_group_ = false;
};

// The number of values in a value group: one more than its commas.
std::int64_t value_count(std::string_view text) {
  return 1 + static_cast<std::int64_t>(std::count(text.begin(), text.end(), ','));
}

// Hands a chunk's values to the producer in order; each outcome lands in
// outcomes (the sends of a chunk are pipelined, the producer keeps their order).
// A topic the producer already knows it cannot write fails the whole chunk at
// once, without a record built or a broker asked per value.
// The request's values are counted in with the producer (announced) from the
// start, so a stop counts those still waiting here among the values it ends.
void producebulkchannel(const kafka::ProducerPtr& producer, const Chunk& chunk,
                        const std::string& timestamp, Outcomes& outcomes,
                        kafka::ValuesAnnounced& announced) {
  const std::string& topic = *chunk.topic;
  if (!producer) {
    outcomes.failed_unsent(topic, kafka::kProducerNotInitialized, chunk.count);
    return;
  }
  if (std::string why = producer->topic_refusal(topic); !why.empty()) {
    outcomes.failed_unsent(topic, why, chunk.count);
    announced.give_up(static_cast<std::size_t>(chunk.count));
    return;
  }
  std::size_t start = 0;
  for (std::int64_t i = 0; i < chunk.count; ++i) {
    std::size_t comma = chunk.values.find(',', start);
    if (comma == std::string_view::npos) comma = chunk.values.size();
    const std::string_view value = chunk.values.substr(start, comma - start);
    start = comma + 1;
    kafka::PreparedMessage message;
    message.topic = topic;
    message.key = core::GenerateRandomStringConsumer(30);
    message.value =
        bulk_record(value, topic, *chunk.producerid, timestamp, unix_nanos_now(), message.key);
    outcomes.start_send();
    producer->send_then(
        message, [&outcomes, &topic](kafka::SendResult r) { outcomes.done(topic, r); }, &announced);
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
  const std::string cluster = core::cluster_address(request.brokerhost, request.brokerport);
  if (mark_busy) mark_busy();
  const std::string timestamp = record_timestamp();
  core::log_info("producetotopicbulk Writing to Kafka cluster - " + cluster);

  const std::vector<std::string> topics = common::split(request.topic, ',');
  const std::vector<std::string> groups =
      common::split(bulk_values_text(request.externalprediction), '~');
  const std::vector<std::string> producers = common::split(request.producerid, ',');
  if (topics.size() != groups.size() || topics.size() != producers.size()) {
    core::log_error(
        "producetotopicbulk The number of topics must equal the producer ids and external "
        "predictions. They are not.",
        core::LogGate::None, core::Ship::Stream);
    core::log_plain("TOPICS=" + listed_with_length(topics));
    core::log_plain("VALUES=" + listed_with_length(groups));
    core::log_plain("PRODUCERIDS=" + listed_with_length(producers));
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
  // Pairs this request was already let write. The request that registers a
  // topic first met here is taken as a whole, though the registry answers
  // its pair "NOTOK" from then on: a later position of the same pair is not
  // asked again.
  std::set<std::pair<std::string, std::string>> taken;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (taken.contains({topics[i], producers[i]}) ||
        persist::checktopicactive(topics[i], producers[i], cluster, request.enabletls) == 1) {
      taken.insert({topics[i], producers[i]});
      producer_of[topics[i]] = producers[i];  // a later position replaces the id
      active.push_back(i);
    } else {
      reply.push_back({.kind = ProduceNoticeKind::TopicInactive,
                       .topic = topics[i],
                       .producerid = producers[i]});
      core::log_error("producetotopicbulk Topic not active or deleted - " + topics[i]);
    }
  }

  std::vector<ChunkCursor::Group> work;
  std::int64_t values = 0;
  for (std::size_t i : active) {
    work.push_back({&topics[i], &producer_of[topics[i]], groups[i]});
    values += value_count(groups[i]);
  }
  if (!producer)
    core::log_error(std::string("producetotopicbulk ") + kafka::kProducerNotInitialized);

  Outcomes outcomes;
  outcomes.expect(values);
  kafka::ValuesAnnounced announced =
      producer ? producer->announce(static_cast<std::size_t>(values)) : kafka::ValuesAnnounced();
  ChunkCursor cursor(std::move(work), request.partitionsize);
  {
    std::vector<std::jthread> senders;
    const std::size_t workers =
        static_cast<std::size_t>(std::min<std::int64_t>(kBulkSenders, values));
    auto send = [&] {
      Chunk chunk;
      while (cursor.next(chunk))
        producebulkchannel(producer, chunk, timestamp, outcomes, announced);
    };
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        senders.emplace_back(send);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the ones there (or this one) send it all
      }
    }
    if (senders.empty()) send();
  }
  outcomes.wait();

  // One line per topic and reason with its count: a request of millions of
  // values to a missing topic must not print millions of lines.
  for (const auto& [topic, failure] : outcomes.failures()) {
    for (const auto& [reason, n] : failure.not_written.by_reason)
      core::log_error("producetotopicbulk " + std::to_string(n) +
                      " value(s) could not be written to topic=" + topic + " - " + reason);
    for (const auto& [reason, n] : failure.maybe_written.by_reason)
      core::log_error("producetotopicbulk " + std::to_string(n) +
                      " value(s) may be in topic=" + topic + " - " + reason);
  }

  for (const auto& [topic, failure] : outcomes.failures()) {
    if (failure.not_written.count > 0)
      reply.push_back({.kind = ProduceNoticeKind::ValuesNotWritten,
                       .topic = topic,
                       .count = failure.not_written.count,
                       .reason = failure.not_written.first_reason});
    if (failure.maybe_written.count > 0)
      reply.push_back({.kind = ProduceNoticeKind::ValuesMaybeWritten,
                       .topic = topic,
                       .count = failure.maybe_written.count,
                       .reason = failure.maybe_written.first_reason});
  }
  return reply;
}

}  // namespace tarvo::streams
