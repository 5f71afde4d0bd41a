// /streamquery, /streamquerybatch and /preprocesscustomjson: bind, access
// check, TLS guard, busy mark, one domain call, render.
#include "rawrecords/endpoints.hpp"

#include <atomic>
#include <mutex>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/kafka_sink.hpp"
#include "rawrecords/customjson_request.hpp"
#include "rawrecords/streamquery.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;
using core::Ship;
using http::CounterStore;
using http::FormBinder;
using http::Reply;
using http::Request;
using http::RequestSteps;

constexpr std::string_view kHandler = "streamqueryprocessing";
constexpr std::string_view kBatchHandler = "streamqueryprocessingbatch";

// The form of /streamquery, with the defaults of its binding: the keys the
// query takes bind straight into its request, the others stay here.
struct StreamQueryForm {
  StreamQueryRequest q;
  std::string topicidbatch;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string tarvotoken;
  std::string producerid;
  int saveasarray = 0;
  int partition = -1;
  std::string mainstreamtopic;
  std::string preprocesslogic;
  int topicid = -999;  // bound as an int: a larger id would name another stream
  // The request's enabletls as the preamble reads it.
  std::int64_t enabletls_wide = 0;
};

// Every key but the topic ids, in the order /streamquery binds them; binding
// stops at the first integer that does not parse.
FormBinder& bind_common(FormBinder& b, StreamQueryForm& f) {
  return b.text("brokerhost", f.brokerhost)
      .integer("brokerport", f.brokerport)
      .text("topicname", f.q.topicname)
      .text("tarvotoken", f.tarvotoken)
      .text("producerid", f.producerid)
      .text("wherecondition", f.q.wherecondition)
      .text("wheresearchkey", f.q.wheresearchkey)
      .integer("offset", f.q.offset)
      .integer("maxrows", f.q.maxrows)
      .integer("enabletls", f.q.enabletls)
      .integer("delay", f.q.delay)
      .integer("rawdataoutput", f.q.rawdataoutput)
      .integer("array", f.q.array)
      .integer("saveasarray", f.saveasarray)
      .integer("partition", f.partition)
      .text("mainstreamtopic", f.mainstreamtopic)
      .text("streamstojoin", f.q.streamstojoin)
      .text("preprocesslogic", f.preprocesslogic)
      .text("preprocessconditions", f.q.preprocessconditions)
      .text("identifier", f.q.identifier)
      .text("preprocesstopic", f.q.preprocesstopic)
      .text("description", f.q.description);
}

StreamQueryRequest domain_request(const StreamQueryForm& f) {
  StreamQueryRequest r = f.q;
  r.cluster = core::cluster_address(f.brokerhost, f.brokerport);
  r.topicid = f.topicid;
  return r;
}

StreamQueryServices kafka_services() {
  StreamQueryServices s;
  s.read = [](const preprocess::WindowRead& w) {
    return streams::consumetopicstream(w.offset, w.topics, w.cluster, w.enabletls, w.delay,
                                       w.maxrows, w.option, w.topicid, w.streams, w.types,
                                       "preprocessproducetotopicstream")
        .text;
  };
  s.sink = preprocess::request_sink;
  s.env = preprocess::current_record_env();
  s.TARVODEBUG = core::setting("TARVODEBUG");
  return s;
}

void streamqueryprocessing(CounterStore&, const Request& req, Reply& reply) {
  StreamQueryForm f;
  RequestSteps steps{.handler = kHandler, .info = RequestSteps::Info::AfterForm, .nosniff = false};
  steps.busy = RequestSteps::Busy::ByHandler;
  // A call whose URL names its id goes on with the values bound so far.
  steps.topicidbatch_from_query = &f.topicidbatch;
  const auto bind = [&](FormBinder& b) {
    b.text("topicidbatch", f.topicidbatch);
    bind_common(b, f).integer("topicid", f.topicid);
    f.enabletls_wide = f.q.enabletls;
  };
  if (!http::run_request_steps(steps, req, reply, bind, f.tarvotoken, f.enabletls_wide)) return;
  const auto batch_id = core::parse_one_topic_id(f.topicidbatch);
  if (!batch_id) return http::refuse_topic_id(reply, kHandler, batch_id.error());
  if (*batch_id) f.topicid = static_cast<int>(**batch_id);
  const auto done = streamquery_run(domain_request(f), kafka_services());
  if (!done) {
    http::write_error(reply, done.error().message);
    http::mark_busy(req);
    return;
  }
  if (done->window_read) http::mark_busy(req);
}

