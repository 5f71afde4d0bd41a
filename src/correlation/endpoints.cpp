// /streamcorr: bind, access check, TLS guard, one domain call (streamcorr),
// render. The reply body is empty unless something is refused.
#include "correlation/endpoints.hpp"

#include <functional>
#include <mutex>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/background_queue.hpp"
#include "core/batch_loop.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "correlation/clustering/streamcluster.hpp"
#include "correlation/streamcorr.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "streams/window_reader.hpp"
#include "training/kolptraining.hpp"

namespace tarvo::correlation {
namespace {

constexpr std::string_view kHandler = "streamcorr";

// Pairs each form key with the field it fills. Keys match the field names except topicname, which
// fills topic. The key texts are what clients send, so renaming one, threshhold included, changes
// the route's interface.
void bind_streamcorr(http::FormBinder& b, StreamcorrRequest& r) {
  b.text("topicidbatch", r.topicidbatch)
      .text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .integer("usemysql", r.usemysql)
      .integer("nlp", r.nlp)
      .integer("docrosscorr", r.docrosscorr)
      .text("correlationtype", r.correlationtype)
      .integer("mincorrvectorlen", r.mincorrvectorlen)
      .integer("outputtopicnames", r.outputtopicnames)
      .text("jsoncriteria", r.jsoncriteria)
      .text("writecorrstotopic", r.writecorrstotopic)
      .text("qelfilepath", r.qelfilepath)
      .text("pathtoqelattrs", r.pathtoqelattrs)
      .integer("threshhold", r.threshhold)
      .integer("pvalue", r.pvalue)
      .integer("topcorrnum", r.topcorrnum)
      .text("identifierextractpos", r.identifierextractpos)
      .text("topicname", r.topic)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .text("wherecondition", r.wherecondition)
      .text("wheresearchkey", r.wheresearchkey)
      .integer("offset", r.offset)
      .integer("maxrows", r.maxrows)
      .integer("enabletls", r.enabletls)
      .integer("delay", r.delay)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("array", r.array)
      .integer("saveasarray", r.saveasarray)
      .integer("partition", r.partition)
      .text("mainstreamtopic", r.mainstreamtopic)
      .text("streamstojoin", r.streamstojoin)
      .text("preprocesslogic", r.preprocesslogic)
      .text("preprocessconditions", r.preprocessconditions)
      .text("identifier", r.identifier)
      .text("preprocesstopic", r.preprocesstopic)
      .text("description", r.description)
      .integer("topicid", r.topicid);
}

// Many keys also exist for /streamcorr but fill a separate record here, so a new key meant for
// both routes has to be added in both binders.
void bind_streamcluster(http::FormBinder& b, clustering::ClusterRequest& r) {
  b.text("topicidbatch", r.topicidbatch)
      .text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .integer("iterations", r.iterations)
      .integer("distancealgo", r.distancealgo)
      .integer("numclusters", r.numclusters)
      .integer("identifierextractjoinedidentifiers", r.identifierextractjoinedidentifiers)
      .text("pdfformat", r.pdfformat)
      .integer("identifierextractposlatitude", r.identifierextractposlatitude)
      .integer("identifierextractposlongitude", r.identifierextractposlongitude)
      .integer("identifierextractposlocation", r.identifierextractposlocation)
      .integer("alertonsubjectpercentage", r.alertonsubjectpercentage)
      .integer("minimumsubjects", r.minimumsubjects)
      .integer("alertonclustersize", r.alertonclustersize)
      .integer("emailfrequencyinseconds", r.emailfrequencyinseconds)
      .text("sendalertemailsto", r.sendalertemailsto)
      .text("analysisdescription", r.analysisdescription)
      .text("valuekey", r.valuekey)
      .text("filterkey", r.filterkey)
      .text("groupkey", r.groupkey)
      .text("identifier", r.identifier)
      .text("datetimekey", r.datetimekey)
      .text("valueidentifier", r.valueidentifier)
      .text("msgid", r.msgid)
      .text("valuecondition", r.valuecondition)
      .text("identifierextractpos", r.identifierextractpos)
      .text("topicname", r.topic)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .integer("offset", r.offset)
      .integer("maxrows", r.maxrows)
      .integer("enabletls", r.enabletls)
      .integer("delay", r.delay)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("partition", r.partition)
      .text("mainstreamtopic", r.mainstreamtopic)
      .text("preprocesstopic", r.preprocesstopic)
      .text("description", r.description)
      .integer("topicid", r.topicid)
      .text("companyname", r.companyname);
}

}  // namespace

// The disk fallback names a bare file in the working directory: a name that
// would leave it (or is no file name) is refused with the writer's own line.
bool write_json_here(const std::string& name, const std::string& text) {
  // A slash could lead out of the working directory, and "." and ".." name directories. A zero
  // character is refused because C file calls stop at it: the name opened would be shorter than
  // the one checked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    core::log_error("WriteJsontodisk: Writing to file:" + name +
                        ", Error=refused file name (a bare name in the working directory is "
                        "required)",
                    core::LogGate::None, core::Ship::Stream);
    return false;
  }
  // The first member of the result carries the error text, so empty means written.
  return training::WriteJsontodisk(name, text).first.empty();
}

