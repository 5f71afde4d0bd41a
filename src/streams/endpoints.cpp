#include "streams/endpoints.hpp"

#include "common/split.hpp"
#include "common/text.hpp"
#include "kafka/detail/text.hpp"
#include "kafka/topic_name.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/number_text.hpp"
#include "common/time_text.hpp"
#include "core/settings.hpp"
#include "kafka/detail/log.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/producetotopic.hpp"
#include "streams/producetotopicbulk.hpp"
#include "streams/replies.hpp"
#include "streams/window.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::streams {

core::TakeOver INPREPROCESSCONSUME;

namespace {

using tarvo::core::LogGate;
using tarvo::core::Ship;

using tarvo::http::RequestSteps;

// The steps of the consume endpoints: their 400 replies carry no nosniff header.
RequestSteps consume_steps(std::string_view handler) {
  return RequestSteps{.handler = handler, .nosniff = false, .ship_tls_line = true};
}

// The one place the produce outcomes become reply text.
std::string notice_text(const ProduceNotice& n) {
  switch (n.kind) {
    case ProduceNoticeKind::AlgorithmServer: {
      const std::string_view text = outbound::zunda_error_text(n.zunda);
      return text.empty() ? std::string() : http::error_object(text);
    }
    case ProduceNoticeKind::SendFailed:
      return std::string(kProduceSendFailed);
    case ProduceNoticeKind::NotAccepted:
      return http::error_object(n.reason);
    case ProduceNoticeKind::TopicInactive:
      return http::error_object(
          "Topic=" + n.topic + " not active or deleted or you are using the wrong producerid=" +
          n.producerid + " Contact your ZUNDA-TARVO administrator for details.");
    case ProduceNoticeKind::ValuesNotWritten:
      return http::error_object("Topic=" + n.topic + " - " + std::to_string(n.count) +
                                " value(s) could not be written to Kafka: " + n.reason);
    case ProduceNoticeKind::ValuesMaybeWritten:
      return http::error_object("Topic=" + n.topic + " - " + std::to_string(n.count) +
                                " value(s) may be in the topic: " + n.reason);
  }
  return {};
}

// A name no broker accepts is refused before any Kafka call: handed on, a NUL
// would cut it to another topic's name and other bytes would hold the request
// until the client's time-out.
bool topic_names_valid(std::string_view handler, const std::optional<std::string>& bad,
                       http::Reply& reply) {
  if (!bad) return true;
  http::refuse_request(reply, handler, kafka::invalid_topic_text(*bad));
  return false;
}

void write_produce_outcome(http::Reply& reply,
                           const std::expected<ProduceNotices, ProduceError>& outcome) {
  if (!outcome) {
    http::write_error(reply, produce_error_text(outcome.error()));
    return;
  }
  for (const ProduceNotice& n : *outcome) reply.write(notice_text(n));
}

std::string cluster_of(const KafkaConsume& rec) {
  return tarvo::core::cluster_address(rec.brokerhost, rec.brokerport);
}

// The fourteen parameters of /consumefromtopic, in their order.
void bind_consume(tarvo::http::FormBinder& b, KafkaConsume& rec) {
  b.text("brokerhost", rec.brokerhost)
      .integer("brokerport", rec.brokerport)
      .text("topic", rec.topic)
      .integer("offset", rec.offset)
      .integer("partition", rec.partition)
      .integer("delay", rec.delay)
      .text("tarvotoken", rec.tarvotoken)
      .text("companyname", rec.companyname)
      .text("consumerid", rec.consumerid)
      .integer("enabletls", rec.enabletls)
      .text("topicidbatch", rec.topicidbatch)
      .integer("rollbackoffsets", rec.rollbackoffsets)
      .text("preprocesstype", rec.preprocesstype)
      .text("topicid", rec.topicid);  // a list of ids, checked by the topic-id rule
}

// /consumefromtopic on a form. query_topicidbatch: the topicidbatch of the
// request's query string (a batch's delegated call always has one); with it a
// binding error is ignored and the values bound so far are used.
void consume_from_form(const tarvo::http::Request& req, const tarvo::http::Form& form,
                       const std::string& query_topicidbatch, tarvo::http::Reply& reply) {
  KafkaConsume rec;
  RequestSteps steps = consume_steps("consumefromtopic");
  steps.busy = RequestSteps::Busy::Always;  // also for the delegated calls of a batch
  steps.on_bind_error = [&](const std::string&) {
    if (query_topicidbatch.empty()) return false;
    rec.topicidbatch = query_topicidbatch;
    return true;
  };
  steps.check = [&](tarvo::http::Reply& r) {
    if (!rec.topic.empty() && !rec.companyname.empty())
      // Only the first name is sure to be read as a topic (it is counted, and
      // per stream it is the one read); the others may be stream names, and
      // the window reader says which of them cannot be topics.
      return topic_names_valid("consumefromtopic",
                               kafka::first_invalid_topic({std::string(common::trim_white_space(
                                   std::string_view(rec.topic).substr(0, rec.topic.find(','))))}),
                               r);
    tarvo::http::write_error(r, kTopicAndCompanyRequired);
    tarvo::core::log_error("consumefromtopic Data entry ");
    return false;
  };
  if (!tarvo::http::run_form_steps(
          steps, req, form, reply, [&](tarvo::http::FormBinder& b) { bind_consume(b, rec); },
          rec.tarvotoken, rec.enabletls))
    return;
  const std::string ids_text = !rec.topicidbatch.empty() ? rec.topicidbatch : rec.topicid;
  // Every id must be a whole number in 64 bits: one that is none would be
  // read as id 0, another entity's streams (a batch id from the query string
  // skips the binder's range check as well).
  const auto ids = core::parse_topic_ids(ids_text, core::TopicIdWidth::int64);
  if (!ids) return tarvo::http::refuse_topic_id(reply, "consumefromtopic", ids.error());
  const std::string cluster = cluster_of(rec);
  const int enabletls = rec.enabletls == 1 ? 1 : 0;  // 1 is TLS, any other value plain
  const std::vector<std::string> topics = common::split(rec.topic, ',');
  int count = 1;
  // One description of the listed topics serves both the count and the
  // window reader: asking twice made a second administration client whenever
  // no kept read handle could answer, as on the first call after a quiet spell.
  std::optional<std::vector<kafka::TopicPartitionCount>> described;
  std::string why;  // why the cluster could not be asked
  if (rec.partition == -1) {
    described = kafka::describe_topics(topics, enabletls, cluster, &why);
    const bool list = topics.size() > 1;
    if (!described || described->empty()) {
      count = -1;
    } else if (list) {
      // A list counted as one name is a name no topic carries: no partitions,
      // once the cluster answers (its first topic tells whether it does).
      count = std::min(described->front().partitions, 0);
    } else {
      // The whole text is the name counted: blanks around it name no topic.
      count = kafka::valid_topic_name(rec.topic) ? described->front().partitions : -1;
    }
    if (count == -1)
      tarvo::core::log_error("gettopicpartition Cannot connect to Kafka cluster administrator" +
                             (why.empty() ? std::string() : " - " + why));
  }
  if (count == -1) {
    tarvo::http::write_error(reply, kPartitionsUnknown);
    tarvo::core::log_error("consumefromtopic Cannot not get partitions", LogGate::None,
                           Ship::Stream);
    return;
  }
  tarvo::core::log_info("consumefromtopic Partitions in Topic=" + rec.topic +
                        " are:" + std::to_string(count));
  tarvo::core::log_info("consumefromtopic TARVO attempting to read from - " + cluster);

  std::int64_t topicid = kafka::kAllTopics;
  int option = ReadOpt::kDescribeOnly;
  std::string comingfrom;
  if (ids->size() == 1) {
    topicid = ids->front().value;
    option = ReadOpt::kTopicId;
    comingfrom =
        topicid == kafka::kAllTopics ? "preprocessproducetotopicstream" : "consumefromtopic";
  }
  StreamDetails details = read_streams({.offset = rec.offset,
                                        .mpval = topics,
                                        .kafkacluster = cluster,
                                        .enabletls = enabletls,
                                        .maxrows = rec.rollbackoffsets,
                                        .FROMPREDICTIONOPT = option,
                                        .topicid = topicid,
                                        .described = std::move(described)});
  if (details.lost > 0) {
    tarvo::http::write_error(reply, kWindowNotWhole);
    tarvo::core::log_error("consumefromtopic " + std::string(kWindowNotWhole), LogGate::None,
                           Ship::Stream);
    return;
  }
  std::string out = std::move(details.text);
  // Nothing read (a topic id whose streams hold no record, a missing topic
  // read by stream) leaves no element to close: the count stands alone in
  // an object of its own rather than after a bare comma.
  const std::string total = std::to_string(details.numpartitions);
  if (out.empty()) {
    out = "{\"TotalPartitions\":" + total + "}";
  } else {
    if (out.size() > 1) out.pop_back();
    out += ",\"TotalPartitions\":" + total + "}";
  }
  if (tarvo::core::tarvodebug() == "2")
    tarvo::core::log_debug_dump("consumefromtopic", out, LogGate::Debug2);
  reply.write(std::move(out));
}

}  // namespace

