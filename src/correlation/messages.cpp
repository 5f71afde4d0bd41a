/*
 * Turns ranked correlation entries into one JSON message per pair and hands each message to the
 * send service. The entries are the colon-separated texts built by the pair loop, so a change to
 * their fields must be matched here. Clock, random source and transport come in through
 * MessageServices, and nothing is kept between calls. The stamp's key is both the record key and
 * the "kafkakey" member, so the two agree.
 */
#include "correlation/messages.hpp"

#include <utility>

#include "common/split.hpp"
#include "core/cleandata.hpp"
#include "core/logline.hpp"

namespace tarvo::correlation {

namespace {

// A member value as a JSON string: cleaned, then escaped.
constexpr auto q = core::quoted_record_text;

// Builds one member with its leading comma, so it cannot open the object; pair_message writes the
// first member by hand. raw_value goes in as it stands and must already be JSON: q(...) for text,
// plain digits for numbers.
std::string member(std::string_view key, std::string_view raw_value, bool spaced = false) {
  std::string out(spaced ? ", \"" : ",\"");
  out.append(key).append("\":").append(raw_value);
  return out;
}

}  // namespace

std::optional<std::string> pair_message(const std::string& entry, const std::string& listname,
                                        const PairMessages& in, const Stamp& stamp) {
  // "a:b:r=0.912" gives three fields and "a:b:r=0.912:p=0.010" gives four, of which the fourth is
  // not read.
  const auto f = common::split(entry, ':');
  if (f.size() != 3 && f.size() != 4) return std::nullopt;
  // "r=0.912" splits into "r" and "0.912", so the score is "0.912". A field that does not split
  // into exactly two pieces leaves the score empty, and the message is still built.
  const auto score_parts = common::split(f[2], '=');
  const std::string score = score_parts.size() == 2 ? score_parts[1] : std::string();
  std::string variables;
  // In text mode the second field carries the matched text after the name. Cutting at the last
  // underscore turns "pump_2_hot" into "pump_2 WITH hot".
  const auto us = f[1].rfind('_');
  if (in.nlp == 1 && us != std::string::npos)
    variables = f[0] + " AND " + f[1].substr(0, us) + " WITH " + f[1].substr(us + 1);
  else
    variables = f[0] + " AND " + f[1];

  const std::string id = std::to_string(in.topicid);
  std::string m = "{\"hyperprediction\":" + q(score);
  if (in.topicid != -999) {
    m += member("Topicid", id);
    m += member("Maintopic", q(in.topic));
    m += member("Topic",
                q("topicid" + id + "_" + f[0] + "_" + f[1] + "_preprocessed_streamcorrelation"));
  } else {
    m += member("Topic", q(in.topic));
    m += member("Topicid", id);
  }
  m += member("Type", "\"External\"");
  m += member("TimeStamp", q(stamp.timestamp));
  m += member("Unixtime", std::to_string(stamp.unix_nanos));
  m += member("kafkakey", q(stamp.key));
  m += member("Preprocesstype", q(listname));
  m += member("WindowStartTime", q(in.window_start));
  m += member("WindowEndTime", q(in.window_end));
  m += member("WindowStartUnixTime", q(in.window_start_unix), true);
  m += member("WindowEndUnixTime", q(in.window_end_unix));
  m += member("Description", q(in.description));
  m += member("Identifier", q(in.identifier));
  m += member("Streamsjoined", q(in.streamsjoined));
  m += member("Wherecondition", q(in.wherecondition), true);
  m += member("Wheresearchkey", q(in.wheresearchkey));
  m += member("VariablesCorrelated", q(variables));
  m += "}";
  return m;
}

void writecorrstotopic(const PairMessages& in, const MessageServices& services) {
  core::log_info("writecorrstotopic");
  // Holds pointers into `in` rather than copies. The order of insertion is the order of sending.
  std::vector<std::pair<std::string, const std::vector<std::string>*>> lists;
  if (in.nlp != 0) {
    lists.emplace_back("NLP", &in.nlp_list);
  } else {
    lists.emplace_back("Kendall", &in.kendall);
    lists.emplace_back("Pearson", &in.pearson);
    lists.emplace_back("Spearman", &in.spearman);
    lists.emplace_back("Kolmogorov-Smirnov", &in.ks);
  }
  const std::string where = " with Topicid=" + std::to_string(in.topicid);
  for (const auto& [name, list] : lists) {
    for (const auto& entry : *list) {
      // Taken before the entry is checked, so a malformed entry uses up a stamp as well.
      const Stamp stamp = services.stamp();
      const auto message = pair_message(entry, name, in, stamp);
      if (!message) continue;
      core::log_info("writecorrstotopic Writing individual stream correlation results to Topic=" +
                     in.topic + where);
      const auto sent = services.send(in.enabletls, in.topic, stamp.key, *message);
      if (!sent.error.empty() || sent.partition == "-1" || sent.offset == "-1") {
        // A send answered "-1" is lost as surely as one with an error.
        core::log_error("writecorrstotopic Cannot write to Topic=" + in.topic + where);
      } else {
        core::log_info("writecorrstotopic Success writing to Topic=" + in.topic + where,
                       core::LogGate::Debug2);
      }
    }
  }
}

}  // namespace tarvo::correlation
