// /nlpsearchanomaly: bind, access check, TLS guard, one domain call (the read
// and the analysis task, which marks the service busy), render.
// /chatgptstream: bind, TLS guard (no token), one domain call, render.
#include "anomaly/endpoints.hpp"
#include "anomaly/textsearch/negation.hpp"
#include "anomaly/textsearch/searchjob.hpp"
#include "common/clamp.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/reply.hpp"
#include "http/routes.hpp"
#include "outbound/mainemail/alert_mail_limit.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::anomaly {
namespace {

using http::FormBinder;
namespace ts = textsearch;

// Alert mails go one per address while the shared mail limit is held; a
// longer list would hold back every other alert mail for minutes.
using outbound::kMaxAlertAddresses;

// The 33 form values of /nlpsearchanomaly (bind_search gives their order):
// the keys the job takes as they are bind straight into its request, the
// others stay here.
struct SearchForm {
  ts::SearchAnomalyRequest job;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t usemysql = 0;
  std::int64_t checkanomaly = 1;
  std::string qelfilepath;
  std::string pathtoqelattrs;
  std::string tarvotoken;
  std::string producerid;
  std::int64_t rawdataoutput = 0;
  std::int64_t enabletls = 0;
  std::int64_t array = 0;
  std::int64_t saveasarray = 0;
  std::int64_t partition = -1;
  std::string mainstreamtopic;
  std::string streamstojoin;
  std::string preprocesslogic;
  std::string preprocessconditions;
  std::string identifier;
};

void bind_search(FormBinder& b, SearchForm& r) {
  // Most analysis settings bind straight into job.checks. topicname binds as one text and is split
  // later by search_request, while enabletls, rawdataoutput and checkanomaly stay in the form as
  // 64-bit numbers until they are narrowed there.
  b.text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .integer("usemysql", r.usemysql)
      .integer("checkanomaly", r.checkanomaly)
      .integer("anomalythreshold", r.job.checks.anomalythreshold)
      .integer("emailfrequency", r.job.checks.emailfrequencyinseconds)
      .integer("includeexclude", r.job.checks.includeexclude)
      .text("topicname", r.job.topicname)
      .text("testtopic", r.job.checks.testtopic)
      .text("searchterms", r.job.checks.searchterms)
      .text("entitysearch", r.job.checks.entitysearch)
      .text("tagsearch", r.job.checks.tagsearch)
      .text("sendanomalyalertemail", r.job.checks.sendalertemailsto)
      .text("qelfilepath", r.qelfilepath)
      .text("pathtoqelattrs", r.pathtoqelattrs)
      .text("jsoncriteria", r.job.jsoncriteria)
      .text("tarvotoken", r.tarvotoken)
      .text("producerid", r.producerid)
      .integer("offset", r.job.offset)
      .integer("rawdataoutput", r.rawdataoutput)
      .integer("maxrows", r.job.maxrows)
      .integer("enabletls", r.enabletls)
      .integer("delay", r.job.delay)
      .integer("array", r.array)
      .integer("saveasarray", r.saveasarray)
      .integer("partition", r.partition)
      .integer("topicid", r.job.topicid)
      .text("mainstreamtopic", r.mainstreamtopic)
      .text("streamstojoin", r.streamstojoin)
      .text("preprocesslogic", r.preprocesslogic)
      .text("preprocessconditions", r.preprocessconditions)
      .text("identifier", r.identifier)
      .text("preprocesstopic", r.job.checks.preprocesstopic);
}

// Refusals of values the analysis cannot run with; empty when all is well.
std::string check_search_form(const SearchForm& f) {
  // Returns the first refusal it meets, so a form with several bad values names one of them. The
  // text serves as both log entry and reply.
  const ts::SearchCheckRequest& c = f.job.checks;
  // Zero is accepted; -1 is refused with a text ending in ": -1".
  if (c.emailfrequencyinseconds < 0)
    return "emailfrequency must be 0 or more seconds: " + std::to_string(c.emailfrequencyinseconds);
  // Counts comma-separated pieces without comparing them, so an address written twice counts
  // twice. A list of exactly kMaxAlertAddresses passes.
  if (common::split(c.sendalertemailsto, ',').size() > kMaxAlertAddresses)
    return "sendanomalyalertemail lists more than " + std::to_string(kMaxAlertAddresses) +
           " addresses";
  // The stream-name check comes last, and its result is passed on as it is: an empty text lets the
  // request through.
  return streams::check_stream_names(f.streamstojoin);
}

// Completes the bound job with the values that need joining, splitting or narrowing. It works on a
// copy and must run after the form is bound and checked, since it refuses nothing itself.
ts::SearchAnomalyRequest search_request(const SearchForm& f) {
  ts::SearchAnomalyRequest r = f.job;
  r.cluster = core::cluster_address(f.brokerhost, f.brokerport);
  // The list is trimmed as a whole and then split, not trimmed piece by piece.
  r.topics = common::split(common::trim_white_space(r.topicname), ',');
  r.streams = common::split(common::trim_white_space(f.streamstojoin), ',');
  r.preprocess = common::split(f.preprocesslogic, ',');
  auto& c = r.checks;
  // maintopic keeps the topic text just as the form gave it, so it may hold a comma list while
  // r.topics holds the pieces.
  c.maintopic = r.topicname;
  // Narrowed through clamp_to_int rather than by a cast. A cast to a 32-bit int would turn
  // 4294967297 into 1, the value that stands for TLS switched on.
  c.enabletls = common::clamp_to_int(f.enabletls);
  c.rawdataoutput = common::clamp_to_int(f.rawdataoutput);
  c.checkanomaly = common::clamp_to_int(f.checkanomaly);
  return r;
}

ts::SearchJobServices search_services(const http::Request& req) {
  ts::SearchJobServices s;
  s.read = [](const ts::SearchWindowRead& a) {
    // enabletls is passed as it is because search_request has already narrowed it; the other
    // numbers are still 64-bit and are narrowed here. Topics, option and streams come from the
    // single read the job asks for, not from the request as a whole.
    const auto& r = *a.request;
    return streams::consumetopicstream(common::clamp_to_int(r.offset), a.topics, r.cluster,
                                       r.checks.enabletls, common::clamp_to_int(r.delay),
                                       common::clamp_to_int(r.maxrows), a.option, a.topicid,
                                       a.streams, r.preprocess, "preprocessproducetotopicstream")
        .text;
  };
  // Holds a reference to the request, so the job must not call it after the handler has returned.
  s.mark_busy = [&req] { http::mark_busy(req); };
  // Both settings are looked up anew for each request, and the result file's name is derived from
  // the port setting.
  s.kubernetes = core::setting("KUBERNETES");
  s.checks.result_file = ts::result_file_for_port(core::setting("TARVOPORT"));
  return s;
}

void nlpsearchanomaly(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  SearchForm form;
  http::RequestSteps steps{.handler = ts::kSearchHandlerName,
                           .info = http::RequestSteps::Info::AfterForm,
                           .nosniff = false};
  // The shared steps leave the busy mark to the handler; the job sets it through the mark_busy
  // service from search_services.
  steps.busy = http::RequestSteps::Busy::ByHandler;
  // Reads the form through a reference, so it sees the bound values only when the steps call it
  // after binding. Returning false stops the steps, and no search request is then built.
  steps.check = [&form](http::Reply& r) {
    const std::string refusal = check_search_form(form);
    if (refusal.empty()) return true;
    core::log_error(std::string(ts::kSearchHandlerName) + " Error=" + refusal);
    // A refused form is answered with 400, while a failed run further down writes its error
    // without setting a status here.
    r.status = 400;
    http::write_error(r, refusal);
    return false;
  };
  // The binding lambda fills the form during this call, so the token and TLS value named as
  // arguments must be read through references.
  if (!http::run_request_steps(
          steps, req, reply, [&](FormBinder& b) { bind_search(b, form); }, form.tarvotoken,
          form.enabletls))
    return;
  // Both arguments are built only now, from a form that has passed the check. A failure is logged
  // and sent to the caller; success adds nothing to the reply here.
  const auto run = ts::nlpsearchanomaly(search_request(form), search_services(req));
  if (!run) {
    core::log_error(std::string(ts::kSearchHandlerName) + " Error=" + run.error());
    http::write_error(reply, run.error());
  }
}

// The 12 form values of /chatgptstream in binding order.
struct ChatForm {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t temperature = 0;
  std::int64_t maxrows = 100;
  std::string openaikey;
  std::string produceto;
  std::string topic;
  std::string model;
  std::string query;
  std::string texttoanalyse;
  std::string jsonpath;
  std::int64_t enabletls = 0;
};

// Binds into a flat form, as there is no domain request to fill; chatgptstream hands over the
// values its call needs one by one.
void bind_chat(FormBinder& b, ChatForm& r) {
  b.text("brokerhost", r.brokerhost)
      .integer("brokerport", r.brokerport)
      .integer("temperature", r.temperature)
      .integer("maxrows", r.maxrows)
      .text("openaikey", r.openaikey)
      .text("produceto", r.produceto)
      .text("topic", r.topic)
      .text("model", r.model)
      .text("query", r.query)
      .text("texttoanalyse", r.texttoanalyse)
      .text("jsonpath", r.jsonpath)
      .integer("enabletls", r.enabletls);
}

void chatgptstream(http::CounterStore&, const http::Request& req, http::Reply& reply) {
  ChatForm form;
  http::RequestSteps steps{.handler = "chatgptstream",
                           .info = http::RequestSteps::Info::AfterForm,
                           .nosniff = false,
                           .access = http::Access::ByHandler};
  // The shared steps take a token argument whatever the access mode. This form binds no token, so
  // a local string is passed along with Access::ByHandler.
  const std::string no_token;
  if (!http::run_request_steps(
          steps, req, reply, [&](FormBinder& b) { bind_chat(b, form); }, no_token, form.enabletls))
    return;
  // The key is moved out of the form, so form.openaikey must not be read after this call. The
  // text, model and temperature are passed from the form without a move.
  const auto outcome = ts::negation_request(std::move(form.openaikey), form.texttoanalyse,
                                            form.model, form.temperature);
  if (!outcome) http::write_error(reply, outcome.error());
}

}  // namespace

// Both handlers sit in the unnamed namespace, so other source files reach them through this
// function alone.
void register_textsearch_routes() {
  http::bind_route("/nlpsearchanomaly", nlpsearchanomaly);
  http::bind_route("/chatgptstream", chatgptstream);
}

}  // namespace tarvo::anomaly