void consumefromtopic(tarvo::http::CounterStore&, const tarvo::http::Request& req,
                      tarvo::http::Reply& reply) {
  tarvo::http::Form form;
  if (!tarvo::http::read_form(consume_steps("consumefromtopic"), req, reply, form)) return;
  std::string query_batch;
  {
    tarvo::http::Form query;
    if (!tarvo::http::parse_urlencoded(req.query, query))
      if (auto v = query.first("topicidbatch")) query_batch = std::string(*v);
  }
  consume_from_form(req, form, query_batch, reply);
}

void consumefromtopicbatch(tarvo::http::CounterStore&, const tarvo::http::Request& req,
                           tarvo::http::Reply& reply) {
  RequestSteps steps = consume_steps("consumefromtopicbatch");
  steps.info = RequestSteps::Info::AfterForm;
  steps.tls_guard = false;
  std::string topicid, token;
  std::int64_t timedelay = 0;
  tarvo::http::Form form;
  if (!tarvo::http::read_form(steps, req, reply, form) ||
      !tarvo::http::run_form_steps(
          steps, req, form, reply,
          [&](tarvo::http::FormBinder& b) {
            b.text("topicid", topicid).integer("timedelay", timedelay).text("tarvotoken", token);
          },
          token, tarvo::http::kNoEnabletls))
    return;
  // Ids are checked before a generation is taken, so a refused call never
  // ends a running loop.
  const auto ids = core::parse_batch_ids(topicid);
  if (!ids) return tarvo::http::refuse_topic_id(reply, "consumefromtopicbatch", ids.error());
  const std::uint64_t generation = INPREPROCESSCONSUME.take();
  const long long width = tarvo::core::batch_threads();

  // Every delegated call sees the batch's parameters without topicid and with
  // its own topicidbatch.
  tarvo::http::Form base;
  for (const auto& [k, v] : form.pairs())
    if (k != "topicid" && k != "topicidbatch") base.add(k, v);
  tarvo::http::Request delegated = req;

  reply.stream([generation, width, ids = *ids, base, delegated,
                timedelay](tarvo::http::ReplyStream& out) {
    std::mutex out_mu;
    std::atomic<bool> client_gone{false};
    core::BatchWork work;
    work.task_for = [&](std::size_t i) {
      return [&, i] {
        tarvo::http::Form f = base;
        f.add("topicidbatch", ids[i].text);
        tarvo::http::Reply r;
        consume_from_form(delegated, f, ids[i].text, r);
        std::lock_guard lock(out_mu);
        if (!out.write(r.body)) client_gone = true;
      };
    };
    work.should_end = [&] { return client_gone.load(); };
    core::BatchLoopOptions options;
    options.name = "consumefromtopicbatch";
    // The reply is all these reads are for: they stop with the caller.
    options.when_caller_leaves = core::WhenCallerLeaves::loop_ends;
    options.width = width;
    options.cycle_pause = std::chrono::seconds(std::clamp<std::int64_t>(timedelay, 0, 100'000'000));
    core::run_batch_loop(INPREPROCESSCONSUME, generation, ids.size(), options, work);
  });
}