void streamqueryprocessingbatch(CounterStore&, const Request& req, Reply& reply) {
  StreamQueryForm f;
  std::string topicids;
  std::int64_t timedelay = 0;
  RequestSteps steps{
      .handler = kBatchHandler, .info = RequestSteps::Info::AfterForm, .nosniff = false};
  steps.busy = RequestSteps::Busy::ByHandler;
  const auto bind = [&](FormBinder& b) {
    b.text("topicid", topicids)
        .text("wherecondition", f.q.wherecondition)
        .text("wheresearchkey", f.q.wheresearchkey)
        .integer("rawdataoutput", f.q.rawdataoutput)
        .integer("timedelay", timedelay);
    // Every other key of a single call comes from the same request.
    if (b.ok()) bind_common(b, f);
    f.enabletls_wide = f.q.enabletls;
  };
  if (!http::run_request_steps(steps, req, reply, bind, f.tarvotoken, f.enabletls_wide)) return;
  // Everything is checked before a generation is taken: a refused call never
  // ends a running loop.
  const auto ids = core::parse_batch_ids(topicids);
  if (!ids) return http::refuse_topic_id(reply, kBatchHandler, ids.error());
  const StreamQueryRequest request = domain_request(f);
  if (auto checked = check_streamquery(request); !checked) {
    core::log_error(std::string(kBatchHandler) + " " + checked.error().message, LogGate::None,
                    Ship::Stream);
    http::write_error(reply, checked.error().message);
    return;
  }
  const std::uint64_t generation = INPREPROCESSQUERY.take();
  const long long width = core::batch_threads();
  http::mark_busy(req);
  reply.stream([request, timedelay, ids = *ids, generation, width](http::ReplyStream& out) {
    std::mutex out_mutex;
    std::atomic<bool> client_gone{false};
    StreamQueryBatchServices s;
    s.services = kafka_services();
    s.threads = width;
    // The batch route marks nothing itself; each run marks what /streamquery would.
    s.mark_busy = [] { http::set_busy(); };
    s.reply = [&](const std::string& message) {
      if (message.empty()) return;
      // The results go to Kafka: a caller that has left ends nothing, and
      // what it would have been told is dropped.
      std::lock_guard lock(out_mutex);
      if (!client_gone && !out.write(http::error_object(message))) client_gone = true;
    };
    streamquerybatch_run(request, timedelay, ids, generation, s);
  });
}

constexpr std::string_view kCustomJsonHandler = "preprocesscustomjson";

void preprocesscustomjson(CounterStore&, const Request& req, Reply& reply) {
  CustomJsonForm f;
  RequestSteps steps{
      .handler = kCustomJsonHandler, .info = RequestSteps::Info::AfterForm, .nosniff = false};
  // The busy mark comes after the window read, as the request decides.
  steps.busy = RequestSteps::Busy::ByHandler;
  const auto bind = [&](FormBinder& b) {
    b.text("brokerhost", f.brokerhost)
        .integer("brokerport", f.brokerport)
        .integer("usemysql", f.usemysql)
        .text("topicname", f.topicname)
        .text("qelfilepath", f.qelfilepath)
        .text("pathtoqelattrs", f.pathtoqelattrs)
        .text("jsoncriteria", f.jsoncriteria)
        .text("tarvotoken", f.tarvotoken)
        .text("producerid", f.producerid)
        .integer("offset", f.offset)
        .integer("rawdataoutput", f.rawdataoutput)
        .integer("maxrows", f.maxrows)
        .integer("enabletls", f.enabletls)
        .integer("delay", f.delay)
        .integer("array", f.array)
        .integer("saveasarray", f.saveasarray)
        .integer("partition", f.partition)
        .integer("topicid", f.topicid)
        .text("mainstreamtopic", f.mainstreamtopic)
        .text("streamstojoin", f.streamstojoin)
        .text("preprocesslogic", f.preprocesslogic)
        .text("preprocessconditions", f.preprocessconditions)
        .text("identifier", f.identifier)
        .text("preprocesstopic", f.preprocesstopic);
  };
  if (!http::run_request_steps(steps, req, reply, bind, f.tarvotoken, f.enabletls)) return;
  CustomJsonRequestServices s;
  s.read = [](const preprocess::WindowRead& w) {
    const auto d = streams::consumetopicstream(w.offset, w.topics, w.cluster, w.enabletls, w.delay,
                                               w.maxrows, w.option, w.topicid, w.streams, w.types,
                                               "preprocessproducetotopicstream");
    return WindowReadResult{d.text, d.numpartitions};
  };
  s.drive = [](const CustomJsonRequest& r) {
    return parsecustomjson(r, CustomJsonServices::process());
  };
  s.mark_busy = [&req] { http::mark_busy(req); };
  s.TARVODEBUG = core::tarvodebug();
  s.KUBERNETES = core::setting("KUBERNETES");
  s.bootstrap = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  const CustomJsonRun run = preprocesscustomjson_run(f, s);
  if (run.error) http::write_error(reply, run.error->message);
}

}  // namespace

void register_rawrecords_routes() {
  http::bind_route("/preprocesscustomjson", preprocesscustomjson);
  http::bind_route("/streamquery", streamqueryprocessing);
  http::bind_route("/streamquerybatch", streamqueryprocessingbatch);
}

}  // namespace tarvo::rawrecords
