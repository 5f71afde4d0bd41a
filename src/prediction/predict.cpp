/*
 * Resolves a request to one model, or to a list of topic ids with a model each, and makes one
 * engine call per input row. run_prediction settles the cluster text first, because that step also
 * fills the broker fields prediction_call copies later. It then picks the model, picks rows from
 * the caller or the stream, and hands both to Context::send_rows. A Context carries the request,
 * the cluster and the error texts through these steps. A failed engine call only adds its text and
 * the next row goes on.
 */
#include "prediction/predict.hpp"

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "persist/topicactive.hpp"
#include "prediction/input_rows.hpp"
#include "prediction/model_details.hpp"
#include "prediction/predictsend.hpp"
#include "prediction/replies.hpp"
#include "preprocess/topicids.hpp"
#include "streams/window_reader.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::prediction {

namespace {

constexpr std::string_view kFn = "tarvokolppredict";
// Registry operation: a topic's stored model (Depvar, Indepvar, Algokey).
constexpr std::int64_t kReadModelOp = 39;

std::string line(std::string_view text) {
  return std::string(kFn) + " " + std::string(text);
}

// Model details from the topic's registry record (a training run stores them).
Inputstruct registry_model(const KafkaCreateTrainingData& r) {
  // A missing or unreadable record is not an error here: the three texts stay empty and the
  // request goes on with the path alone. The request's own algokey only selects this lookup; the
  // key that is sent is the stored one.
  Inputstruct m;
  m.Fullpathtomodels = "./models";
  const auto stored = tarvodb::Opendb(std::string(tarvodb::kRegistryFile),
                                      "TopicId-" + r.consumefrom, kReadModelOp, "");
  if (stored.bytes) {
    if (auto doc = json::parse(*stored.bytes); doc && doc->is_object()) {
      m.Depvar = doc->value("Depvar", "");
      m.Fieldnames = doc->value("Indepvar", "");
      m.Algokey = doc->value("Algokey", "");
    }
  }
  core::log_info(
      line("User specified Algorithm Key=") + m.Algokey + ", with Dependent Variable=" + m.Depvar +
      ", and Independent variables=" + m.Fieldnames + " Model Path=" + m.Fullpathtomodels);
  return m;
}

// Holds the request by reference, so the broker fields filled by prediction_cluster and the later
// change to maxrows are seen by each call built from it.
struct Context {
  KafkaCreateTrainingData& r;
  std::string cluster;
  std::vector<std::string> errors;
  // Set once a model has rows to send, even if each of their calls then fails. Still false at the
  // end, it turns the reply into kCannotPredict.
  bool any_row = false;

  void send_rows(const Inputstruct& m, std::int64_t topicid) {
    // One call object serves all rows of the model, with only inputdata replaced each time. Its
    // inprocess stays 0, so each record is produced by the call itself and only errors are
    // collected here.
    PredictSend c = prediction_call(r, m, cluster, topicid);
    for (const auto& row : m.Inputsstream) {
      c.inputdata = row;
      auto out = tarvohyperpredictsend(c);
      if (out.error) errors.push_back(std::move(*out.error));
    }
  }

  RowsResult stream_rows(const std::string& fieldnames, std::int64_t topicid) const {
    return read_prediction_rows(rows_read(r, cluster, fieldnames, topicid, 0));
  }

  // Ends the request with a shipped ERROR line; its text is the reply's object.
  std::vector<std::string> stop(const std::string& text) {
    core::log_error(line(text), core::LogGate::None, core::Ship::Stream);
    errors.push_back(text);
    // Moves the list out, so a caller must return this result at once and not use errors again.
    return std::move(errors);
  }
};

}  // namespace

