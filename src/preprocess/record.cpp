/*
 * Builds the JSON text of a preprocessed record by appending members in a fixed order, without a
 * JSON tree. A record is written either in one go or as a template whose gaps for value, Unix time
 * and key are filled later; both routes use the same helpers, so a layout change belongs in those.
 * Each helper starts by closing the quote its predecessor left open, which makes their order
 * binding. Members common to several records can be kept in a SharedMembers the caller passes
 * along.
 */
#include "preprocess/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "algoutils/judging.hpp"
#include "core/cleandata.hpp"
#include "json/json.hpp"

namespace tarvo::preprocess {

std::string fixed(double x, int decimals) {
  return algoutils::fixed_text(x, decimals);
}

std::string string_item(std::string_view text) {
  std::string out = "\"";
  core::append_record_text(out, text);
  out += '"';
  return out;
}

// Topic "cpu" with label "avg" gives "cpu_preprocessed_avg".
std::string subtopic_name(std::string_view topic, std::string_view label) {
  constexpr std::string_view kJoin = "_preprocessed_";
  std::string out;
  out.reserve(topic.size() + kJoin.size() + label.size());
  out += topic;
  out += kJoin;
  out += label;
  return out;
}

namespace {

constexpr std::string_view kHead = "{\"hyperprediction\":\"";

// A whole number's digits, without a text of its own.
template <class Whole>
void append_whole(std::string& out, Whole n) {
  // A 64-bit integer takes at most 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not checked.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// The member "key":"<record text>" after its separator; `opening` is the
// separator, the quoted key and the value's opening quote, written as one
// text (a record has some twenty members).
void member(std::string& out, std::string_view opening, std::string_view text) {
  out += opening;
  core::append_record_text(out, text);
  out += '"';
}
constexpr std::string_view kAfterUnixtime = ",\"kafkakey\":\"";

// From the quote that ends the value to "Unixtime":.
void append_after_value(std::string& out, const RecordParts& p) {
  // Closes the quote opened at the end of kHead. The text stops right after "Unixtime": because
  // the caller appends the number bare, as digits without quotes.
  out += '"';
  if (p.maintopic) member(out, ",\"Maintopic\":\"", *p.maintopic);
  member(out, ",\"Topic\":\"", p.topic);
  out += ",\"Type\":\"External\"";
  member(out, ",\"ProducerId\":\"", p.producer_id);
  member(out, ",\"TimeStamp\":\"", p.timestamp);
  out += ",\"Unixtime\":";
}

// The room the tail needs, so it is allocated once (its texts grow by
// escaping only rarely).
std::size_t tail_room(const RecordParts& p, const algoutils::TimeWindow& w) {
  // An estimate for reserve only: 320 stands for the fixed member names and short numbers. Too low
  // a figure costs a reallocation, not a wrong record.
  std::size_t room = 320 + p.label.size() + w.start_local.size() + w.end_local.size() +
                     p.conditions.size() + p.identifier.size() + p.preprocess_identifier.size();
  for (const AppendedArray& a : p.arrays) {
    // An array adds six characters around its name and items (comma, two quotes, colon, two
    // brackets), so 8 is enough; each item adds one for its comma.
    room += a.name.size() + 8;
    for (const std::string& item : a.items) room += item.size() + 1;
  }
  return room;
}

// From "WindowStartTime" (with the separator before it) to the number of
// messages.
void append_shared(std::string& tail, const RecordParts& p, const algoutils::TimeWindow& w) {
  member(tail, ", \"WindowStartTime\":\"", w.start_local);
  member(tail, ",\"WindowEndTime\":\"", w.end_local);
  member(tail, ", \"WindowStartUnixTime\":\"", w.start_unix);
  member(tail, ",\"WindowEndUnixTime\":\"", w.end_unix);
  member(tail, ",\"Conditions\":\"", p.conditions);
  member(tail, ",\"Identifier\":\"", p.identifier);
  member(tail, ",\"PreprocessIdentifier\":\"", p.preprocess_identifier);
  tail += ",\"Numberofmessages\":";
  append_whole(tail, p.number_of_messages);
}

bool same_window(const algoutils::TimeWindow& a, const algoutils::TimeWindow& b) {
  return a.start_unix == b.start_unix && a.end_unix == b.end_unix &&
         a.start_local == b.start_local && a.end_local == b.end_local;
}

// From the quote that ends the key to the closing brace.
void append_tail(std::string& tail, const RecordParts& p, const algoutils::TimeWindow& w) {
  // Closes the quote of the key, which kAfterUnixtime opened. The label is written outside the
  // shared members because it may differ between records over the same list.
  tail += '"';
  member(tail, ",\"Preprocesstype\":\"", p.label);
  if (SharedMembers* shared = p.shared; shared != nullptr) {
    // The written flag matters on first use: a fresh SharedMembers has empty texts and a count of
    // 0, which could equal a record's own and would then append an empty text. Any new input to
    // append_shared must be compared here and stored below, or stale members would be reused.
    if (!shared->written || shared->number_of_messages != p.number_of_messages ||
        shared->identifier != p.identifier || shared->conditions != p.conditions ||
        shared->preprocess_identifier != p.preprocess_identifier ||
        !same_window(shared->window, w)) {
      shared->text.clear();
      append_shared(shared->text, p, w);
      // Copies are kept because the parts are views whose texts may be gone by the next record.
      // This writes to the caller's object, so threads must not share one without locking.
      shared->window = w;
      shared->conditions = p.conditions;
      shared->identifier = p.identifier;
      shared->preprocess_identifier = p.preprocess_identifier;
      shared->number_of_messages = p.number_of_messages;
      shared->written = true;
    }
    tail += shared->text;
  } else {
    append_shared(tail, p, w);
  }
  if (p.dataage != nullptr) {
    member(tail, ",\"Dataage_LatestTime\":\"", p.dataage->latest_time);
    member(tail, ",\"Dataage_Current_Localtime\":\"", p.dataage->current_localtime);
  }
  for (const AppendedArray& a : p.arrays) {
    // An empty array leaves out its name too, not just its items.
    if (a.items.empty()) continue;
    tail += ",\"";
    tail += a.name;
    tail += "\":[";
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      if (i > 0) tail += ',';
      // Items go in unescaped, so each must already be valid JSON, such as 4.2 or a string_item
      // result.
      tail += a.items[i];
    }
    tail += ']';
  }
  tail += '}';
}

const algoutils::TimeWindow& window_of(const RecordParts& p) {
  // Stands in for a null window, so the window members are still written, from a default
  // TimeWindow.
  static const algoutils::TimeWindow kNoWindow;
  return p.window != nullptr ? *p.window : kNoWindow;
}

}  // namespace

// The value, unixtime and key of the parts are not read here; fill_record supplies them for each
// record.
RecordTemplate record_template(const RecordParts& p) {
  const algoutils::TimeWindow& w = window_of(p);
  RecordTemplate t;
  t.head = kHead;
  append_after_value(t.after_value, p);
  t.after_unixtime = kAfterUnixtime;
  t.tail.reserve(tail_room(p, w));
  append_tail(t.tail, p, w);
  return t;
}

std::string fill_record(const RecordTemplate& t, std::string_view value, std::int64_t unixtime,
                        std::string_view key) {
  std::string out;
  // The 20 leaves room for the longest 64-bit Unix time.
  out.reserve(t.head.size() + t.after_value.size() + t.after_unixtime.size() + t.tail.size() +
              value.size() + key.size() + 20);
  out += t.head;
  json::append_escaped_text(out, value);
  out += t.after_value;
  append_whole(out, unixtime);
  out += t.after_unixtime;
  json::append_escaped_text(out, key);
  out += t.tail;
  return out;
}

std::string preprocessed_record(const RecordParts& p) {
  // Written in one go (the parts of record_template, in the order
  // fill_record joins them), into one allocation.
  const algoutils::TimeWindow& w = window_of(p);
  // Must give the same text as fill_record on a template of the same parts. With value 1.5, Unix
  // time 7 and key k, it starts {"hyperprediction":"1.5", later has "Unixtime":7,"kafkakey":"k"
  // and goes on with the tail.
  std::string out;
  out.reserve(kHead.size() + p.value.size() + 200 + p.topic.size() + p.producer_id.size() +
              (p.maintopic ? p.maintopic->size() : 0) + p.key.size() + tail_room(p, w));
  out += kHead;
  json::append_escaped_text(out, p.value);
  append_after_value(out, p);
  append_whole(out, p.unixtime);
  out += kAfterUnixtime;
  json::append_escaped_text(out, p.key);
  append_tail(out, p, w);
  return out;
}

}  // namespace tarvo::preprocess