void consumefromstreamtopic(tarvo::http::CounterStore&, const tarvo::http::Request& req,
                            tarvo::http::Reply& reply) {
  KafkaConsume rec;
  rec.offset = 0;
  int topicid = kafka::kAllTopics;  // an int: a larger value is refused by the binder
  RequestSteps steps = consume_steps("consumefromstreamtopic");
  steps.check = [&](tarvo::http::Reply& r) {
    if (!rec.topic.empty() && !rec.companyname.empty())
      return topic_names_valid("consumefromstreamtopic", kafka::first_invalid_topic({rec.topic}),
                               r);
    tarvo::http::write_error(r, kStreamTopicFieldsRequired);
    tarvo::core::log_error("consumefromstreamtopic Data entry");
    return false;
  };
  if (!tarvo::http::run_request_steps(
          steps, req, reply,
          [&](tarvo::http::FormBinder& b) {
            b.text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .text("topic", rec.topic)
                .integer("offset", rec.offset)
                .integer("partition", rec.partition)
                .text("protocol", rec.protocol)
                .integer("delay", rec.delay)
                .text("tarvotoken", rec.tarvotoken)
                .text("companyname", rec.companyname)
                .text("consumerid", rec.consumerid)
                .integer("enabletls", rec.enabletls)
                .integer("topicid", topicid);
          },
          rec.tarvotoken, rec.enabletls))
    return;
  const std::string cluster = cluster_of(rec);
  tarvo::core::log_info("consumefromstreamtopic Reading from Kafka - " + rec.topic);
  const int enabletls = rec.enabletls == 1 ? 1 : 0;  // 1 is TLS, any other value plain
  const int count =
      rec.partition == -1 ? tarvo::kafka::gettopicpartition(rec.topic, enabletls, cluster) : 1;
  if (count == -1) {
    // The cluster could not be asked: an empty read here would pass for a
    // topic with nothing in it.
    tarvo::http::write_error(reply, kPartitionsUnknown);
    tarvo::core::log_error("consumefromstreamtopic Cannot not get partitions", LogGate::None,
                           Ship::Stream);
    return;
  }
  std::string filter, comingfrom;
  if (topicid != kafka::kAllTopics) {
    filter = "topicid" + std::to_string(topicid) + "_";
    comingfrom = "consumefromstreamtopic";
  }
  const ChannelsResult r = consumelinuxchannels(
      count, enabletls, 0, rec.offset, kafka::FormatType::kDataset, cluster, rec.topic,
      rec.consumerid, rec.partition, filter, comingfrom, topicid, "");
  if (r.lost > 0) {
    tarvo::http::write_error(reply, kWindowNotWhole);
    tarvo::core::log_error("consumefromstreamtopic " + std::string(kWindowNotWhole), LogGate::None,
                           Ship::Stream);
    return;
  }
  if (!r.reads.empty())
    tarvo::core::log_info("consumefromstreamtopic Success reading message(s) from: " + rec.topic +
                          " - " + std::to_string(r.reads.size()) + " bytes read");
  std::string reads = "{" + r.reads;
  if (reads.size() > 1) reads.pop_back();
  reads += "}";
  const std::int64_t now = common::unix_nanos_now();
  const std::string out = "{\"LastOffset\":" + std::to_string(r.lastoffset) +
                          ",\"Consumerid\":" + kafka::detail::json_quote(rec.consumerid) +
                          ",\"Generated\":\"" + kafka::generated_time_text(now) +
                          "\",\"Generatedunixtime\":" + std::to_string(now) +
                          ",\"TopicReads\":" + reads + "}";
  reply.write(out);
  const std::string d = tarvo::core::tarvodebug();
  if (d == "1" || d == "2")
    tarvo::core::log_debug_dump("consumefromstreamtopic", out, LogGate::Debug);
}

