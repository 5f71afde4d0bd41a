/*
 * Builds the comma-joined rows of numbers that a model predicts from. read_prediction_rows picks
 * the topics, reads a window of stream JSON and wraps it as an array, then passes it to the plain
 * or the array extractor. Both go through build_rows, which gathers one column of values per
 * independent variable and joins the columns position by position. The remaining functions read
 * the model window, fill the read settings from a request record, and judge a row given directly
 * in the request.
 */
#include "prediction/input_rows.hpp"

#include <algorithm>
#include <cstdio>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "kafka/kafkaconfig.hpp"
#include "streams/window_reader.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::prediction {

namespace {

// Registry operation: a joined-stream topic's list of joined topics.
constexpr std::int64_t kJoinedTopicsOp = 24;

// Only tests whether the text parses. Callers keep the original text, so a number reaches the row
// exactly as the stream spelled it.
bool numeric(std::string_view text) {
  return common::parse_float64(text).has_value();
}

// How a record's "Topic" is matched against a variable: exactly, or (in the
// in-process form) by the variable's suffix from its first "_" on. Names go
// into typed conditions, never into path text.
json::Condition topic_matches(const std::string& name, int inprocess) {
  const json::Path topic = json::Path().key("Topic");
  const auto underscore = name.find('_');
  // With inprocess set, "Device1_temp" becomes any run of characters followed by "_temp", so
  // "Device2_temp" matches too. A name without "_" has no suffix to match by and is compared
  // exactly in both forms.
  if (inprocess == 0 || underscore == std::string::npos) return json::equals(topic, name);
  return json::like(topic, json::Pattern().any_run().literal(name.substr(underscore)));
}

// The numeric values of one variable in one stream object.
void plain_values(const json::Value& stream, const std::string& name, int inprocess,
                  std::vector<std::string>& into) {
  const json::Path path = json::Path()
                              .key("StreamTopicDetails")
                              .key("TopicReads")
                              .all_where(topic_matches(name, inprocess))
                              .key("hyperprediction");
  for (const auto& text : json::get(stream, path).texts()) {
    // Texts that are not numbers are left out, so columns can differ in length; build_rows cuts
    // them to the shortest.
    if (numeric(text)) into.push_back(text);
  }
}

// Array records: a record counts only when exactly one of its Row items is
// the variable's.
void array_values(const json::Value& stream, const std::string& name, int inprocess,
                  std::vector<std::string>& into) {
  const json::Path row_values =
      json::Path().key("Row").all_where(topic_matches(name, inprocess)).key("hyperprediction");
  const json::Result reads =
      json::get(stream, json::Path().key("StreamTopicDetails").key("TopicReads"));
  // A stream object without a TopicReads array adds nothing. If that holds for the whole window,
  // build_rows counts the variable as not found.
  if (reads.value() == nullptr || !reads.value()->is_array()) return;
  for (const auto& record : *reads.value()) {
    const auto found = json::get(record, row_values).texts();
    // Suffix matching can fit two items of one Row, and then there is no single value to take, so
    // the record is passed over for this variable.
    if (found.size() == 1 && numeric(found.front())) into.push_back(found.front());
  }
}

using ValuesOf = void (*)(const json::Value&, const std::string&, int, std::vector<std::string>&);

// The shared body of both extractors: fn only names the log lines, and values_of decides how
// values are found in a stream object.
RowsResult build_rows(std::string_view fn, std::string_view fieldnames, std::string_view myjson,
                      int inprocess, ValuesOf values_of) {
  const std::string name(fn);
  const auto names = common::split(fieldnames, ',');
  // The first field name is not an independent variable and is dropped: "y,x1,x2" leaves x1 and
  // x2. The size test keeps begin() + 1 from being formed on an empty list.
  const std::vector<std::string> indeps(names.size() > 1 ? names.begin() + 1 : names.end(),
                                        names.end());
  core::log_info(name);
  core::log_plain("Independent Variables to find: [" + common::join(indeps, " ") + "]",
                  core::LogGate::Quiet);
  // Stays an empty array when the text does not parse or is not an array. The loops below then
  // find no values, and the call ends at the not-all-found return.
  json::Value window = json::Value::array();
  if (auto parsed = json::parse(myjson); parsed && parsed->is_array()) {
    window = std::move(*parsed);
  } else {
    core::log_error(name + " Cannot parse JSON", core::LogGate::None, core::Ship::Stream);
  }
  RowsResult out;
  if (indeps.empty()) {
    core::log_error(name + " NO independent variables found", core::LogGate::None,
                    core::Ship::Stream);
    return out;
  }
  // One entry per variable: its values over every stream object, in order.
  std::vector<std::vector<std::string>> entries;
  for (const auto& var : indeps) {
    std::vector<std::string> values;
    for (const auto& stream : window) values_of(stream, var, inprocess, values);
    // A variable without values gets no entry, which is what the size comparison below detects.
    if (!values.empty()) entries.push_back(std::move(values));
  }
  // Past this check entries[v] belongs to indeps[v], and there is at least one entry, none of them
  // empty. A missing variable would otherwise shift later columns into the wrong place in the row.
  if (entries.size() < indeps.size()) {
    core::log_info(name + " Not all independent variable were found.  Found=" +
                   std::to_string(entries.size()) + ", Expected=" + std::to_string(indeps.size()));
    return out;
  }
  // The shortest column sets the number of rows: lengths 5, 3 and 4 give 3 rows, and the values
  // beyond the third are dropped.
  std::size_t count = entries.front().size();
  for (const auto& e : entries) count = std::min(count, e.size());
  out.rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Row i takes the i-th value of each variable in field-name order: columns {1,2} and {7,8}
    // become "1,7" and "2,8".
    std::string row;
    for (std::size_t v = 0; v < entries.size(); ++v) {
      if (v > 0) row += ',';
      row += entries[v][i];
    }
    out.rows.push_back(std::move(row));
  }
  // The gate is tested first so that the rows are not joined into one long text when it is closed.
  if (core::gate_open(core::LogGate::Quiet)) {
    core::log_info(name + " Inputs formatted for Prediction: [" + common::join(out.rows, " ") +
                   "]");
  }
  // Set only once the rows are complete; the earlier returns leave the default status and no rows.
  out.status = 1;
  return out;
}

}  // namespace

