#include "preprocess/record.hpp"

#include <cmath>
#include <cstdio>

#include "preprocess/text.hpp"

namespace tarvo::preprocess {
namespace {

void text_member(std::string& out, std::string_view key, std::string_view caller_text) {
  out += '"';
  out += key;
  out += "\":\"";
  append_record_text(out, caller_text);
  out += '"';
}

}  // namespace

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string string_item(std::string_view text) {
  std::string out = "\"";
  append_record_text(out, text);
  out += '"';
  return out;
}

std::string subtopic_name(std::string_view topic, std::string_view label) {
  std::string out(topic);
  out += "_preprocessed_";
  out += label;
  return out;
}

std::string preprocessed_record(const RecordParts& p) {
  static const algoutils::TimeWindow kNoWindow;
  const algoutils::TimeWindow& w = p.window != nullptr ? *p.window : kNoWindow;
  std::string out;
  out.reserve(512);
  out += '{';
  text_member(out, "hyperprediction", p.value);
  if (p.maintopic) {
    out += ',';
    text_member(out, "Maintopic", *p.maintopic);
  }
  out += ',';
  text_member(out, "Topic", p.topic);
  out += ",\"Type\":\"External\",";
  text_member(out, "ProducerId", p.producer_id);
  out += ',';
  text_member(out, "TimeStamp", p.timestamp);
  out += ",\"Unixtime\":";
  out += std::to_string(p.unixtime);
  out += ',';
  text_member(out, "kafkakey", p.key);
  out += ',';
  text_member(out, "Preprocesstype", p.label);
  out += ", ";
  text_member(out, "WindowStartTime", w.start_local);
  out += ',';
  text_member(out, "WindowEndTime", w.end_local);
  out += ", ";
  text_member(out, "WindowStartUnixTime", w.start_unix);
  out += ',';
  text_member(out, "WindowEndUnixTime", w.end_unix);
  out += ',';
  text_member(out, "Conditions", p.conditions);
  out += ',';
  text_member(out, "Identifier", p.identifier);
  out += ',';
  text_member(out, "PreprocessIdentifier", p.preprocess_identifier);
  out += ",\"Numberofmessages\":";
  out += std::to_string(p.number_of_messages);
  if (p.dataage != nullptr) {
    out += ',';
    text_member(out, "Dataage_LatestTime", p.dataage->latest_time);
    out += ',';
    text_member(out, "Dataage_Current_Localtime", p.dataage->current_localtime);
  }
  for (const AppendedArray& a : p.arrays) {
    if (a.items.empty()) continue;
    out += ",\"";
    out += a.name;
    out += "\":[";
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      if (i > 0) out += ',';
      out += a.items[i];
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace tarvo::preprocess
