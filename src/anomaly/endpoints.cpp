// /preprocessrtms: bind, access check, TLS guard, one domain call (the job,
// which marks the service busy once its reads are done), render.
#include "anomaly/endpoints.hpp"

#include "anomaly/rtms/rtms.hpp"
#include "common/clamp.hpp"
#include "common/time_text.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::anomaly {
namespace {

using http::FormBinder;

// The 22 form values of /preprocessrtms (bind_rtms gives their order): the
// keys the job takes bind straight into its request, the others stay here.
struct RtmsForm {
  rtms::RtmsRequest job;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::string tarvotoken;
  std::string producerid;
  std::int64_t rawdataoutput = 0;
  std::int64_t array = 0;
  std::int64_t saveasarray = 0;
  std::int64_t partition = -1;
  std::string mainstreamtopic;
  std::string preprocesslogic;
  std::string identifier;
};

// The two broker keys and the token stay in the form. The job takes the broker as one cluster
// address, which domain_request joins after binding.
void bind_rtms(FormBinder& b, RtmsForm& r) {
  b.text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .text("topicname", r.job.topicname)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .integer("offset", r.job.offset)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("maxrows", r.job.maxrows)
      .integer("rememberpastwindows", r.job.rememberpastwindows)
      .integer("patternscorethreshold", r.job.patternscorethreshold)
      .integer("enabletls", r.job.enabletls)
      .integer("delay", r.job.delay)
      .integer("array", r.array)
      .integer("saveasarray", r.saveasarray)
      .integer("partition", r.partition)
      .integer("topicid", r.job.topicid)
      .text("mainstreamtopic", r.mainstreamtopic)
      .text("rtmsstream", r.job.rtmsstream)
      .text("preprocesslogic", r.preprocesslogic)
      .text("searchterms", r.job.searchterms)
      .text("identifier", r.identifier)
      .text("preprocesstopic", r.job.preprocesstopic);
}

// Copies the bound job and adds the cluster address, the one field no form key fills directly. It
// has to run after the form is bound, or the address would be built from an empty host and port 0.
rtms::RtmsRequest domain_request(const RtmsForm& f) {
  rtms::RtmsRequest r = f.job;
  r.cluster = core::cluster_address(f.brokerhost, f.brokerport);
  return r;
}

// Gives the job its clock, key, reader, window limit and busy mark; the send service is added by
// the handler, which knows the TLS choice. mark_busy keeps a reference to the request, so these
// services must not be used once the handler has returned.
rtms::RtmsServices kafka_services(const http::Request& req) {
  rtms::RtmsServices s;
  s.read = [](const rtms::WindowReadArgs& a) {
    const auto& r = *a.request;
    // With option 4 the reader gets an empty stream list; with any other option the topic names
    // are passed a second time as the streams.
    return streams::consumetopicstream(common::clamp_to_int(r.offset), a.topics, r.cluster,
                                       common::clamp_to_int(r.enabletls),
                                       common::clamp_to_int(r.delay),
                                       common::clamp_to_int(r.maxrows), a.option, a.topicid,
                                       a.option == 4 ? std::vector<std::string>{} : a.topics, {},
                                       "preprocessproducetotopicstream")
        .text;
  };
  s.times = [] {
    rtms::ScoreMessageTimes t;
    t.key = core::GenerateRandomStringConsumer(30);
    // One clock reading feeds both time fields, so the text and the nanosecond value name the same
    // instant. Two readings could fall on either side of a second.
    const auto now = std::chrono::system_clock::now();
    t.timestamp = common::timestamp_text(now);
    t.unixtime = common::unix_nanos(now);
    return t;
  };
  s.now = [] { return core::format_log_time(std::chrono::system_clock::now()); };
  s.mark_busy = [&req] { http::mark_busy(req); };
  s.max_windows = rtms::max_windows(core::setting("RTMSMAXWINDOWS"));
  return s;
}

void preprocessrtms(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  RtmsForm form;
  http::RequestSteps steps{
      .handler = rtms::kHandlerName, .info = http::RequestSteps::Info::AfterForm, .nosniff = false};
  // Pairs with the mark_busy service above: the shared steps leave the mark to the handler, and
  // the job sets it through that service.
  steps.busy = http::RequestSteps::Busy::ByHandler;
  // The token and TLS value are named here before the binding lambda has filled them, so the steps
  // must see them through references. When the steps return false the handler ends without adding
  // to the reply.
  if (!http::run_request_steps(
          steps, req, reply, [&](FormBinder& b) { bind_rtms(b, form); }, form.tarvotoken,
          form.job.enabletls))
    return;
  const rtms::RtmsRequest request = domain_request(form);
  rtms::RtmsServices services = kafka_services(req);
  const int tls = common::clamp_to_int(form.job.enabletls);
  // Captures the TLS choice by value, so sending needs nothing from the form; the producer is
  // picked anew for each message.
  services.send = [tls](const std::string& topic, const std::string& message,
                        const std::string& key) {
    return kafka::Startproducerfast(kafka::request_producer(tls), topic, message, key);
  };
  const auto done = rtms::preprocessrtms(request, services);
  // Just a failure is written here; a successful job adds nothing to the reply at this point.
  if (!done) http::write_error(reply, done.error().message);
}

}  // namespace

// One call registers the routes of the three endpoint sources. Calling the peer-group or
// text-search registration separately as well would bind their paths twice.
void register_anomaly_routes() {
  register_peergroup_routes();
  http::bind_route("/preprocessrtms", preprocessrtms);
  register_textsearch_routes();
}

}  // namespace tarvo::anomaly