RowsResult gethyperinputdata(std::string_view fieldnames, std::string_view myjson, int inprocess) {
  return build_rows("gethyperinputdata", fieldnames, myjson, inprocess, plain_values);
}

RowsResult gethyperinputdataarray(std::string_view fieldnames, std::string_view myjson,
                                  int inprocess) {
  return build_rows("gethyperinputdataarray", fieldnames, myjson, inprocess, array_values);
}

// Works in two modes. With topicid -999 the topics come from the registry's joined-topics list for
// r.topic; with another id, maintopic is the one topic and streamstojoin names its streams.
RowsResult read_prediction_rows(const RowsRead& r) {
  constexpr std::string_view kFn = "getpredictioninputdata";
  core::log_info(std::string(kFn) + " Topic=" + (r.maintopic.empty() ? r.topic : r.maintopic) +
                 ", Topicid=" + std::to_string(r.topicid));
  std::vector<std::string> topics;
  std::vector<std::string> streams_of_main;
  int option = 5;
  if (r.topicid == -999) {
    const std::string bucket = "TopicId-" + r.topic;
    const auto joined_list =
        tarvodb::Opendb(std::string(tarvodb::kRegistryFile), bucket, kJoinedTopicsOp, "");
    // No stored list is an error and an empty list a warning, but both return the default result.
    // The explicit -1 is kept for a read that brought back no text.
    if (!joined_list.bytes) {
      core::log_error(std::string(kFn) + " Topic=" + bucket + "  not found in tarvo.db",
                      core::LogGate::None, core::Ship::Stream);
      return {};
    }
    if (joined_list.bytes->empty()) {
      core::log_warn(std::string(kFn) + " Joined topics is empty! ", core::LogGate::None,
                     core::Ship::Stream);
      return {};
    }
    topics = common::split(*joined_list.bytes, ',');
    // In joined mode the option depends on maxrows: 0 or less gives 3, 1 or more gives 2. A read
    // by topic id keeps 5.
    option = r.maxrows < 1 ? 3 : 2;
  } else {
    topics = {r.maintopic};
    streams_of_main = common::split(r.streamstojoin, ',');
  }
  if (core::gate_open(core::LogGate::Quiet)) {
    core::log_info(std::string(kFn) + " Calling consumetopicstream for topics=");
    core::log_plain("[" + common::join(r.topicid == -999 ? topics : streams_of_main, " ") + "]",
                    core::LogGate::Quiet);
  }
  const auto window = streams::read_streams({.offset = -1,
                                             .mpval = topics,
                                             .kafkacluster = r.kafkacluster,
                                             .enabletls = r.enabletls,
                                             .maxrows = r.maxrows,
                                             .FROMPREDICTIONOPT = option,
                                             .topicid = r.topicid,
                                             .streamstojoin = streams_of_main});
  if (window.text.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",enabletls=%d,rollback=%d,formattype=%d,topicid=", r.enabletls,
                  r.maxrows, option);
    core::log_error(std::string(kFn) + " Empty JSON topic=" + r.maintopic +
                        ",cluster=" + r.kafkacluster + buf + std::to_string(r.topicid),
                    core::LogGate::None, core::Ship::Stream);
    return {.status = -1, .rows = {}};
  }
  if (core::gate_open(core::LogGate::Debug2)) {
    core::log_info(
        std::string(kFn) +
            " Returned from consumetopicstream.  Here is the returned JSON=" + window.text,
        core::LogGate::Debug2);
  }
  core::log_info(std::string(kFn) + " Fieldnames: " + r.fieldnames);
  // build_rows accepts nothing but a JSON array, so even a single stream object has to be put in
  // brackets.
  const std::string wrapped = "[" + window.text + "]";
  auto out = r.array != 0 ? gethyperinputdataarray(r.fieldnames, wrapped, r.inprocess)
                          : gethyperinputdata(r.fieldnames, wrapped, r.inprocess);
  core::log_info(std::string(kFn) + " Returned from gethyperinputdata");
  return out;
}