void producetotopic(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  KafkaProduce r;
  RequestSteps steps{.handler = "producetotopic", .nosniff = false};
  steps.busy = RequestSteps::Busy::ByHandler;  // only a request that passes the checks is busy work
  steps.check = [&](http::Reply& rep) {
    return topic_names_valid("producetotopic", invalid_destination(r), rep);
  };
  if (!http::run_request_steps(
          steps, req, reply,
          [&](http::FormBinder& b) {
            b.text("topic", r.topic)
                .text("tarvotoken", r.tarvotoken)
                .text("brokerhost", r.brokerhost)
                .integer("brokerport", r.brokerport)
                .integer("array", r.array)
                .text("zundaalgokey", r.zundaalgokey)
                .text("zundatoken", r.zundatoken)
                .text("inputdata", r.inputdata)
                .text("producerid", r.producerid)
                .text("externalprediction", r.externalprediction)
                .integer("getoptimal", r.getoptimal)
                .integer("enabletls", r.enabletls)
                .integer("delay", r.delay)
                .text("subtopics", r.subtopics)
                .integer("topicid", r.topicid)
                .text("identifier", r.identifier);
          },
          r.tarvotoken, r.enabletls))
    return;
  write_produce_outcome(reply, produce_values(
                                   r, kafka::request_producer(r.enabletls),
                                   [&] { http::mark_busy(req); }, http::ReadUserIP(req)));
}