// Call it once per request. With an empty brokerhost and the setting "host:9092", it returns
// "host:9092" and leaves brokerhost "host:9092" and brokerport 9092; a second call would find
// brokerhost filled and append the port again.
std::string prediction_cluster(KafkaCreateTrainingData& r) {
  if (!r.brokerhost.empty()) return r.brokerhost + ":" + std::to_string(r.brokerport);
  const std::string bootstrap = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  r.brokerhost = bootstrap;
  const auto parts = common::split(bootstrap, ':');
  // Without a port in the setting the request goes on with port 0.
  r.brokerport = parts.size() > 1 ? common::parse_whole(parts[1]).value_or(0) : 0;
  return bootstrap;
}

// Copies brokerhost and brokerport as they stand, so prediction_cluster has to run on the request
// first. The in-process caller sets inputdata and inprocess on the returned call.
PredictSend prediction_call(const KafkaCreateTrainingData& r, const Inputstruct& model,
                            const std::string& cluster, std::int64_t topicid) {
  PredictSend c;
  set_model(c, model);
  c.usedeploy = r.usedeploy;
  c.enabletls = r.enabletls;
  c.kolphost = r.kolphost;
  c.kolpport = r.kolpport;
  c.timeout = r.timeout;
  c.brokerport = r.brokerport;
  c.consumerid = r.consumerid;
  c.producerid = r.producerid;
  c.kafkacluster = cluster;
  c.produceto = r.produceto;
  c.consumefrom = r.consumefrom;
  c.brokerhost = r.brokerhost;
  c.topicid = topicid;
  return c;
}

