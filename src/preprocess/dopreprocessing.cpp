/*
 * Runs one builder over one window text: parse, compute through a callback, then hand over the
 * parts of the result. compute_window owns the parsing and the error lines, while the callback
 * decides which lists and statistic are used, so another builder can share the steps.
 * preprocess_window supplies the plain callback, and dopreprocessing packs its arguments into a
 * request first. Nothing is sent to Kafka here.
 */
#include "preprocess/dopreprocessing.hpp"

#include "core/logline.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/window.hpp"

namespace tarvo::preprocess {

DopreprocessingResult compute_window(std::string_view fn, std::string_view myjson,
                                     const ComputeRequest& request, std::string_view TARVODEBUG,
                                     const RecordEnv& env,
                                     const std::function<Computed(const json::Value&)>& compute) {
  const std::string name(fn);
  DopreprocessingResult out;
  auto window = parse_window(myjson);
  if (!window) {
    if (window.error().code == WindowErrorCode::not_an_object) {
      core::log_error(name + " Cannot parse JSON=");
    } else {
      core::log_error(name + " Cannot parse training data: " + window.error().reason,
                      core::LogGate::None, core::Ship::Stream);
    }
    out.error = error_text(window.error());
    // The callback never ran, so the key it would have brought is made here and a failed call
    // still returns one.
    out.key = env.new_key();
    return out;
  }
  Computed c = compute(*window);
  if (c.malformed_dataage && TARVODEBUG != "0") {
    core::log_error(name +
                    " Dataage processtype needs to be: dataage_[UTC offset number]_"
                    "[time type: millisecond,second,minute, or hour] " +
                    std::string(request.preprocesstype) +
                    " for Topic=" + std::string(request.topic) + ": ");
  }
  out.record = std::move(c.record);
  out.key = std::move(c.key);
  out.subtopic = std::move(c.subtopic);
  out.raw = std::move(c.raw);
  return out;
}

ComputeRequest compute_request(std::string_view topic, std::string_view preprocesstype,
                               std::string_view maintopic, std::string_view proid,
                               std::int64_t topicid, std::string_view condition,
                               std::string_view identifier, int rawdataoutput) {
  // Fields not set here keep their defaults, so bounds are looked up under the topic and the type
  // is matched inside the call.
  ComputeRequest req;
  req.topic = topic;
  req.preprocesstype = preprocesstype;
  req.maintopic = maintopic;
  req.producer_id = proid;
  req.topicid = topicid;
  req.condition = condition;
  req.identifier = identifier;
  req.rawdataoutput = rawdataoutput;
  return req;
}

DopreprocessingResult preprocess_window(std::string_view myjson, const ComputeRequest& request,
                                        std::string_view TARVODEBUG, const RecordEnv& env) {
  // Logged before parsing, so the line appears even for a text that does not read.
  if (TARVODEBUG == "2") {
    core::log_info("dopreprocessing for Topic=" + std::string(request.topic), core::LogGate::None);
  }
  return compute_window("dopreprocessing", myjson, request, TARVODEBUG, env,
                        [&](const json::Value& window) {
                          // The lists are a temporary that lives until compute_record returns.
                          // Capturing by reference is enough because compute_window runs the
                          // callback before it returns.
                          return compute_record(collect_lists(window, request.topic), request, env);
                        });
}

DopreprocessingResult dopreprocessing(std::string_view myjson, std::string_view topic,
                                      std::string_view preprocesstype, std::string_view maintopic,
                                      std::string_view proid, std::int64_t topicid,
                                      std::string_view TARVODEBUG, std::string_view condition,
                                      std::string_view identifier, int rawdataoutput) {
  // The environment is fetched once per call, so a clock and key source installed for a test apply
  // here too.
  return preprocess_window(myjson,
                           compute_request(topic, preprocesstype, maintopic, proid, topicid,
                                           condition, identifier, rawdataoutput),
                           TARVODEBUG, current_record_env());
}

}  // namespace tarvo::preprocess
