/*
 * Builds one preprocessed record from lists the caller supplies and, for the raw type, sends the
 * records itself. A call becomes a ComputeRequest whose views and pointers reach into the call and
 * into locals of the function, so those locals have to outlive compute_record. That function does
 * the statistics; the code here picks the lists, names the topic and reports the outcome. The two
 * shorter overloads fill in the environment or the call structure and end in the same path.
 */
#include "preprocess/customjson.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "algoutils/customconditions.hpp"
#include "algoutils/ordering.hpp"
#include "algoutils/timewindow.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "preprocess/kafka_sink.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess {
namespace {

using core::LogGate;

std::optional<TypeValue> geodiff(const TypeArgs& t) {
  return types::value2(algoutils::Geodiff({t.latlonguid.begin(), t.latlonguid.end()},
                                          {t.latlonguser.begin(), t.latlonguser.end()}, "K"));
}

// Passed both to match_type and as extra_types, so a row matched ahead of the call is chosen from
// the same rows as one matched inside it.
constexpr std::array kCustomTypes = {
    TypeRow{"geodiff", Match::exact, "Geodiff", RowKind::statistic, geodiff},
};

// Seventeen significant digits keep any two different doubles apart, so 0.1 and 2 print as
// "[0.10000000000000001 2]". The longest finite text has 24 characters, a negative number with a
// three-digit exponent, and fits the buffer with its terminator.
std::string numbers_text(std::span<const double> numbers) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%.17g", numbers[i]);
    if (i > 0) out += ' ';
    out += buf;
  }
  return out + "]";
}

std::string failure_text(const SinkResult& r) {
  return r.error.empty() ? "no producer is open" : r.error;
}

}  // namespace

std::optional<MatchedType> customjson_type(std::string_view preprocesstype) {
  return match_type(preprocesstype, kCustomTypes);
}

std::span<const TypeRow> customjson_extra_types() {
  return kCustomTypes;
}

WindowLists customjson_lists(const CustomJsonCall& call) {
  // Own copies: the caller's lists are left as they were.
  WindowLists lists;
  lists.numbers.assign(call.floatarr.begin(), call.floatarr.end());
  lists.value_texts.assign(call.floatarrstr.begin(), call.floatarrstr.end());
  lists.unix_times.assign(call.unixtimearr.begin(), call.unixtimearr.end());
  lists.time_texts.assign(call.timestrarr.begin(), call.timestrarr.end());
  lists.identifier = std::string(call.mainidentifier);
  if (call.window != nullptr) {
    lists.window = *call.window;
  } else {
    // The window is computed on a scratch copy, so whatever Gettimewindow does to its argument,
    // unix_times keeps the order of the values.
    std::vector<double> times = lists.unix_times;
    lists.window = algoutils::Gettimewindow(times);
  }
  return lists;
}

