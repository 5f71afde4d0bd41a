#include "streams/producetotopic.hpp"

#include <mutex>
#include <utility>

#include "common/split.hpp"
#include "core/bounded_run.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/topic_name.hpp"
#include "outbound/zunda/zunda.hpp"
#include "persist/usage_records.hpp"
#include "streams/produced_records.hpp"

namespace tarvo::streams {

std::string listed_with_length(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ' ';
    out += core::cleanData(list[i]);
  }
  return out + "] LENGTH=" + std::to_string(list.size());
}

namespace {

// What the positions of one request report: workers add to it one at a time.
class ReplyBuffer {
 public:
  void add(ProduceNotice notice) {
    std::lock_guard lock(mu_);
    notices_.push_back(std::move(notice));
  }
  void send_failed() { add(ProduceNotice{.kind = ProduceNoticeKind::SendFailed}); }
  void algorithm_server(outbound::ZundaError error) {
    add(ProduceNotice{.kind = ProduceNoticeKind::AlgorithmServer, .zunda = error});
  }
  ProduceNotices take() {
    std::lock_guard lock(mu_);
    return std::move(notices_);
  }

 private:
  std::mutex mu_;
  ProduceNotices notices_;
};

struct RequestView {
  const KafkaProduce& req;
  const kafka::ProducerPtr& producer;
  const std::vector<std::string>& subtopics;
  const std::vector<std::string>& values;
  const RecordCommon& common;
  const std::string& cluster;
  ReplyBuffer& reply;
  const std::optional<std::string>& client_address;
};

bool asks_algorithm_servers(const KafkaProduce& r) {
  return r.getoptimal == 1 || !r.inputdata.empty();
}

// The record text of one position, before the -999 replacement.
std::string build_record(const RequestView& v, const std::string& val, const std::string& value,
                         const std::string& producerid, const std::string& key) {
  const KafkaProduce& r = v.req;
  if (asks_algorithm_servers(r)) {
    // Optimal values use the position as usage topic; a prediction uses the
    // algorithm key, which defaults to the position.
    const std::string& algokey =
        r.getoptimal == 1 || !r.zundaalgokey.empty() ? r.zundaalgokey : val;
    const std::string& usage_topic = r.getoptimal == 1 ? val : algokey;
    return outbound::callzunda(
        r.inputdata, r.zundatoken, usage_topic, r.getoptimal == 1 ? 1 : 0,
        [&](outbound::ZundaError e) { v.reply.algorithm_server(e); }, producerid, algokey,
        v.client_address, key);
  }
  if (r.array == 1)
    return formatjsonforproducer(r.topicid, key, r.identifier, r.topic, v.subtopics, v.values);
  if (r.array != 0) return {};
  std::int64_t unixtime = unix_nanos_now();
  if (!v.subtopics.empty())
    return subtopic_record(value, r.topic, stream_tag(r.topicid, val), producerid, unixtime, key,
                           v.common);
  return value_record(value, val, producerid, unixtime, key, v.common);
}

void write_position(const RequestView& v, const std::string& val, const std::string& value,
                    const std::string& producerid) {
  const KafkaProduce& r = v.req;
  const bool with_subtopics = !v.subtopics.empty();
  std::string key = core::GenerateRandomStringConsumer(core::kIdLength);
  std::string record = build_record(v, val, value, producerid, key);
  // Without a topic id the caller's text is written as received (cleaned).
  if (r.topicid == kafka::kAllTopics) {
    record = core::cleanData(r.externalprediction);
  } else if (record.empty() && asks_algorithm_servers(r)) {
    // No algorithm server answered (the reply holds their error objects): an
    // empty message would only be noise in the topic.
    core::log_error("producetotopic No answer from the ZUNDA servers: nothing written to " +
                    (with_subtopics ? r.topic : val));
    return;
  }
  const std::string& destination = with_subtopics ? r.topic : val;
  kafka::SendResult sent = Startproducerfastone(v.producer, {destination, key, record, -1});

  const std::string tag = with_subtopics ? stream_tag(r.topicid, val) : std::string();
  if (!sent.error.empty()) {
    core::log_error("producetotopic Timeout reached message may not be written - " + sent.error);
    v.reply.send_failed();
    return;
  }
  if (sent.failed()) {
    core::log_error("producetotopic Cannot write to - " + v.cluster + " Topic: " + r.topic +
                        ", Subtopic=: " + tag + ", Partition=" + sent.partition +
                        ", Offset=" + sent.offset + " Value_Written=" + record,
                    core::LogGate::Quiet);
    v.reply.send_failed();
    return;
  }
  // The success line is built only when it will be printed.
  if (!core::gate_open(core::LogGate::Quiet)) return;
  if (!with_subtopics)
    core::log_info("producetotopic Successful Attempt writing to - " + v.cluster +
                   " Topic: " + val + ", Partition=" + sent.partition + ", Offset=" + sent.offset +
                   " Value_Written=" + record);
  else
    core::log_info("producetotopic Successful Attempt writing to - " + v.cluster +
                   " Topic: " + r.topic + ", Subtopic=: " + tag + ", Partition=" + sent.partition +
                   ", Offset=" + sent.offset + " Value_Written=" + record);
}

// A JSON object in externalprediction goes unchanged to the topic text as
// received. The request does not wait for the outcome: the message goes to
// the async producer of the pair (bounded queue, a delivery time-out long
// enough for a broker restart) and its delivery report writes the line, with
// no thread of its own. A message the client cannot take now is refused in
// the reply; one that is finally lost gets exactly one ERROR line.
void pass_through(const KafkaProduce& r, const kafka::ProducerPtr& sync_producer,
                  std::string cluster, ReplyBuffer& reply) {
  kafka::ProducerPtr producer = kafka::request_async_producer(kafka::tls_choice(r.enabletls));
  if (!producer) producer = sync_producer;
  if (!producer) {
    core::log_error(std::string("Startproducerfastone ") + kafka::kProducerNotInitialized);
    reply.add(ProduceNotice{.kind = ProduceNoticeKind::NotAccepted,
                            .reason = kafka::kProducerNotInitialized});
    return;
  }
  std::string key = core::GenerateRandomStringConsumer(core::kIdLength);
  auto queued = producer->try_send_then(
      {r.topic, std::move(key), r.externalprediction, -1},
      [topic = r.topic, text = r.externalprediction,
       cluster = std::move(cluster)](kafka::SendResult sent) {
        if (sent.failed()) {
          core::log_error("producetotopic Cannot write to - " + cluster + " Topic: " + topic +
                          ", Partition=" + sent.partition + ", Offset=" + sent.offset +
                          ", Compression=" + core::setting("COMPRESSIONTYPE") +
                          " Value_Written=" + text + " - " +
                          (sent.error.empty() ? std::string("no offset") : sent.error));
        } else if (core::gate_open(core::LogGate::Quiet)) {
          core::log_info(
              "producetotopic Successful Attempt writing to - " + cluster + " Topic: " + topic +
              ", Partition=" + sent.partition + ", Offset=" + sent.offset +
              ", Compression=" + core::setting("COMPRESSIONTYPE") + " Value_Written=" + text);
        }
      });
  if (!queued) {
    core::log_error("producetotopic Not accepted by the producer - Topic: " + r.topic + " - " +
                    queued.error());
    reply.add(ProduceNotice{.kind = ProduceNoticeKind::NotAccepted, .reason = queued.error()});
  }
}

bool is_json_object_text(const std::string& text) {
  if (text.find('{') == std::string::npos) return false;
  return json::parse(text).has_value();
}

}  // namespace