// The topic to read is taken from inputdata, not from consumefrom. topicid is a separate argument,
// so the caller can read for an id other than the one in the record.
RowsRead rows_read(const training::KafkaCreateTrainingData& r, const std::string& kafkacluster,
                   const std::string& fieldnames, std::int64_t topicid, int inprocess) {
  return {.topic = r.inputdata,
          .kafkacluster = kafkacluster,
          .fieldnames = fieldnames,
          .enabletls = kafka::tls_choice(r.enabletls),
          .delay = r.delay,
          .maxrows = r.maxrows,
          .topicid = topicid,
          .maintopic = r.maintopic,
          .streamstojoin = r.streamstojoin,
          .array = r.array,
          .inprocess = inprocess};
}

streams::ChannelsResult model_window(const training::KafkaCreateTrainingData& r,
                                     const std::string& kafkacluster, int partitions, int maxrows,
                                     std::string_view fn) {
  // Without a topic id the read has no filter. For id 7 the filter is "topicid7_", whose closing
  // underscore keeps it from also fitting "topicid70_".
  const bool all = r.topicid == -999;
  return streams::read_channels(
      {.numpartitions = partitions,
       .enabletls = kafka::tls_choice(r.enabletls),
       .maxrows = maxrows,
       .offset = r.offset,
       .formattype = all ? kafka::FormatType::kLastValue : kafka::FormatType::kStreamKeys,
       .kafkacluster = kafkacluster,
       .topic = r.consumefrom,
       .consumerid = r.consumerid,
       .mpartition = r.partition,
       .filter = all ? std::string() : "topicid" + std::to_string(r.topicid) + "_",
       .comingfrom = all ? std::string() : std::string(fn),
       .topicid = r.topicid,
       .preprocess = {}});
}

// The same read with its fields in a row. enabletls is passed on as given, while rows_read first
// puts it through tls_choice.
RowsResult getpredictioninputdata(const std::string& topic, const std::string& kafkacluster,
                                  const std::string& fieldnames, int enabletls, int delay,
                                  int maxrows, std::int64_t topicid, const std::string& maintopic,
                                  const std::string& streamstojoin, int array, int inprocess) {
  return read_prediction_rows({.topic = topic,
                               .kafkacluster = kafkacluster,
                               .fieldnames = fieldnames,
                               .enabletls = enabletls,
                               .delay = delay,
                               .maxrows = maxrows,
                               .topicid = topicid,
                               .maintopic = maintopic,
                               .streamstojoin = streamstojoin,
                               .array = array,
                               .inprocess = inprocess});
}

GivenRow given_row(std::string_view inputdata, std::string_view fieldnames) {
  const auto pieces = common::split(inputdata, ',');
  // Only the first piece is tested, which is enough to tell a row of values from a topic name, the
  // other use of inputdata in rows_read.
  if (pieces.empty() || !numeric(pieces.front())) return GivenRow::not_numeric;
  const auto names = common::split(fieldnames, ',');
  // The field names hold one more entry than the row, the leading name that build_rows also drops.
  // For "y,x1,x2" the row "3,4" fits and "3,4,5" has the wrong length.
  return names.size() == pieces.size() + 1 ? GivenRow::fits : GivenRow::wrong_length;
}

}  // namespace tarvo::prediction
