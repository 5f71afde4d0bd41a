/*
 * Turns a window of Kafka messages into a peer-group dataset, hands it to an engine over HTTP and
 * returns the engine's answer for training or prediction. Both runs go through the same stages:
 * read the window, refuse it if unusable, build the dataset, pass it on, call the engine. The
 * topic id picks the route: -999 sends the dataset to Kafka, any other id writes it to a file
 * whose path goes into the engine query. The helpers return either a result or a finished reply,
 * so a run stops at the first refusal. Training by topic id also stores the engine's answer under
 * the name prediction later refers to.
 */
#include "anomaly/peergroup/peergroup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <unordered_set>

#include "common/split.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/files.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "json/object_text.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "outbound/kolp/kolp.hpp"
#include "persist/usage_records.hpp"
#include "streams/window_reader.hpp"
#include "training/builder_input.hpp"
#include "training/dataset.hpp"
#include "training/kolptraining.hpp"
#include "training/request.hpp"

namespace tarvo::anomaly {

namespace {

namespace kolp = outbound::kolp;

constexpr std::string_view kTrain = "tarvoanomalytrain";
constexpr std::string_view kPredict = "tarvoanomalypredict";
constexpr std::string_view kNotJson = "Cannot parse JSON.  It does not seem to be a valid JSON.";
constexpr std::string_view kNoRequest = "Cannot create GET request";
// Used when a failed send brings no error text of its own, so the log line is not left without a
// reason.
constexpr std::string_view kNoProducerOpen = "no producer is open";
// Stream names one topic-id read may name (each is one read of the topic).
constexpr std::size_t kMaxStreams = 1000;

// Joins the pieces of a log line; the separator is the caller's because the lines differ in it.
// For example "f", ": " and "x" give "f: x".
std::string with(std::string_view fn, std::string_view sep, std::string_view text) {
  std::string out(fn);
  out += sep;
  out += text;
  return out;
}

// Marks a text for the reply kind that the HTTP edge sends through write_error_text instead of
// writing it as it stands.
AnomalyOutcome object(std::string text) {
  return {AnomalyReply::object, std::move(text)};
}

std::string cluster_of(const KafkaAnomaly& r) {
  return core::cluster_address(r.brokerhost, r.brokerport);
}

// The window of a topic id's sub-streams, wrapped for the builder; the
// streams list becomes the prefixed variable list. The reader reads the topic
// once per stream name, so each name is read once and their number is bounded.
std::expected<std::string, std::string> topic_window(const KafkaAnomaly& r,
                                                     const std::string& cluster,
                                                     std::string& streams) {
  // Two lists come from these pieces. For "a,b,a" the variable list in streams keeps three
  // prefixed names in the given order, while distinct holds just "a" and "b" for the reader.
  const auto pieces = common::split(common::trim_blanks(r.streamstoanalyse), ',');
  std::vector<std::string> distinct;
  // The views point into pieces, which must stay alive and unchanged for as long as this set is
  // used.
  std::unordered_set<std::string_view> seen;
  streams.clear();
  for (const auto& piece : pieces) {
    // Compares addresses, not values. In "a,b,a" the third piece equals the first as text but is
    // another element, so it still gets its comma.
    if (&piece != &pieces.front()) streams += ',';
    streams += training::prefixed_name(r.topicid, piece);
    if (seen.insert(piece).second) distinct.push_back(piece);
  }
  // Counts distinct names, so repeats do not use up the limit: 1000 names pass and 1001 are
  // refused. The test stands before the read, so a refused list costs no read.
  if (distinct.size() > kMaxStreams) {
    return std::unexpected("streamstoanalyse names " + std::to_string(distinct.size()) +
                           " streams, more than " + std::to_string(kMaxStreams));
  }
  // The offset is fixed at -1 and the request's own offset is not used on this path;
  // rollbackoffsets goes where other callers pass their row limit. Option 4 goes with the topic id
  // and the stream names to pick.
  const auto read =
      streams::consumetopicstream(-1, {r.maintopic}, cluster, kafka::tls_choice(r.enabletls),
                                  r.delay, r.rollbackoffsets, 4, r.topicid, distinct, {}, "");
  return training::builder_input(r.topicid, r.partition, read.text,
                                 std::chrono::system_clock::now());
}

// Partition and offset are texts because they go into the engine query and the log lines
// unchanged.
struct Sent {
  std::string partition;
  std::string offset;
  bool ok = false;
};

// One keyed message on the start-up producer the request's TLS mode picks;
// partition or offset "-1" is a failed send (no producer open, or the
// delivery not confirmed).
Sent send_dataset(const KafkaAnomaly& r, const std::string& topic, const std::string& dataset,
                  const std::string& key, std::string& error) {
  const kafka::SendResult sent = kafka::Startproducerfast(
      kafka::request_producer(kafka::tls_choice(r.enabletls)), topic, dataset, key);
  if (sent.failed()) {
    // error is written on failure only; after a good send the caller's string is left as it was.
    error = sent.error.empty() ? std::string(kNoProducerOpen) : sent.error;
    return {"-1", "-1", false};
  }
  return {sent.partition, sent.offset, true};
}

// The engine's body, or the failure the handler answers. Every way out after
// the client is made closes it.
std::expected<std::string, AnomalyOutcome> engine_body(std::string_view fn,
                                                       const kolp::KolpCall& call,
                                                       const std::string& not_made_line) {
  // Yields the body only if the address was accepted, the request went through, the status was a
  // success and the body was read without error. Each other case is logged and comes back as a
  // finished reply.
  core::log_info(with(fn, " ", "CALLING KOLP"));
  const auto base = kolp::base_url(call.kolphost, call.kolpport);
  if (!base) {
    // The caller supplies this whole line, so the two runs can log different texts. The reply
    // stays general, and the reason the address was refused appears only in the warning below.
    core::log_error(not_made_line, core::LogGate::None, core::Ship::Stream);
    core::log_warn(with(fn, " ", "engine address refused: " + base.error()));
    return std::unexpected(object(std::string(kNoRequest)));
  }
  // The gate is tested first so that the URL text is built only when it may be logged.
  if (core::gate_open(core::LogGate::Quiet)) {
    core::log_info(with(fn, " CALLING KOLP - ", kolp::call_url(*base, call)));
  }
  const auto answer = kolp::call_kolp(call);
  // Closing comes right after the call and before the answer is tested, so none of the returns
  // below needs its own clean-up.
  training::CloseHttpClient();
  if (!answer) {
    const std::string text = "sending request " + answer.error().text;
    core::log_error(with(fn, " ", text), core::LogGate::None, core::Ship::Stream);
    return std::unexpected(object(text));
  }
  if (!answer->success()) {
    // An error page is no answer: nothing is stored or passed on as one.
    const std::string text = "KOLP status " + std::to_string(answer->status);
    // A status of 503, for example, is logged and answered as "KOLP status 503"; the page's own
    // text is dropped.
    core::log_error(with(fn, " ", text), core::LogGate::None, core::Ship::Stream);
    return std::unexpected(object(text));
  }
  // A success status does not prove the body arrived whole. With a read error the text received so
  // far is dropped, so the caller neither stores nor returns part of an answer.
  if (!answer->read_error.empty()) {
    core::log_error(with(fn, ": ", answer->read_error), core::LogGate::None, core::Ship::Stream);
    return std::unexpected(object(answer->read_error));
  }
  return answer->body;
}

// The ERROR line "<fn><sep><text>" (shipped) and the object the caller gets.
AnomalyOutcome failed(std::string_view fn, std::string_view sep, const std::string& text) {
  // The log line carries the function name and separator, the reply just the text: "f", ": " and
  // "x" log "f: x" and answer "x".
  core::log_error(with(fn, sep, text), core::LogGate::None, core::Ship::Stream);
  return object(text);
}

// The window as the builder gets it, refused when it is not a JSON object.
std::optional<AnomalyOutcome> unusable_window(std::string_view fn, const std::string& window,
                                              core::Ship ship) {
  // Tested before the line is built, because the window can be large and would otherwise be copied
  // for nothing.
  if (core::gate_open(core::LogGate::Debug)) {
    core::log_info(with(fn, ": Here is the MAIN JSON to build training dataset=", window),
                   core::LogGate::Debug);
  }
  // An empty result means the window can be used, so callers treat a value as the refusal to
  // return.
  if (json::is_object_text(window)) return std::nullopt;
  core::log_error(with(fn, " ", kNotJson), core::LogGate::None, ship);
  // The refused window is logged on a line of its own, without the function name, and is not part
  // of the reply.
  core::log_plain(window);
  return object(std::string(kNotJson));
}

struct Built {
  std::string dataset;
  std::string key;  // keys the dataset message and is written into the dataset
};

// The peer-group dataset of a window; the builder's error text is the reply.
std::expected<Built, AnomalyOutcome> build_dataset(std::string_view fn, const std::string& window,
                                                   const std::string& streams,
                                                   const std::string& consumer,
                                                   const std::string& producer,
                                                   const std::string& cluster) {
  // The key is made before the build because the builder writes it into the dataset. It is then
  // returned with the dataset, so that the raw path sends the message under that same key.
  std::string key = core::GenerateRandomStringConsumer(30);
  auto built = training::parsejsonforanomaly(window, streams, consumer, producer, cluster, key);
  if (!built) {
    core::log_error(with(fn, " ", built.error()), core::LogGate::None, core::Ship::Stream);
    // Unlike the other failures here, this one uses the body kind, so the HTTP edge writes the
    // builder's text unchanged.
    return std::unexpected(AnomalyOutcome{AnomalyReply::body, built.error()});
  }
  return Built{std::move(*built), std::move(key)};
}

// Writes a file whole; the failure named as "<what> here:<path>, Error=...".
std::optional<AnomalyOutcome> write_file(std::string_view fn, std::string_view what,
                                         const std::string& path, const std::string& text) {
  const auto [error, written] = training::WriteJsontodisk(path, text);
  // An empty error text means the file was written, and the empty result tells the caller to go
  // on.
  if (error.empty()) return std::nullopt;
  return failed(fn, ": ", std::string(what) + " here:" + path + ", Error=" + error);
}

// The window of a topic id's sub-streams, or the refusal of its stream list.
std::expected<std::string, AnomalyOutcome> read_topic_window(std::string_view fn,
                                                             const KafkaAnomaly& r,
                                                             const std::string& cluster,
                                                             std::string& streams) {
  auto wrapped = topic_window(r, cluster, streams);
  // Turns the plain error text of topic_window into a logged, finished reply. The two error types
  // differ, so the result cannot simply be passed through.
  if (!wrapped) return std::unexpected(failed(fn, " ", wrapped.error()));
  return std::move(*wrapped);
}

// The raw path's window: the newest message of each partition of `topic`
// (or of `partition` alone), or the refusal when the broker went away
// mid-read. What arrived then is only part of the window, and a dataset built
// from it would reach the engine as the whole one.
std::expected<std::string, AnomalyOutcome> raw_window(std::string_view fn, const KafkaAnomaly& r,
                                                      const std::string& topic,
                                                      const std::string& cluster,
                                                      const std::string& consumerid,
                                                      int partition) {
  std::string error;
  // The reader reports trouble through the error pointer and still returns a string, so that error
  // has to be tested before the window is used.
  std::string window = streams::read_training_window({.offset = r.offset,
                                                      .mpval = topic,
                                                      .kafkacluster = cluster,
                                                      .consumerid = consumerid,
                                                      .enabletls = kafka::tls_choice(r.enabletls),
                                                      .maxrows = 0,
                                                      .mpartition = partition,
                                                      .topicid = kafka::kAllTopics,
                                                      .error = &error});
  if (!error.empty()) {
    return std::unexpected(
        failed(fn, " ", "Cannot read Streams from Kafka Topic=" + topic + ". Error=" + error));
  }
  return window;
}

// Both runs address the engine in the same way, with host, port and timeout from the request; path
// and query are what differ. The query is taken by value and moved in.
kolp::KolpCall engine_call(const KafkaAnomaly& r, kolp::KolpPath path,
                           std::map<std::string, std::string> query) {
  kolp::KolpCall call;
  call.kolphost = r.kolphost;
  call.kolpport = r.kolpport;
  call.path = path;
  call.timeout = r.timeout;
  call.query = std::move(query);
  return call;
}

// The keys both engine calls carry: the request's cluster, owner and run
// settings, and the topic the engine reads (with its partition count).
std::map<std::string, std::string> engine_query(const KafkaAnomaly& r, const std::string& topic,
                                                const std::string& offset) {
  // The query map holds texts, so each number goes through this. The partition count is looked up
  // for the topic passed in, which is produceto in training and consumefrom in prediction.
  const auto n = [](std::int64_t v) { return std::to_string(v); };
  return {
      {"brokerhost", r.brokerhost},
      {"brokerport", n(r.brokerport)},
      {"companyname", r.companyname},
      {"consumefrom", topic},
      {"delay", n(r.delay)},
      {"enabletls", n(r.enabletls)},
      {"flags", cut_flags(r.flags)},
      {"numpartition",
       n(kafka::gettopicpartition(topic, kafka::tls_choice(r.enabletls), cluster_of(r)))},
      {"offset", offset},
      {"tarvoconfigfile", r.tarvoconfigfile},
      {"topicid", n(r.topicid)},
  };
}

constexpr std::string_view kTrainingFile = "Cannot create anomaly training data file";
}  // namespace

std::string cut_flags(const std::string& flags) {
  // A text of six characters or fewer comes back whole, so a bare "flags=" is not cut to nothing.
  // "flags=abc" has nine characters and becomes "abc"; a longer text without that prefix is
  // returned unchanged.
  if (flags.size() <= 6) return flags;
  return common::ascii_istarts_with(flags, "flags=") ? flags.substr(6) : flags;
}

std::map<std::string, std::string> training_query(const KafkaAnomaly& r, const std::string& folder,
                                                  const std::string& trainingfile,
                                                  const std::string& partition,
                                                  const std::string& offset) {
  // The engine reads from produceto, the topic this run writes its dataset to, so consumefrom in
  // the query is not the request's consumefrom.
  auto q = engine_query(r, r.produceto, offset);
  // insert leaves a key that is already there untouched, so a key added here must not also be set
  // in engine_query. The engine's own output is directed by the peer-group fields:
  // producepeergroupto as topic and produceridpeergroup as producer.
  q.insert({
      {"consumerid", r.consumeridproduceto},
      {"fullpathtotrainingdata", folder},
      {"influence", r.influence},
      {"lag", std::to_string(r.lag)},
      {"maintrainingfile", trainingfile},
      {"partition", partition},
      {"producerid", r.produceridpeergroup},
      {"produceto", r.producepeergroupto},
      {"threshnumber", std::to_string(r.threshnumber)},
      {"threshstring", std::to_string(r.threshstring)},
      {"zthresh", r.zthresh},
  });
  return q;
}

std::map<std::string, std::string> prediction_query(const KafkaAnomaly& r,
                                                    const std::string& peergroupfile,
                                                    const std::string& testfile,
                                                    const std::string& partition,
                                                    const std::string& offset) {
  // Here consumefrom is the request's own topic, unlike in training_query.
  auto q = engine_query(r, r.consumefrom, offset);
  // Two partitions travel side by side: inputstreampartition is where the test dataset was sent,
  // and peergrouppartition is the one the request named. The offset already in the map belongs to
  // the test dataset.
  q.insert({
      {"consumerid", r.consumerid},
      {"consumeridinputstream", r.consumeridinputstream},
      {"fullpathtopeergroupdata", peergroupfile},
      {"fullpathtotestdata", testfile},
      {"inputstream", r.produceinputstreamtest},
      {"inputstreampartition", partition},
      {"peergrouppartition", std::to_string(r.partition)},
      {"producerid", r.producerid},
      {"produceto", r.produceto},
  });
  return q;
}

// Takes the request by value because the topic-id path replaces its consumer and producer ids. The
// order of the stages matters: the folder check precedes any read, and the peer-group file is
// written after a good engine answer.
AnomalyOutcome anomaly_train(KafkaAnomaly r, const std::string& client_address) {
  const std::string fn(kTrain);
  const std::string t = std::to_string(r.topicid);
  // With -999 the dataset goes to Kafka and no file is written. With any other id it goes to a
  // file and no Kafka message is sent.
  const bool raw = r.topicid == -999;
  const std::string folder =
      r.fullpathtotrainingdata.empty() ? std::string("./models") : r.fullpathtotrainingdata;
  // With topic id 7 and no folder given, this is "./models/anomaly_trainingdata_topicid7_.json".
  const std::string trainingfile = folder + "/anomaly_trainingdata_topicid" + t + "_.json";
  // anomaly_predict builds this same file name in its own folder, so the two patterns have to
  // change together.
  const std::string peerfile = folder + "/anomaly_peergroup_topicid" + t + "_.json";
  // Nothing is read, written or sent for a folder outside the allowed roots.
  if (auto allowed = kolp::allowed_folder(folder); !allowed) {
    // The check covers the raw path as well, because training_query passes the folder to the
    // engine in either case.
    return failed(
        fn, ": ",
        std::string(kTrainingFile) + " here:" + trainingfile + ", Error=" + allowed.error());
  }
  const std::string cluster = cluster_of(r);
  // Starts as the request's list, which the raw path keeps; the topic-id read replaces it with the
  // prefixed names.
  std::string streams = r.streamstoanalyse;
  std::string window;
  if (raw) {
    auto read = raw_window(fn, r, r.consumefrom, cluster, r.consumerid, r.partition);
    if (!read) return read.error();
    window = std::move(*read);
  } else {
    auto read = read_topic_window(fn, r, cluster, streams);
    if (!read) return read.error();
    window = std::move(*read);
    // Replaced before the usage record and the dataset build, so both carry these fixed names
    // instead of the request's ids.
    r.consumerid = "StreamAnomalyConsumer";
    r.producerid = "StreamAnomalyProducer";
  }
  if (auto refused = unusable_window(fn, window, core::Ship::No)) return *refused;
  core::log_debug_dump(fn, window, core::LogGate::Debug);
  // Booked only after the window has been accepted; the amount is the window's size in bytes.
  persist::record_read_usage_from(client_address, r.consumerid, r.offset, r.produceto,
                                  static_cast<std::int64_t>(window.size()));
  const auto built = build_dataset(fn, window, streams, r.consumerid, r.producerid, cluster);
  if (!built) return built.error();
  const std::string& dataset = built->dataset;
  core::log_info(with(fn, " Here is the Anomaly Training Dataset=", dataset));
  if (!raw) {
    // The folder (the default one too) is made only once there is a dataset
    // to put in it, so a request refused or failed before leaves nothing.
    const auto made = core::make_folders(folder);
    // A failure here only warns. The write that follows then decides, and its error becomes the
    // reply.
    if (!made) core::log_warn(with(fn, ": ", made.error()));
    if (auto refused = write_file(fn, kTrainingFile, trainingfile, dataset)) {
      // Takes back the folders made just above when the file could not be written. The test is
      // needed because made holds no value to dereference if making them failed.
      if (made) core::remove_made_folders(*made);
      return *refused;
    }
  }
  core::log_info(with(fn, " Writing to Kafka topic - ", r.produceto), core::LogGate::Quiet,
                 core::Ship::Stream);
  if (r.enabletls == 1) core::log_info(with(fn, " ", "SSL/TLS enabled"));

  // Both stay empty on the topic-id path, where nothing is sent, and go into the engine query like
  // that; the file path tells the engine where the data is.
  std::string partition, offset;
  std::int64_t written = static_cast<std::int64_t>(dataset.size());
  if (raw) {
    std::string error;
    const Sent sent = send_dataset(r, r.produceto, dataset, built->key, error);
    partition = sent.partition;
    offset = sent.offset;
    // A failed send is logged but does not end the run: the engine is still called, with "-1" as
    // partition and offset.
    if (!sent.ok) {
      core::log_error(with(fn, " Cannot write Streams to Kafka:", error), core::LogGate::None,
                      core::Ship::Stream);
    } else {
      core::log_info(with(
          fn, " Success Writing Streams to Kafka at Partition=", partition + ", Offset=" + offset));
      // The produce note counted as written: the dataset with a record of the
      // send appended.
      const std::string note = ",{\"Createdon\":\"" +
                               core::format_log_time(std::chrono::system_clock::now()) +
                               "\",\"Unixtime\":" + std::to_string(common::unix_nanos_now()) +
                               ",\"Partition\":" + partition + ",\"Offset\":" + offset + "}]";
      // The note takes the place of the dataset's last byte, hence the minus one: 500 bytes with a
      // note of 130 count as 629. The note itself is not sent; only its length is used.
      written = static_cast<std::int64_t>(dataset.size() - 1 + note.size());
    }
  }
  // Booked before the engine call, so the record stands even if the engine then fails.
  persist::record_write_usage_from(client_address, r.produceto, "na", -1, "na", written);

  // The raw path passes an empty training file name, since it wrote none, along with the partition
  // and offset of its message.
  auto body = engine_body(
      fn,
      engine_call(r, kolp::KolpPath::anomaly_train,
                  training_query(r, folder, raw ? std::string() : trainingfile, partition, offset)),
      with(fn, " ", kNoRequest));
  if (!body) return body.error();
  if (!raw) {
    // Reached only with a good engine answer, so a failed run leaves an existing peer-group file
    // alone. If this write fails, the caller gets the file error instead of the engine's answer.
    if (auto refused =
            write_file(fn, "Cannot create anomaly peer group data file", peerfile, *body))
      return *refused;
    core::log_info(with(
        fn, " Success generating peer group=", *body + " - Peer Group Written to:" + peerfile));
  }
  core::log_info(with(fn, " ", "SUCCESS RECEIVED KOLP RESPONSE"));
  return {AnomalyReply::body, std::move(*body)};
}

// Follows the stages of anomaly_train with the input-stream fields in place of the consumer ones,
// but stores nothing from the engine's answer; that goes only to the caller.
AnomalyOutcome anomaly_predict(KafkaAnomaly r, const std::string& client_address) {
  const std::string fn(kPredict);
  const std::string t = std::to_string(r.topicid);
  const bool raw = r.topicid == -999;
  const std::string cluster = cluster_of(r);
  std::string streams = r.streamstoanalyse;
  std::string window, testfile, peerfile;
  if (raw) {
    // Passes -1 where training passes the request's partition. Here r.partition belongs to the
    // peer group and is handed to the engine by prediction_query.
    auto read = raw_window(fn, r, r.consumeinputstream, cluster, r.consumeridinputstream, -1);
    if (!read) return read.error();
    window = std::move(*read);
  } else {
    // The topic-id path needs this folder and has no default for it, unlike training. The raw path
    // does not test it and leaves both file names empty in the engine query.
    if (r.fullpathtopeergroupdata.empty()) {
      return failed(fn, ": ",
                    "fullpathtopeergroupdata is empty.  Please specify full path to anomaly data.");
    }
    testfile = r.fullpathtopeergroupdata + "/anomaly_predict_testdata_topicid" + t + "_.json";
    // Must match the name under which anomaly_train stores the peer group, so that a folder filled
    // by training can be given here.
    peerfile = r.fullpathtopeergroupdata + "/anomaly_peergroup_topicid" + t + "_.json";
    // Nothing is read, written or sent for a folder outside the allowed roots.
    if (auto allowed = kolp::allowed_folder(r.fullpathtopeergroupdata); !allowed) {
      return failed(
          fn, ": ",
          std::string(kTrainingFile) + " here:" + testfile + ", Error=" + allowed.error());
    }
    auto read = read_topic_window(fn, r, cluster, streams);
    if (!read) return read.error();
    window = std::move(*read);
    // This id reaches the usage record, the dataset and the engine query. The producer id set next
    // goes to the engine only, as the dataset is built with produceridinputstreamtest.
    r.consumeridinputstream = "StreamAnomalyConsumer";
    r.producerid = "StreamAnomalyProducer";
  }
  // A refused window is logged with Ship::Stream here, while training passes Ship::No for the same
  // refusal.
  if (auto refused = unusable_window(fn, window, core::Ship::Stream)) return *refused;
  persist::record_read_usage_from(client_address, r.consumeridinputstream, r.offset,
                                  r.produceinputstreamtest,
                                  static_cast<std::int64_t>(window.size()));
  const auto built = build_dataset(fn, window, streams, r.consumeridinputstream,
                                   r.produceridinputstreamtest, cluster);
  if (!built) return built.error();
  const std::string& dataset = built->dataset;
  core::log_info(with(fn, " Here is the main prediction data:", dataset));
  core::log_plain("Streams to analyse:" + r.streamstoanalyse, core::LogGate::Quiet);
  if (!raw) {
    // No folder is made first, as training does. A failed write ends the run before the engine is
    // called with a file name that has no data behind it.
    if (auto refused = write_file(fn, kTrainingFile, testfile, dataset)) return *refused;
  }
  core::log_info(with(fn, " Writing to Kafka topic - ", r.produceinputstreamtest));
  if (r.enabletls == 1) core::log_info(with(fn, " ", "SSL/TLS enabled"));
  std::string partition, offset;
  if (raw) {
    std::string error;
    const Sent sent = send_dataset(r, r.produceinputstreamtest, dataset, built->key, error);
    partition = sent.partition;
    offset = sent.offset;
    // As in training, a failed send does not stop the run; the query then carries "-1" for the
    // input stream's partition and offset.
    if (!sent.ok) {
      core::log_error(with(fn, ": ", error), core::LogGate::None, core::Ship::Stream);
    } else {
      core::log_info(
          with(fn, " Results written to Topic=: ",
               r.produceinputstreamtest + ", Partition=" + partition + ", Offset=" + offset));
    }
  }
  // Counts the bare dataset, without the length of a send note that training adds on its raw path.
  persist::record_write_usage_from(client_address, r.produceto, "na", -1, "na",
                                   static_cast<std::int64_t>(dataset.size()));
  // The engine call runs on the request's own thread: the reply is complete
  // when it returns, as with a task the handler waits for.
  auto body = engine_body(fn,
                          engine_call(r, kolp::KolpPath::anomaly_predict,
                                      prediction_query(r, peerfile, testfile, partition, offset)),
                          with(fn, ": ", window));
  if (!body) return body.error();
  core::log_info(with(fn, " ", "SUCCESS RECEIVED KOLP RESPONSE"));
  // The body is moved out of the result, so it must not be read from there after this.
  return {AnomalyReply::body, std::move(*body)};
}

}  // namespace tarvo::anomaly