std::vector<std::string> run_prediction(KafkaCreateTrainingData& r) {
  Context ctx{.r = r, .cluster = prediction_cluster(r), .errors = {}};
  // A request without a consumer id skips this check; with one, any answer other than 1 ends the
  // request before a model is looked up.
  if (!r.consumerid.empty() && persist::checkconsumeractive(r.consumerid, r.consumefrom) != 1) {
    return ctx.stop(std::string(replies::kConsumerNotWorking) + r.consumerid);
  }
  Inputstruct model;
  std::vector<std::int64_t> found_ids;
  if (!r.algokey.empty()) {
    model = registry_model(r);
  } else {
    const int partitions =
        r.partition == -1
            ? kafka::gettopicpartition(r.consumefrom, kafka::tls_choice(r.enabletls), ctx.cluster)
            : 1;
    core::log_info(line("Reading Topic=") + r.consumefrom + ", Consumerid=" + r.consumerid +
                   ", Topicid=" + std::to_string(r.topicid) +
                   ", Offset=" + std::to_string(r.offset) +
                   ", Partition=" + std::to_string(r.partition) + ", Cluster=" + ctx.cluster);
    // Topic id -1 means the ids come from the data itself: the window is read from maintopic, not
    // consumefrom, and the models are looked up further down, once the ids are known.
    if (r.topicid == -1) {
      const auto window = streams::read_streams({.offset = -1,
                                                 .mpval = {r.maintopic},
                                                 .kafkacluster = ctx.cluster,
                                                 .enabletls = kafka::tls_choice(r.enabletls),
                                                 .maxrows = r.maxrows,
                                                 .FROMPREDICTIONOPT = streams::ReadOpt::kTopicId,
                                                 .topicid = -999,
                                                 .streamstojoin = {}});
      found_ids = preprocess::parsetopicids(streams::Preprocessdata(window.text)).first;
    } else {
      const auto read = model_window(r, ctx.cluster, partitions, r.maxrows, kFn);
      if (core::gate_open(core::LogGate::Debug2)) {
        core::log_info(line("Returned from consumelinuxchannels. Returning JSON=") + read.reads,
                       core::LogGate::Debug2);
      }
      if (read.reads.empty()) {
        core::log_error(std::string(kFn) + ": " + replies::logged_error_object(replies::kNoData),
                        core::LogGate::None, core::Ship::Stream);
        ctx.errors.emplace_back(replies::kNoData);
        return std::move(ctx.errors);
      }
      const auto [error, details] = tarvokolpgetalgokey(read.reads, r.topicid);
      // A parse error and a record lacking its key or algorithm end the same way: the reply gets
      // kKeyNotFound, not the error's own text.
      if (!error.empty() || details.Algokey.empty() || details.Algo.empty()) {
        core::log_warn(std::string(kFn) + ": " + std::string(replies::kKeyNotFound));
        ctx.errors.emplace_back(replies::kKeyNotFound);
        return std::move(ctx.errors);
      }
      core::log_info(line("Got algorithm key details: Algo Key=") + details.Algokey +
                     ", Fieldnames=" + details.Fieldnames + ", Dependent Variable=" +
                     details.DependentVariable + " Model Path=" + details.Fullpathtomodels);
      model = input_struct(details);
    }
  }
  if (model.Fullpathtomodels.empty()) model.Fullpathtomodels = "./models";
  // The two window reads above get maxrows as the caller gave it; only the row reads below see a
  // negative count as 0.
  if (r.maxrows < 0) r.maxrows = 0;

  // Only the topic id -1 path fills found_ids, so registry and single-topic requests use the
  // single-model branch.
  bool per_topic = !found_ids.empty();
  if (!r.inputdata.empty()) {
    core::log_info(line("Using user-defined inputdata INPUTDATASTREAM=") + r.inputdata);
    // A fitting row replaces the stream and forces one call with the single model, even when topic
    // ids were found. A wrong length ends the request, while a row that is not numeric is passed
    // over and the rows are read from the stream.
    switch (given_row(r.inputdata, model.Fieldnames)) {
      case GivenRow::fits:
        model.Inputsstream = {r.inputdata};
        per_topic = false;
        break;
      case GivenRow::wrong_length:
        return ctx.stop(std::string(replies::kInputWrongLength));
      case GivenRow::not_numeric:
        break;
    }
  }
  if (per_topic) {
    const auto tids = tarvokolpgetalgokeytids(r.pathtoalgos, found_ids);
    if (!tids.error.empty()) {
      return ctx.stop(std::string(replies::kAfterAlgokeytids) + tids.error);
    }
    for (const auto id : found_ids) {
      const auto it = tids.models.find(id);
      // An id without a model, with incomplete details or without rows is skipped silently, so the
      // other topics still get their predictions. Only when no id yields a row does the request
      // fail as a whole.
      if (it == tids.models.end()) continue;
      Inputstruct m = input_struct(it->second);
      if (m.Algokey.empty() || m.Fullpathtomodels.empty() || m.Fieldnames.empty()) continue;
      if (m.HasConstantTerm.empty()) m.HasConstantTerm = "0";
      m.Inputsstream = ctx.stream_rows(m.Fieldnames, id).rows;
      if (m.Inputsstream.empty()) continue;
      ctx.any_row = true;
      ctx.send_rows(m, id);
    }
  } else {
    if (model.Inputsstream.empty())
      model.Inputsstream = ctx.stream_rows(model.Fieldnames, r.topicid).rows;
    if (!model.Inputsstream.empty()) {
      ctx.any_row = true;
      // Checked first so that the joined text is built only when it will be logged. Rows "1,2" and
      // "3,4" join as " 1,2 3,4", and the substr drops the leading space.
      if (core::gate_open(core::LogGate::Debug)) {
        std::string rows;
        for (const auto& row : model.Inputsstream) rows += " " + row;
        core::log_info(line("Returned from getpredictioninputdata.  Here is the inputstream for "
                            "predictions Topic=") +
                           r.consumefrom,
                       core::LogGate::Debug);
        core::log_plain("Inputstream=[" + rows.substr(rows.empty() ? 0 : 1) + "]",
                        core::LogGate::Debug);
      }
      ctx.send_rows(model, r.topicid);
    }
  }
  // No call has been made when any_row is false, so this text is the reply's only error.
  if (!ctx.any_row) return ctx.stop(std::string(replies::kCannotPredict));
  return std::move(ctx.errors);
}

}  // namespace tarvo::prediction