CustomJsonResult dopreprocessingcustomjson(const CustomJsonCall& call, const RecordEnv& env) {
  const bool tagged = call.topicid != kAllTopics;
  const bool raw = common::ascii_iequals(call.preprocesstype, "raw");

  // Lists are made here when the caller has none, and for raw even when it has, because the
  // identifier is emptied below and the caller's lists are const. The reference then binds to
  // whichever exists without another copy.
  std::optional<WindowLists> own_lists;
  if (call.lists == nullptr || raw) {
    own_lists.emplace(customjson_lists(call));
    if (raw) own_lists->identifier.clear();
  }
  const WindowLists& lists = own_lists ? *own_lists : *call.lists;

  // Has to stay alive through compute_record, which gets its address. Ids are grouped only when
  // raw data is asked for; otherwise the items stay empty.
  AppendedArray msgids{"MsgIdData", {}};
  if (call.rawdataoutput == 1 && !call.msgidarr.empty()) {
    for (const std::string& item :
         algoutils::Countdupes({call.msgidarr.begin(), call.msgidarr.end()}))
      msgids.items.push_back(string_item(item));
  }

  // Declared outside the branch because req.topic may view it.
  std::string tagged_topic;
  if (tagged && call.tagged_topic.empty()) {
    tagged_topic = "topicid";
    // The 21 covers the underscore and the longest 64-bit id, "-9223372036854775808", which has 20
    // characters.
    tagged_topic.reserve(tagged_topic.size() + 21 + call.subtopic.size());
    tagged_topic += std::to_string(call.topicid);
    tagged_topic += '_';
    tagged_topic += call.subtopic;
  }
  ComputeRequest req;
  req.topic = !tagged                     ? call.maintopic
              : call.tagged_topic.empty() ? std::string_view(tagged_topic)
                                          : call.tagged_topic;
  req.preprocesstype = call.preprocesstype;
  req.maintopic = call.maintopic;
  req.producer_id = "customjson";
  req.topicid = call.topicid;
  req.condition = call.condition;
  req.identifier = call.identifier;
  req.rawdataoutput = call.rawdataoutput;
  // For id 5 and sub-topic "temp", req.topic is "topicid5_temp", yet a condition says "temp=1,9";
  // without this the bounds would be sought under the longer name.
  req.bounds_topic = call.subtopic;
  req.after_rawdata = &msgids;
  req.extra_types = kCustomTypes;
  req.latlonguid = call.latlonguid;
  req.latlonguser = call.latlonguser;
  req.shared_members = call.shared_members;
  req.matched = call.matched;

  if (call.TARVODEBUG == "2")
    core::log_info(
        "dopreprocessingcustomjson Here is the Array for Preprocessing " +
            std::string(call.preprocesstype) + " for Topic=" + std::string(call.subtopic) +
            " (QELID=" + std::to_string(call.topicid) + "): " + numbers_text(call.floatarr),
        LogGate::None);

  Computed c = compute_record(lists, req, env);
  if (c.malformed_dataage && call.TARVODEBUG != "0")
    core::log_error(
        "dopreprocessingcustomjson Dataage processtype needs to be: dataage_[UTC offset number]_"
        "[time type: millisecond,second,minute, or hour] " +
        std::string(call.preprocesstype) + " for Topic=" + std::string(call.subtopic) + ": ");

  CustomJsonResult out;
  out.key = std::move(c.key);
  // Taken before the record is moved out below; afterwards a built record could look like none and
  // the topic would lose its suffix.
  const bool built = !c.record.empty() || !c.raw.empty();
  if (call.keep_topic || !c.raw.empty())
    out.topic =
        tagged && built ? subtopic_name(call.subtopic, c.label) : std::string(call.subtopic);
  out.record = std::move(c.record);
  if (c.raw.empty()) return out;

  std::shared_ptr<RecordSink> own;
  RecordSink* sink = call.sink;
  if (sink == nullptr) {
    own = request_sink(call.enabletls);
    sink = own.get();
  }
  const std::string destination(call.maintopic);
  std::vector<RecordSink::Keyed> batch;
  batch.reserve(c.raw.size());
  for (const RawRecord& r : c.raw) batch.push_back({destination, r.record, r.key});
  const std::vector<SinkResult> results = sink->send_many(batch);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SinkResult& r = results[i];
    // A failed write is logged and the loop goes on; out.error stays empty, so the caller learns
    // of it from the log alone.
    if (r.failed()) {
      core::log_error("dopreprocessingcustomjson Cannot write to Kafka Topic=" + destination +
                          ".  Error=" + failure_text(r),
                      LogGate::None, core::Ship::Stream);
    } else if (call.TARVODEBUG != "0") {
      // batch[i] is the record that result i belongs to, which needs send_many to answer in batch
      // order.
      core::log_info(
          "dopreprocessingcustomjson Success writing preprocess to maintopic=" + destination +
              ", preprocess topic name is=" + out.topic + " to Kafka partition=" + r.partition +
              " offset=" + r.offset + "\n" + batch[i].record,
          LogGate::None);
    }
  }
  return out;
}

CustomJsonResult dopreprocessingcustomjson(const CustomJsonCall& call) {
  return dopreprocessingcustomjson(call, current_record_env());
}

CustomJsonResult dopreprocessingcustomjson(
    std::string_view maintopic, std::string_view subtopic, std::string_view preprocesstype,
    std::int64_t topicid, std::string_view TARVODEBUG, const std::vector<double>& floatarr,
    const std::vector<std::string>& floatarrstr, const std::vector<std::string>& identifiers,
    std::string_view condition, const std::vector<double>& unixtimearr,
    std::string_view mainidentifier, std::string_view identifier, int rawdataoutput,
    const std::vector<std::string>& msgidarr, const std::vector<std::string>& timestrarr,
    const std::vector<double>& latlonguid, const std::vector<double>& latlonguser) {
  // The views and spans point into the arguments, which live until the call returns. Members not
  // named keep their defaults, so there is no sink and raw records go through request_sink(1).
  return dopreprocessingcustomjson({.maintopic = maintopic,
                                    .subtopic = subtopic,
                                    .preprocesstype = preprocesstype,
                                    .topicid = topicid,
                                    .TARVODEBUG = TARVODEBUG,
                                    .floatarr = floatarr,
                                    .floatarrstr = floatarrstr,
                                    .identifiers = identifiers,
                                    .condition = condition,
                                    .unixtimearr = unixtimearr,
                                    .mainidentifier = mainidentifier,
                                    .identifier = identifier,
                                    .rawdataoutput = rawdataoutput,
                                    .msgidarr = msgidarr,
                                    .timestrarr = timestrarr,
                                    .latlonguid = latlonguid,
                                    .latlonguser = latlonguser,
                                    .enabletls = 1});
}

}  // namespace tarvo::preprocess
