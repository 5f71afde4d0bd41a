/*
 * Trains one model per topic id by calling the KOLP engine over HTTP. run_training walks the ids
 * in order and run_one does the work for each: read the stream window, build the dataset, label it
 * for a logistic request, write it to disk, send the engine its path and record the model from the
 * answer. The id -999 skips the dataset part and goes straight to the engine call. Failures come
 * back as texts, one per failed id. The request record is shared by all the runs and run_one
 * changes it, so runs over the same record must not overlap.
 */
#include "training/kolptraining.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/split.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/files.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/kolp/kolp.hpp"
#include "preprocess/topicids.hpp"
#include "streams/window_reader.hpp"
#include "tarvodb/tarvodb.hpp"
#include "training/builder_input.hpp"
#include "training/dataset.hpp"
#include "training/logistic.hpp"
#include "training/window.hpp"

namespace tarvo::training {

namespace {

constexpr std::string_view kFn = "tarvokolptraining";

std::string now_line(core::LogLevel level, std::string_view message) {
  return core::format_log_line(level, message, std::chrono::system_clock::now());
}

// For places where the shipped wording differs from the printed line; the caller logs its own line
// separately.
void ship_only(std::string_view message) {
  core::ship_log_line(now_line(core::LogLevel::Error, message), false);
}

// Gives the names without a topic id prefix, as the window read and formatforlogistic take them.
// The dataset builder gets prefixed names instead.
std::vector<std::string> independent_list(const std::string& names) {
  return common::split(common::trim_blanks(names), ',');
}

// Reads a member as text whatever its JSON type: "abc" gives abc without quotes, 5 gives 5, and an
// object gives its JSON text. A missing or null member, or one that cannot be written, gives an
// empty text.
std::string text_member(const json::Value& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::write(*it).value_or(std::string{});
}

// Goes through the text form so that 1 and "1" both give 1. A member that is missing or does not
// parse gives 0.
std::int64_t integer_member(const json::Value& doc, const char* key) {
  const std::string t = text_member(doc, key);
  return core::parse_whole_number(t).value_or(0);
}

// The 29 keys of the training call.
std::map<std::string, std::string> training_query(const KafkaCreateTrainingData& r, std::int64_t t,
                                                  const std::string& identifier,
                                                  const std::string& filepath,
                                                  const std::string& cluster) {
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  // Two identifiers go out under different keys: "identifier" is the one the dataset builder
  // returned, "trainingidentifier" the one from the request. "trainingdatafilepath" is empty when
  // no dataset was written. The "numpartition" entry is looked up each time the query is built.
  return {
      {"brokerhost", r.brokerhost},
      {"brokerport", n(r.brokerport)},
      {"coefsubtopicnames", r.coefsubtopicnames},
      {"coeftoprocess", r.coeftoprocess},
      {"companyname", r.companyname},
      {"consumefrom", r.consumefrom},
      {"consumerid", r.consumerid},
      {"delay", n(r.delay)},
      {"deploy", n(r.deploy)},
      {"enabletls", n(r.enabletls)},
      {"identifier", identifier},
      {"islogistic", n(r.islogistic)},
      {"maintopic", r.maintopic},
      {"minforecast", core::setting("MINFORECASTACCURACY")},
      {"modelruns", n(r.modelruns)},
      {"modelsearchtuner", n(r.modelsearchtuner)},
      {"numpartition",
       n(kafka::gettopicpartition(r.consumefrom, kafka::tls_choice(r.enabletls), cluster))},
      {"offset", n(r.offset)},
      {"partition", n(r.partition)},
      {"producerid", r.producerid},
      {"produceto", r.produceto},
      {"sendcoefto", r.sendcoefto},
      {"streamstojoin", r.streamstojoin},
      {"tarvoconfigfile", r.tarvoconfigfile},
      {"topicid", n(t)},
      {"trainingdatafilepath", filepath},
      {"trainingdatafilepathonly", r.fullpathtotrainingdata},
      {"trainingidentifier", r.identifier},
      {"transformtype", r.transformtype},
  };
}

// One run; the text of its failure (the log line after the handler name).
std::optional<std::string> run_one(KafkaCreateTrainingData& r, std::int64_t t,
                                   const std::string& cluster,
                                   const std::vector<std::string>& indep_list,
                                   const ErrorObjectOf& error_object) {
  const std::string ts = std::to_string(t);
  // Folder "./models" and id 7 give "./models/trainingdata_topicid7_.json". The name depends on
  // the folder and id alone, so a later run for the same pair replaces the file.
  const std::string filepath = r.fullpathtotrainingdata + "/trainingdata_topicid" + ts + "_.json";
  // Nothing is read, written or sent for a folder outside the allowed roots.
  if (auto folder = outbound::kolp::allowed_folder(r.fullpathtotrainingdata); !folder) {
    const std::string text =
        "Cannot create training data file here:" + filepath + ", Error=" + folder.error();
    core::log_error(std::string(kFn) + ": " + text, core::LogGate::None, core::Ship::Stream);
    return text;
  }
  std::string identifier;
  std::string sent_path;
  // -999 is the starting value of topicid and stands for no topic id. Such a run builds nothing,
  // and the engine gets an empty identifier and file path.
  if (t != -999) {
    // The window read needs the dependent stream as well as the independent ones, all under their
    // plain names; the id is passed beside them.
    std::vector<std::string> streams = indep_list;
    streams.push_back(r.dependentvariable);
    // Passes -1 where training_topic_ids passes the request's offset, so the offset sent by the
    // caller does not affect this read.
    const auto window =
        streams::consumetopicstream(-1, {r.maintopic}, cluster, kafka::tls_choice(r.enabletls),
                                    r.delay, r.rollbackoffsets, 6, t, streams, {}, "");
    const std::string dep = prefixed_name(t, r.dependentvariable);
    const std::string indep = prefixed_names(t, r.independentvariables);
    // Overwrites the caller's ids in the shared record, so the engine query built later carries
    // the same names as the dataset. The change also stays for the ids that follow.
    r.consumerid = "StreamConsumer";
    r.producerid = "StreamProducer";
    const std::string input =
        builder_input(t, r.partition, window.text, std::chrono::system_clock::now());
    // The gate is tested first because joining the text would copy the whole window even when the
    // line is not printed.
    if (core::gate_open(core::LogGate::Debug)) {
      core::log_info(
          std::string(kFn) + ": Here is the MAIN JSON to build training dataset=" + input,
          core::LogGate::Debug);
    }
    core::log_info(std::string(kFn) + " Re-Formatted variables for Topicid=" + ts);
    core::log_plain("Dependent Variable= " + dep, core::LogGate::Quiet);
    core::log_plain("Independent Variables= " + indep, core::LogGate::Quiet);

    TrainingRequest build;
    build.myjson = input;
    build.independentvariables = indep;
    build.consumer = "StreamConsumer";
    build.producer = "StreamProducer";
    build.hostport = cluster;
    build.consumefrom = r.consumefrom;
    build.topicid = t;
    build.partition = r.partition;
    build.transformtype = r.transformtype;
    // Only the value 1 takes the logistic path; any other value is passed to the builder unchanged
    // and keeps the real dependent name.
    const bool logistic = r.islogistic == 1;
    // A logistic request has no dependent values yet: the builder gets a placeholder, and
    // formatforlogistic puts in the labels from the process logic afterwards.
    build.dependentvariable = logistic ? "__placeholder" : dep;
    build.islogistic = logistic ? 1 : r.islogistic;
    // Any array value other than 0 selects the builder for records with "Row" arrays.
    const auto built =
        r.array != 0 ? parsejsonfortrainingarray(build) : parsejsonfortraining(build);
    // Returning here means the engine is not called for this id; run_training still goes on to the
    // next one.
    if (!built) {
      const std::string text =
          built.error() + (logistic ? ". Logistic Training Dataset=" : ". Training Dataset=");
      core::log_error(std::string(kFn) + " " + text, core::LogGate::None, core::Ship::Stream);
      return text;
    }
    std::string dataset = built->dataset;
    identifier = built->identifier;
    if (logistic) {
      auto [labelled, status] =
          formatforlogistic(dataset, r.logisticlogic, t, core::tarvodebug(), indep_list);
      if (status == 0 || labelled.empty()) {
        core::log_error(std::string(kFn) +
                            " The logistic dependent variable does NOT contain distinct values for "
                            "QEL. Topicid=" +
                            ts +
                            ".  You should consider changing/modifying the Process logic used to "
                            "classify the dependent variable: " +
                            r.logisticlogic,
                        core::LogGate::None, core::Ship::Stream);
      }
      dataset = std::move(labelled);
    }
    if (core::gate_open(core::LogGate::Debug)) {
      core::log_info(
          std::string(kFn) + ": Here is the Topicid=" + ts + " TRAINING DATASET=" + dataset,
          core::LogGate::Debug);
    }
    // The folder named by the request is made only once there is a dataset
    // to put in it, so a run that fails before leaves nothing behind.
    const auto made = core::make_folders(r.fullpathtotrainingdata);
    // A failure here is only a warning, since the write below settles the matter: if the folder is
    // unusable, that step fails and ends the run.
    if (!made) {
      core::log_warn("main Cannot make directory:" + r.fullpathtotrainingdata +
                     " Error=" + made.error());
    }
    const auto [error, written] = WriteJsontodisk(filepath, dataset);
    if (!error.empty()) {
      // Removes just what make_folders reported for this run, and only if that call succeeded.
      if (made) core::remove_made_folders(*made);
      const std::string text =
          "Cannot create training data file here:" + filepath + ", Error=" + error;
      core::log_error(std::string(kFn) + ": " + text, core::LogGate::None, core::Ship::Stream);
      return text;
    }
    // Set only after a complete write, so the engine is not sent the path of a file that failed to
    // be written.
    sent_path = written;
  }

  outbound::kolp::KolpCall call;
  call.kolphost = r.kolphost;
  call.kolpport = r.kolpport;
  call.path = outbound::kolp::KolpPath::training;
  call.timeout = r.timeout;
  // Must be built after the dataset part, which sets the identifier, the path and the replaced
  // consumer and producer ids.
  call.query = training_query(r, t, identifier, sent_path, cluster);
  if (core::gate_open(core::LogGate::Debug2)) {
    // If no base address can be formed the debug line is left out; the call itself then reports
    // the failure.
    if (auto base = outbound::kolp::base_url(r.kolphost, r.kolpport)) {
      core::log_info(std::string(kFn) + " CALLING KOLP - " + outbound::kolp::call_url(*base, call),
                     core::LogGate::Debug2);
    }
  }
  const auto answer = outbound::kolp::call_kolp(call);
  if (!answer) {
    // A request that was not made returns its reason as it stands, while other failures get
    // "sending request " in front, so callers can tell the two apart.
    if (answer.error().kind == outbound::kolp::KolpFailure::not_made) {
      // The printed line carries the reason as the error object callers know.
      core::log_error(std::string(kFn) + ": " + error_object(answer.error().text));
      ship_only(std::string(kFn) + ": " + answer.error().text);
      return answer.error().text;
    }
    core::log_error(std::string(kFn) + " sending request " + answer.error().text);
    ship_only(std::string(kFn) + " sending request to KOLP.");
    return "sending request " + answer.error().text;
  }
  // A body that could not be read fully does not end the run. The status still decides success,
  // but the answer is kept out of the store below.
  if (!answer->read_error.empty()) {
    core::log_error(std::string(kFn) + ": " + answer->read_error);
    ship_only(std::string(kFn) + " sending request to KOLP.");
  }
  if (core::gate_open(core::LogGate::Debug2)) {
    core::log_info(std::string(kFn) + " SUCCESS RECEIVED KOLP RESPONSE", core::LogGate::Debug2);
    core::log_plain(answer->body, core::LogGate::Debug2);
  }
  if (!answer->success()) {
    const std::string text = "KOLP status " + std::to_string(answer->status);
    core::log_error(std::string(kFn) + " " + text, core::LogGate::None, core::Ship::Stream);
    CloseHttpClient();
    return text;
  }
  // Only a fully read answer may be recorded, because a cut body could lack the model key. The
  // setting must be exactly "1".
  if (answer->read_error.empty() && core::setting("WRITETOTARVODB") == "1") {
    addDependentIndependentVarsinStore(answer->body, r.produceto);
  }
  CloseHttpClient();
  return std::nullopt;
}

}  // namespace

// Returns an error text and a path, of which one is empty: a filled first part means failure, an
// empty one means the second holds the written path.
std::pair<std::string, std::string> WriteJsontodisk(const std::string& mainfile,
                                                    const std::string& datafile) {
  // The file holds the dataset as one JSON string, not as an object: {"a":1} is stored as
  // "{\"a\":1}". A reader must decode the string first and then parse its content.
  const std::string encoded = json::quote(datafile);
  const auto fail = [&](const std::string& error) {
    core::log_error("WriteJsontodisk: Writing to file:" + mainfile + ", Error=" + error,
                    core::LogGate::None, core::Ship::Stream);
    return std::pair<std::string, std::string>{error, ""};
  };
  // A temporary file beside the target, renamed over it once complete: a
  // reader never sees half a dataset, and a failed write leaves the old one.
  if (auto replaced = core::replace_file(mainfile, encoded); !replaced)
    return fail(std::strerror(replaced.error().err));
  const std::string done_line = "WriteJsontodisk: Path to training dataset is here:" + mainfile +
                                ".  Will send the file path to KOLP";
  core::log_info(done_line);
  core::ship_log_line(now_line(core::LogLevel::Info, done_line), false);
  return {"", mainfile};
}

void CloseHttpDefaultIdleConnections() {
  core::log_info("CloseHttpDefaultIdleConnections Closing Default Idle connections");
}

void CloseHttpClient() {
  CloseHttpDefaultIdleConnections();
  core::log_info("CloseHttpClient Closing Idle connections");
}

// Picks the model's description out of the engine's answer and stores it under the topic. An empty
// answer, or one that is not a JSON object, is dropped without a record and without failing the
// training run.
void addDependentIndependentVarsinStore(const std::string& trainingdata, const std::string& topic) {
  core::log_info("addDependentIndependentVarsinStore", core::LogGate::None);
  if (trainingdata.empty()) return;
  // Read leniently, a reply that is not UTF-8 would be stored with its bytes
  // replaced, and a later prediction would ask for a model key the engine
  // never made.
  if (!common::is_valid_utf8(trainingdata)) {
    core::log_error(
        "addDependentIndependentVarsinStore The engine reply is not valid UTF-8: no model stored",
        core::LogGate::None, core::Ship::Stream);
    return;
  }
  const auto doc = json::parse(trainingdata);
  if (!doc || !doc->is_object()) return;
  const std::string algokey = text_member(*doc, "Algokey");
  const std::string fieldnames = text_member(*doc, "Fieldnames");
  // Without a model key and its fields there is no model to record.
  if (algokey.empty() || fieldnames.empty()) return;
  // Each text goes through json::quote, so quotes or line breaks in the engine's values cannot
  // break the record. "Deployed" is written as a bare number, 0 when the answer has none. "Depvar"
  // and "Algo" may be empty.
  const std::string record =
      "{\n \"Topic\": " + json::quote(topic) +
      ",\n \"Depvar\": " + json::quote(text_member(*doc, "DependentVariable")) +
      ",\n \"Indepvar\": " + json::quote(fieldnames) + ",\n \"Algokey\": " + json::quote(algokey) +
      ",\n \"Algo\": " + json::quote(text_member(*doc, "Algo")) +
      ",\n \"Deployed\": " + std::to_string(integer_member(*doc, "Deployed")) + "\n}";
  // The model's record comes after hours of training: wait for the store
  // however long rather than lose it.
  (void)tarvodb::opendb_checked(std::string(tarvodb::kRegistryFile), topic, tarvodb::Op::StoreModel,
                                record, std::nullopt);
}

// Only -1 asks for the ids to be read from the main topic. Any other value is returned as the
// single id, so -999 gives a list holding -999 and leads to a run without a dataset.
std::vector<std::int64_t> training_topic_ids(KafkaCreateTrainingData& r) {
  if (r.topicid != -1) return {r.topicid};
  const auto read = streams::consumetopicstream(
      r.offset, {r.maintopic}, request_cluster(r), kafka::tls_choice(r.enabletls), r.delay,
      r.rollbackoffsets, 4, -999, {}, {}, "preprocessproducetotopicstream");
  auto [ids, error] = preprocess::parsetopicids(streams::Preprocessdata(read.text));
  // The parse error is not passed on: the empty list makes run_training report that no ids were
  // found.
  if (!error.empty()) return {};
  return ids;
}

// An empty result means that each id succeeded.
std::vector<std::string> run_training(KafkaCreateTrainingData& r,
                                      const std::vector<std::int64_t>& ids,
                                      const ErrorObjectOf& error_object) {
  std::string listed;
  for (auto id : ids) listed += std::to_string(id) + " ";
  if (ids.empty()) {
    // Nothing to train is a failure the caller must see, not an empty reply
    // that reads like success.
    const std::string text = "- TIDS (Topic Ids) not found:  [ " + listed + "]";
    core::log_warn(std::string(kFn) + " " + text, core::LogGate::Quiet);
    return {text};
  }
  core::log_info(std::string(kFn) + " - Here are the TIDS (Topic Ids) found: [" + listed + "]");
  // Cluster and name list are worked out once and shared by the runs; run_one changes neither.
  const std::string cluster = request_cluster(r);
  const auto indep_list = independent_list(r.independentvariables);
  std::vector<std::string> errors;
  for (const auto t : ids) {
    // A failed id is noted and the loop goes on, so with ids 4, 5 and 6 a failure of 5 still
    // trains 6 and gives one text.
    if (auto failed = run_one(r, t, cluster, indep_list, error_object))
      errors.push_back(std::move(*failed));
  }
  return errors;
}

}  // namespace tarvo::training