void producetotopicbulk(http::CounterStore&, const http::Request& request, http::Reply& reply) {
  KafkaProduce rec;
  rec.partitionsize = 100;
  RequestSteps steps{.handler = "producetotopicbulk"};
  steps.busy = RequestSteps::Busy::ByHandler;  // only a request that passes the checks is busy work
  steps.check = [&](http::Reply& rep) {
    return topic_names_valid("producetotopicbulk",
                             kafka::first_invalid_topic(common::split(rec.topic, ',')), rep);
  };
  if (!http::run_request_steps(
          steps, request, reply,
          [&](http::FormBinder& b) {
            b.text("topic", rec.topic)
                .text("tarvotoken", rec.tarvotoken)
                .text("brokerhost", rec.brokerhost)
                .integer("brokerport", rec.brokerport)
                .integer("partitionsize", rec.partitionsize)
                .text("producerid", rec.producerid)
                .text("externalprediction", rec.externalprediction)
                .integer("enabletls", rec.enabletls)
                .integer("delay", rec.delay);
          },
          rec.tarvotoken, rec.enabletls))
    return;
  write_produce_outcome(reply,
                        produce_bulk(rec, kafka::request_producer(kafka::tls_choice(rec.enabletls)),
                                     [&] { http::mark_busy(request); }));
}

void register_streams_routes() {
  tarvo::http::bind_route("/consumefromtopic", consumefromtopic);
  tarvo::http::bind_route("/consumefromtopicbatch", consumefromtopicbatch);
  tarvo::http::bind_route("/consumefromstreamtopic", consumefromstreamtopic);
  tarvo::http::bind_route("/producetotopic", producetotopic);
  tarvo::http::bind_route("/producetotopicbulk", producetotopicbulk);
}

}  // namespace tarvo::streams