std::optional<std::string> invalid_destination(const KafkaProduce& r) {
  // A JSON object goes to the topic text as it stands; other requests name
  // one topic per comma piece (sub-topic requests refuse several on their own).
  if (is_json_object_text(r.externalprediction)) return kafka::first_invalid_topic({r.topic});
  return kafka::first_invalid_topic(common::split(r.topic, ','));
}

std::expected<ProduceNotices, ProduceError> produce_values(
    const KafkaProduce& r, const kafka::ProducerPtr& producer,
    const std::function<void()>& mark_busy, const std::optional<std::string>& client_address) {
  if (r.topic.empty() || r.producerid.empty()) {
    core::log_error("producetotopic Topic and producer id cannot be empty.");
    return std::unexpected(ProduceError::TopicAndProducerRequired);
  }
  if (r.inputdata.empty()) {
    if (r.externalprediction.empty() && r.getoptimal == 0) {
      core::log_error(
          "producetotopic If inputdata is empty, external prediction must not be empty");
      return std::unexpected(ProduceError::PredictionRequired);
    }
  } else if (r.zundatoken.empty()) {
    core::log_error("producetotopic If inputdata is not empty, ZUUNDATOKEN must not be empty");
    return std::unexpected(ProduceError::ZundaTokenRequired);
  }

  const std::string cluster = core::cluster_address(r.brokerhost, r.brokerport);
  const RecordCommon common = record_common(r.identifier);

  std::vector<std::string> subtopics;
  std::vector<std::string> positions;
  const std::vector<std::string> topics = common::split(r.topic, ',');
  if (!r.subtopics.empty()) {
    subtopics = common::split(r.subtopics, ',');
    if (topics.size() > 1) {
      core::log_error("producetotopic ONLY ONE topic can be specified when specifying sub-topic(s)",
                      core::LogGate::None, core::Ship::Stream);
      return {};
    }
    positions = subtopics;
  } else {
    positions = topics;
  }

  if (mark_busy) mark_busy();

  if (is_json_object_text(r.externalprediction)) {
    ReplyBuffer reply;
    pass_through(r, producer, cluster, reply);
    return reply.take();
  }

  const std::vector<std::string> values = common::split(r.externalprediction, ',');
  const std::vector<std::string> producerids = common::split(r.producerid, ',');
  if (r.topicid != kafka::kAllTopics) {
    if (!subtopics.empty()) {
      if (values.size() != subtopics.size()) {
        core::log_error(
            "producetotopic The lengths of subtopic and external prediction must be equal. They "
            "are "
            "not.");
        core::log_plain("SUB-TOPICS=" + listed_with_length(subtopics));
        core::log_plain("VALUES=" + listed_with_length(values));
        return std::unexpected(ProduceError::SubtopicCountMismatch);
      }
    } else if (topics.size() != values.size() || values.size() != producerids.size()) {
      core::log_error(
          "producetotopic The lengths of topic, external prediction and producer ids must be "
          "equal. "
          "They are not.");
      core::log_plain("TOPICS=" + listed_with_length(topics));
      core::log_plain("VALUES=" + listed_with_length(values));
      core::log_plain("PRODUCERIDS=" + listed_with_length(producerids));
      return std::unexpected(ProduceError::TopicCountMismatch);
    }
  }

  // The positions that start a worker: a value that is present and not empty.
  struct Job {
    const std::string* val;
    const std::string* value;
    const std::string* producerid;
  };
  std::vector<Job> jobs;
  for (std::size_t k = 0; k < positions.size(); k++) {
    const std::string* value = k < values.size() ? &values[k] : nullptr;
    static const std::string kNone;
    const std::string* pid = !subtopics.empty()       ? &r.producerid
                             : k < producerids.size() ? &producerids[k]
                                                      : &kNone;
    if (value != nullptr && !value->empty()) jobs.push_back({&positions[k], value, pid});
    if (r.array == 1) break;
  }

  ReplyBuffer reply;
  RequestView view{r, producer, subtopics, values, common, cluster, reply, client_address};
  if (jobs.size() == 1) {
    write_position(view, *jobs[0].val, *jobs[0].value, *jobs[0].producerid);
  } else if (!jobs.empty()) {
    // One sync send per position, a bounded number at a time; the request
    // returns when every position has its outcome.
    core::rethrow_first(core::run_bounded(jobs.size(), kProduceWorkers, [&](std::size_t j) {
      write_position(view, *jobs[j].val, *jobs[j].value, *jobs[j].producerid);
    }));
  }
  return reply.take();
}

}  // namespace tarvo::streams