namespace {

// Per-pair message tasks: a few workers, a bounded queue; a full queue makes
// the request wait for room rather than drop messages.
core::BackgroundQueue& pair_tasks() {
  // Created on first use and shared by all requests: up to 256 tasks wait for 4 workers.
  static core::BackgroundQueue queue(256, 4, "tarvo-corr");
  return queue;
}

// Guards stamp_source, which a test may replace while requests are being served.
std::mutex stamp_mutex;
std::function<Stamp()> stamp_source;

// Built anew for each request, so the bootstrap setting and the stamp source are those in force
// when the request arrives.
StreamcorrServices kafka_services() {
  StreamcorrServices s;
  s.read = [](const WindowRead& w) {
    return streams::consumetopicstream(w.offset, w.topics, w.cluster, w.enabletls, w.delay,
                                       w.maxrows, w.option, w.topicid, w.streams, {},
                                       "preprocessproducetotopicstream")
        .text;
  };
  s.messages.send = [](std::int64_t enabletls, const std::string& topic, const std::string& key,
                       const std::string& value) {
    // The producer takes the value before the key, the reverse of this callback's order. Both are
    // strings, so a mix-up would compile.
    return kafka::Startproducerfast(kafka::request_producer(kafka::tls_choice(enabletls)), topic,
                                    value, key);
  };
  {
    std::lock_guard lock(stamp_mutex);
    // Copied under the lock and called later without it; a replacement made meanwhile affects only
    // services built afterwards.
    s.messages.stamp = stamp_source;
  }
  // Without a test source, each call takes the current time and a new random key.
  if (!s.messages.stamp)
    s.messages.stamp = [] {
      return Stamp{common::timestamp_now(), common::unix_nanos_now(),
                   core::GenerateRandomStringConsumer(30)};
    };
  s.write_disk = [](const std::string& name, const std::string& text) {
    (void)write_json_here(name, text);
  };
  s.spawn = [](std::function<void()> task) { pair_tasks().post(std::move(task)); };
  s.mark_busy = [] { http::set_busy(); };
  s.cluster_setting = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  return s;
}

// The request steps both handlers share: a binding failure is forgiven when
// the URL query names the topic id; topicidbatch must be one whole number in
// 64 bits once trimmed (else the topic-id refusal of every route: 400 and
// {"ERROR":"Invalid topic id: <item>"}, nothing read).
http::RequestSteps window_request_steps(std::string_view handler, std::string& topicidbatch) {
  // The steps keep a reference to topicidbatch and a view of handler, so the record and the
  // handler name must outlive them.
  http::RequestSteps steps{.handler = handler, .info = http::RequestSteps::Info::AfterForm};
  // Marking the server busy is left to the handler's own path: for /streamcluster it happens only
  // once a window with content has been read.
  steps.busy = http::RequestSteps::Busy::ByHandler;
  steps.topicidbatch_from_query = &topicidbatch;
  // Captured by reference because the text is still empty here; the check runs after the form has
  // been bound and then sees the submitted value.
  steps.check = [&topicidbatch, handler](http::Reply& r) {
    const auto id = core::parse_one_topic_id(topicidbatch, core::TopicIdWidth::int64);
    if (id) return true;
    http::refuse_topic_id(r, handler, id.error());
    return false;
  };
  return steps;
}

// After the id check: a further refusal (a 400 with its text) before anything
// is read or mailed.
void also_refuse(http::RequestSteps& steps, std::string_view handler,
                 std::function<std::string()> refusal_of) {
  // Wraps the existing check instead of replacing it. The old one is moved into the capture before
  // the assignment takes place, so calls can be stacked and run in the order they were added.
  steps.check = [first = std::move(steps.check), handler,
                 refusal_of = std::move(refusal_of)](http::Reply& r) {
    // The earlier check has already written its refusal, so stopping here keeps a second one out
    // of the reply.
    if (first && !first(r)) return false;
    const std::string refusal = refusal_of();
    if (refusal.empty()) return true;
    http::refuse_request(r, handler, refusal);
    return false;
  };
}

// Declares the record before the steps, which refer to it. The stream names are checked through a
// lambda because they are known only after binding. When the steps return false the reply is
// already complete, and the handler just returns.
void streamcorr_handler(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  StreamcorrRequest rec;
  auto steps = window_request_steps(kHandler, rec.topicidbatch);
  also_refuse(steps, kHandler, [&rec] { return streams::check_stream_names(rec.streamstojoin); });
  if (!http::run_request_steps(
          steps, req, reply, [&](http::FormBinder& b) { bind_streamcorr(b, rec); }, rec.tarvotoken,
          rec.enabletls))
    return;
  if (auto done = streamcorr(rec, kafka_services()); !done) http::write_error(reply, done.error());
}

// Cluster tasks: a few workers and a bounded queue; a full queue makes the
// request wait for room.
core::BackgroundQueue& cluster_tasks() {
  // Kept apart from the pair tasks, so long clustering runs do not occupy the /streamcorr workers.
  // Up to 64 tasks wait for 2 workers.
  static core::BackgroundQueue queue(64, 2, "tarvo-cluster");
  return queue;
}

// Cluster mail rounds: each bounded in time (kAlertMailRoundTime), two at
// once, a few waiting; beyond that a round is dropped with a WARN line.
constexpr std::size_t kClusterMailRoundsWaiting = 16;
core::BackgroundQueue& cluster_mail_rounds() {
  static core::BackgroundQueue queue(kClusterMailRoundsWaiting, 2, "tarvo-clustmail");
  return queue;
}

// Reuses the read, send, stamp and disk functions of kafka_services, so both routes reach Kafka
// the same way; the task queue and the mail functions are its own. The run's folder is left empty,
// which puts the plot and the PDFs in the current directory.
clustering::StreamclusterServices cluster_services() {
  const StreamcorrServices corr = kafka_services();
  clustering::StreamclusterServices s;
  s.read = corr.read;
  s.spawn = [](std::function<void()> task) { cluster_tasks().post(std::move(task)); };
  s.mark_busy = corr.mark_busy;
  s.cluster_setting = corr.cluster_setting;
  s.run.send = corr.messages.send;
  s.run.stamp = corr.messages.stamp;
  s.run.write_disk = corr.write_disk;
  s.run.mail_each = [](const std::string& to, const std::string& body, const std::string& subject,
                       outbound::MailAttachment attachment) {
    // The round goes to the mail workers: a slow or silent mail server then
    // holds neither the cluster workers nor the requests waiting for them.
    auto report = std::make_shared<outbound::MailAttachment>(std::move(attachment));
    // try_post does not wait for room, unlike the post used for cluster tasks: a run gives up its
    // mail round rather than stall. The attachment is held by a shared pointer, so copies of the
    // task refer to one report.
    if (!cluster_mail_rounds().try_post([to, body, subject, report] {
          (void)outbound::mail_alert_to_each("performclustering", to, body, subject,
                                             report->path());
        }))
      core::log_warn("performclustering mail round not sent: the mail workers have no room (" +
                     std::to_string(kClusterMailRoundsWaiting) + " rounds may wait)");
  };
  // Test and mark happen in one hold of the limiter, so two mails asking at the same moment cannot
  // both pass. The time is stored on the decision, before the round is sent.
  s.run.mail_due = [](std::int64_t frequency) {
    return outbound::with_alert_mail_limit([&](outbound::AlertMailGate& gate) {
      if (!gate.due(frequency)) return false;
      gate.mark_sent();
      return true;
    });
  };
  s.run.port = core::setting("TARVOPORT");
  return s;
}

// Counts the mail addresses before the window is read, so an over-long list is refused with a 400
// and starts no work.
void streamcluster_handler(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  clustering::ClusterRequest rec;
  auto steps = window_request_steps("streamcluster", rec.topicidbatch);
  also_refuse(steps, "streamcluster", [&rec] {
    if (common::split(rec.sendalertemailsto, ',').size() <= outbound::kMaxAlertAddresses)
      return std::string();
    return "sendalertemailsto lists more than " + std::to_string(outbound::kMaxAlertAddresses) +
           " addresses";
  });
  if (!http::run_request_steps(
          steps, req, reply, [&](http::FormBinder& b) { bind_streamcluster(b, rec); },
          rec.tarvotoken, rec.enabletls))
    return;
  // Returns nothing to render: the clustering runs on after the reply, and its failures go to the
  // log.
  clustering::streamcluster(rec, cluster_services());
}

}  // namespace

// Applies to services built after the call. Passing an empty function brings back the real clock
// and random keys.
void set_stamp_source_for_testing(std::function<Stamp()> source) {
  std::lock_guard lock(stamp_mutex);
  stamp_source = std::move(source);
}

void wait_pair_tasks_for_testing() {
  pair_tasks().wait_idle();
}

// Covers the clustering tasks only. Mail rounds sit in a queue of their own and may still be
// running when this returns.
void wait_cluster_tasks_for_testing() {
  cluster_tasks().wait_idle();
}

// Requests reach the two handlers only through these bindings.
void register_correlation_routes() {
  http::bind_route("/streamcorr", streamcorr_handler);
  http::bind_route("/streamcluster", streamcluster_handler);
}

}  // namespace tarvo::correlation
