#include "rawrecords/customjson_driver.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "algoutils/timewindow.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/text.hpp"
#include "core/background_queue.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/qeltable.hpp"
#include "preprocess/customjson.hpp"
#include "preprocess/kafka_sink.hpp"
#include "rawrecords/conditionhits.hpp"
#include "rawrecords/customcondition.hpp"
#include "rawrecords/entityids.hpp"
#include "rawrecords/latlongs.hpp"
#include "rawrecords/subtopics.hpp"
#include "rawrecords/window_doc.hpp"
#include "streams/window.hpp"

namespace tarvo::rawrecords {
namespace {

// Duplicate-mark trims waiting for their call's sends and marks.
core::BackgroundQueue& retention_tasks() {
  static core::BackgroundQueue queue(256, 4, "tarvo-retention");
  return queue;
}

using core::LogGate;
using core::Ship;

constexpr std::string_view kCriteriaError =
    "Cannot parse json or filter criteria. Check if its a valid JSON.";
constexpr std::string_view kJsonError = "Cannot parse json. Check if its a valid JSON.";

CustomJsonError stop(std::string message, std::string part) {
  return {std::move(message), std::move(part)};
}

CustomJsonError criteria_stop() {
  return stop(std::string(kCriteriaError), "ERROR:" + std::string(kCriteriaError));
}

std::string listed(const std::vector<std::string>& items) {
  return "[" + common::join(items, " ") + "]";
}

using Records = std::vector<const json::Value*>;
using RecordSpan = std::span<const json::Value* const>;

// One window element's records grouped by their text at one path, each
// group's records in record order: all groups' records in one list, group
// after group, and the texts in an open-addressing table. Every record is
// looked up once, without a text of its own for a string and without a list
// per group that grows record by record.
class Groups {
 public:
  void build(const json::Value& reads, const RecordTable& table, std::size_t slot) {
    constexpr std::uint32_t kNone = ~std::uint32_t{0};
    const auto& array = reads.get_ref<const json::Value::array_t&>();
    std::vector<std::uint32_t> group_of(array.size(), kNone);
    std::vector<std::size_t> counts;
    index_.assign(64, 0);
    json::Value holder;
    std::string owned;
    for (std::size_t r = 0; r < array.size(); ++r) {
      const json::Value* v = table.at(array[r], slot, holder);
      std::string_view text;
      if (v != nullptr && v->is_string() && v != &holder) {
        text = v->get_ref<const std::string&>();
      } else {
        owned = value_text(v);
        text = owned;
      }
      if (text.empty()) continue;
      const std::size_t hash = std::hash<std::string_view>{}(text);
      const std::size_t at = find(text, hash);
      std::uint32_t g = index_[at];
      if (g == 0) {
        texts_.emplace_back(text);
        hashes_.push_back(hash);
        counts.push_back(0);
        g = static_cast<std::uint32_t>(texts_.size());
        index_[at] = g;
        if (texts_.size() * 2 > index_.size()) grow();
      }
      --g;
      group_of[r] = g;
      ++counts[g];
    }
    start_.assign(counts.size() + 1, 0);
    for (std::size_t g = 0; g < counts.size(); ++g) start_[g + 1] = start_[g] + counts[g];
    records_.resize(start_.back());
    std::vector<std::size_t> next(start_.begin(), start_.end() - 1);
    for (std::size_t r = 0; r < array.size(); ++r)
      if (group_of[r] != kNone) records_[next[group_of[r]]++] = &array[r];
  }
  RecordSpan of(std::string_view text) const {
    if (texts_.empty()) return {};
    const std::uint32_t g = index_[find(text, std::hash<std::string_view>{}(text))];
    if (g == 0) return {};
    return RecordSpan(records_.data() + start_[g - 1], start_[g] - start_[g - 1]);
  }

 private:
  // The index entry of `text`: its group + 1, or the empty entry it would take.
  std::size_t find(std::string_view text, std::size_t hash) const {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const std::uint32_t g = index_[at];
      if (g == 0 || (hashes_[g - 1] == hash && texts_[g - 1] == text)) return at;
    }
  }
  void grow() {
    index_.assign(index_.size() * 2, 0);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t g = 0; g < texts_.size(); ++g) {
      std::size_t at = hashes_[g] & mask;
      while (index_[at] != 0) at = (at + 1) & mask;
      index_[at] = static_cast<std::uint32_t>(g + 1);
    }
  }
  std::vector<std::string> texts_;  // by group
  std::vector<std::size_t> hashes_;
  std::vector<std::uint32_t> index_;  // group + 1, 0 for none; a power of two long
  std::vector<std::size_t> start_;    // a group's first record in records_, and the end
  std::vector<const json::Value*> records_;
};

const json::Path& reads_path() {
  static const json::Path kReads = json::Path::of("StreamTopicDetails.TopicReads");
  return kReads;
}

// Walks the records of every window element into `table`, so the steps
// after it read their values from the table instead of each record's members.
void walk_elements(const json::Value& elements, RecordTable& table) {
  if (!elements.is_array()) return;
  for (const auto& element : elements) {
    const auto reads = json::get(element, reads_path());
    if (reads.value() && reads.value()->is_array()) table.walk(*reads.value());
  }
}

// Per window element and uid path: the element's records grouped by their
// text at the path, in record order, read from `table`.
std::vector<std::vector<Groups>> group_entities(const json::Value& elements,
                                                const std::vector<std::optional<json::Path>>& keys,
                                                const RecordTable& table,
                                                const std::vector<std::size_t>& key_slots) {
  std::vector<std::vector<Groups>> out;
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    std::vector<Groups> per_key(keys.size());
    const auto reads = json::get(element, reads_path());
    if (reads.value() && reads.value()->is_array()) {
      for (std::size_t k = 0; k < keys.size(); ++k)
        if (keys[k]) per_key[k].build(*reads.value(), table, key_slots[k]);
    }
    out.push_back(std::move(per_key));
  }
  return out;
}

RecordSpan records_of(const std::vector<std::vector<Groups>>& groups, std::size_t e, std::size_t k,
                      const std::string& uid) {
  if (e >= groups.size() || k >= groups[e].size()) return {};
  return groups[e][k].of(uid);
}

json::Value as_array(RecordSpan records) {
  json::Value out = json::Value::array();
  for (const json::Value* r : records) out.push_back(*r);
  return out;
}

// The items without repeats, first kept, written over `out`.
void distinct(const std::vector<std::string>& items, std::vector<std::string>& out) {
  out.clear();
  // A sub-topic's few identifiers are compared in place; long lists by hash.
  if (items.size() <= 16) {
    for (const auto& s : items)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return;
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& s : items)
    if (seen.insert(s).second) out.push_back(s);
}

PositionMap attribute_positions(const AttrMap& backup) {
  PositionMap out;
  for (const auto& [uid, a] : backup) {
    std::string location = a[3], identifier = a[4];
    std::replace(location.begin(), location.end(), ',', ':');
    std::replace(identifier.begin(), identifier.end(), ',', ':');
    out[uid] = a[0] + "," + a[1] + "," + a[2] + "," + location + "," + identifier;
  }
  return out;
}

// The records of a call, in the order made, and their topic texts for the
// success lines (kept only when those lines are written).
struct Pending {
  std::vector<preprocess::RecordSink::Keyed> batch;
  std::vector<std::string> topics;
  bool keep_topics = false;
  // The members the types' records of one sub-topic share, kept for the
  // whole call: written again only when their texts change, in the room of
  // the last ones.
  preprocess::SharedMembers shared;
};

// Everything the statistics branch reads besides the request.
struct StatisticsCall {
  const CustomJsonRequest& request;
  const CustomJsonServices& services;
  const QelidResult& ids;
  const std::vector<SubtopicSpec>& specs;
  const std::vector<SpecSlots>& slots;  // of each spec, in `table`
  const RecordTable& table;
  const std::vector<std::vector<Groups>>& groups;
  const std::vector<std::string>& uidkeys;
  MessageIdInputs positions;
  preprocess::RecordSink* sink;
  algoutils::LocalTimeTexts* local_times = nullptr;  // the call's, shared by its windows
};

// What every type's record of one entity and sub-topic shares; none of it
// depends on the type, so it is made once per sub-topic (one set for the
// call, written again in its room for each sub-topic).
struct SubtopicTexts {
  std::optional<OwnPosition> own;
  std::vector<std::string> identifiers;  // distinct
  std::string identifier;                // the record's "Identifier"
  algoutils::TimeWindow window;          // of the values' times
};

// `attributes` is the entity's attribute text (attribute_text), made once per
// entity rather than once per sub-topic.
void subtopic_texts(const StatisticsCall& c, const SubtopicSpec& spec, const std::string& uid,
                    const AttrList* attrs, const std::string& attributes, const Series& s,
                    std::string_view search, std::vector<double>& times, SubtopicTexts& t) {
  const CustomJsonRequest& r = c.request;
  const std::string& label = spec.label();
  t.own.reset();
  if (!attributes.empty()) t.own = own_position(attrs, s.latlongarr);
  const std::string msgids = message_id_text(s.msgidarr, label, uid, t.own, c.positions);
  distinct(s.cidstrarr, t.identifiers);
  custom_identifier({.label = label,
                     .identifiers = &t.identifiers,
                     .maintopic = r.maintopic,
                     .search = search,
                     .attributes = attributes,
                     .msgids = msgids,
                     .uid = uid},
                    t.identifier);
  times.assign(s.cdatetimefloatarr.begin(), s.cdatetimefloatarr.end());
  if (c.local_times != nullptr)
    algoutils::Gettimewindow(times, *c.local_times, t.window);
  else
    t.window = algoutils::Gettimewindow(times);
}

// Swaps the series' lists and the sub-topic's texts with the call's lists: the
// call takes them over without a copy, and the same swap afterwards hands
// them back with their room for the next sub-topic.
void trade_lists(preprocess::WindowLists& lists, Series& s, SubtopicTexts& t) {
  std::swap(lists.numbers, s.cvaluefloatarr);
  std::swap(lists.value_texts, s.cvaluestrarr);
  std::swap(lists.unix_times, s.cdatetimefloatarr);
  std::swap(lists.time_texts, s.cdatetimestrarr);
  std::swap(lists.identifier, t.identifier);
  std::swap(lists.window, t.window);
}

// Every type's record of one entity and sub-topic, computed over one set of
// lists (so the statistics of order share one sorted copy). The lists take
// the series and texts over instead of copying them (they hold what
// customjson_lists would make of the call) and hand the series' lists back
// afterwards, so the next sub-topic reuses their room.
// `matched` holds each type's row, matched once for the call.
void per_types(const StatisticsCall& c, const std::vector<std::string>& types,
               const std::vector<std::optional<preprocess::MatchedType>>& matched,
               const SubtopicSpec& spec, std::int64_t id, Series& s, SubtopicTexts& t,
               Pending& pending) {
  const CustomJsonRequest& r = c.request;
  const std::string& label = spec.label();
  const auto& own = t.own;
  static const std::vector<double> kNone;
  preprocess::WindowLists lists;
  trade_lists(lists, s, t);
  preprocess::CustomJsonCall call{
      .maintopic = r.maintopic,
      .subtopic = label,
      .preprocesstype = {},
      .topicid = id,
      .TARVODEBUG = c.services.TARVODEBUG,
      .floatarr = lists.numbers,
      .floatarrstr = lists.value_texts,
      .identifiers = t.identifiers,
      .condition = r.condition,
      .unixtimearr = lists.unix_times,
      .mainidentifier = lists.identifier,
      .identifier = "",
      .rawdataoutput = r.rawdataoutput,
      .msgidarr = s.msgidarr,
      .timestrarr = lists.time_texts,
      .latlonguid = own ? std::span<const double>(own->uid_pair) : std::span<const double>(kNone),
      .latlonguser =
          own ? std::span<const double>(own->distinct) : std::span<const double>(s.latlongarr),
      .enabletls = r.enabletls,
      .sink = c.sink,
      .window = &lists.window,
      .lists = &lists,
      .keep_topic = pending.keep_topics};
  call.shared_members = &pending.shared;
  // The tagged topic every type's record of this entity and sub-topic names.
  std::string tagged_topic = "topicid";
  tagged_topic += std::to_string(id);
  tagged_topic += '_';
  tagged_topic += label;
  call.tagged_topic = tagged_topic;
  for (std::size_t k = 0; k < types.size(); ++k) {
    call.preprocesstype = types[k];
    call.matched = &matched[k];
    preprocess::CustomJsonResult out = preprocess::dopreprocessingcustomjson(call, c.services.env);
    if (out.record.empty()) {
      core::log_warn("parsecustomjson Main JSON is empty or RAW processtype specified",
                     LogGate::None);
      continue;
    }
    pending.batch.emplace_back(r.maintopic, std::move(out.record), std::move(out.key));
    if (pending.keep_topics) pending.topics.push_back(std::move(out.topic));
  }
  trade_lists(lists, s, t);
}

CustomJsonOutcome statistics(const StatisticsCall& c, const std::vector<json::Path>& joinpaths) {
  const CustomJsonRequest& r = c.request;
  const auto now = c.services.now ? c.services.now() : std::chrono::system_clock::now();
  // Each type in lower case, once for the whole call.
  std::vector<std::string> types = common::split(r.preprocesslogic, ',');
  for (std::string& type : types) type = common::ascii_lower(type);
  std::vector<std::optional<preprocess::MatchedType>> matched;
  for (const std::string& type : types) matched.push_back(preprocess::customjson_type(type));
  const bool joins = joins_in_force(r.streamstojoin);
  const std::vector<SubtopicSpec>& specs = c.specs;

  MessagePositions latlongformsgid;
  MessageIdInputs positions = c.positions;
  positions.per_message = &latlongformsgid;
  StatisticsCall call = c;
  call.positions = positions;
  algoutils::LocalTimeTexts local_times;
  call.local_times = &local_times;

  // Without join paths a sub-topic's search text is the same for every
  // entity: made once per spec line.
  std::vector<std::string> spec_search;
  if (joinpaths.empty())
    for (const SubtopicSpec& spec : specs)
      spec_search.push_back(search_text(c.ids.uidkey, spec, c.ids.jkey, c.ids.jvalue, {}));

  Pending pending;
  pending.keep_topics = c.services.TARVODEBUG != "0";
  // At most one record per type of each entity and sub-topic; room for them
  // up to a bound, so a call of many entities does not move its records
  // again and again.
  pending.batch.reserve(std::min<std::size_t>(
      c.ids.uniquedsns.size() * std::max<std::size_t>(specs.size(), 1) * types.size(), 1 << 14));
  Records sub;
  json::Value holder;
  // The attribute text of the last attribute list, made again only when the
  // next list differs (entities without attributes all share one).
  std::string attributes;
  std::optional<AttrList> attributes_from;
  const auto attributes_text = [&](const AttrList* a) {
    if (a == nullptr) {
      attributes.clear();
      attributes_from.reset();
    } else if (!attributes_from || *attributes_from != *a) {
      attributes = attribute_text(a, r.customidentifier);
      attributes_from = *a;
    }
  };
  // One series, one list of times and one set of sub-topic texts, their room
  // reused by every sub-topic.
  Series s;
  std::vector<double> times;
  SubtopicTexts texts;
  for (const std::string& uid : c.ids.uniquedsns) {
    const auto idit = c.ids.ids->find(uid);
    std::int64_t id = idit == c.ids.ids->end() ? 0 : idit->second;
    const auto ait = c.ids.qelattrmap.find(uid);
    const AttrList* attrs = ait == c.ids.qelattrmap.end() ? nullptr : &ait->second;
    // The attribute text of `attrs`, made again only when a join changes them.
    const AttrList* attributes_of = attrs;
    attributes_text(attrs);
    for (std::size_t e = 0; e < c.groups.size(); ++e) {
      for (std::size_t k = 0; k < c.uidkeys.size(); ++k) {
        const RecordSpan entity = records_of(c.groups, e, k, uid);
        if (entity.empty()) continue;
        const std::string joined =
            joinpaths.empty() ? std::string() : getjoinedidentifiers(as_array(entity), joinpaths);
        for (std::size_t i = 0; i < specs.size(); ++i) {
          const SubtopicSpec& spec = specs[i];
          RecordSpan chosen = entity;
          if (spec.subtopic != spec.value) {
            sub.clear();
            if (spec.subtopic_path)
              for (const json::Value* rec : entity)
                if (value_text_equals(c.table.at(*rec, c.slots[i].subtopic, holder), spec.matched))
                  sub.push_back(rec);
            chosen = sub;
          }
          if (joins) {
            if (const auto m = c.ids.qelattrmap.find(spec.matched); m != c.ids.qelattrmap.end()) {
              const auto mid = c.ids.ids->find(spec.matched);
              id = mid == c.ids.ids->end() ? 0 : mid->second;
              attrs = &m->second;
            }
          }
          if (chosen.empty()) continue;
          const std::string joined_search =
              joinpaths.empty() ? std::string()
                                : search_text(c.ids.uidkey, spec, c.ids.jkey, c.ids.jvalue, joined);
          const std::string& search = joinpaths.empty() ? spec_search[i] : joined_search;
          s.clear();
          collect_series(chosen, spec, c.table, c.slots[i], now, s, latlongformsgid);
          if (!s.enough()) {
            core::log_info(
                "parsecustomjson Not enough data to process.  You need atleast 2 data points to "
                "process in many cases.",
                LogGate::Debug2);
            continue;
          }
          if (attrs != attributes_of) {
            attributes_text(attrs);
            attributes_of = attrs;
          }
          subtopic_texts(call, spec, uid, attrs, attributes, s, search, times, texts);
          per_types(call, types, matched, spec, id, s, texts, pending);
        }
      }
    }
  }

  CustomJsonOutcome outcome;
  if (pending.batch.empty()) return outcome;
  // The records go to the sink as they are; the log lines below read them there.
  const std::vector<preprocess::RecordSink::Keyed>& batch = pending.batch;
  const auto results = c.sink->send_many(batch);
  const bool quiet = c.services.TARVODEBUG == "0";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const preprocess::SinkResult& res = results[i];
    if (res.failed()) {
      ++outcome.failed_sends;
      core::log_error("parsecustomjson Cannot write to Kafka Topic=" + r.maintopic +
                          ".  Error=" + (res.error.empty() ? "no producer is open" : res.error),
                      LogGate::None, Ship::Stream);
      continue;
    }
    ++outcome.records;
    if (quiet) continue;
    std::string line = "parsecustomjson Success writing preprocess to maintopic=" + r.maintopic +
                       ", preprocess topic name is=" + pending.topics[i] +
                       " to Kafka partition=" + res.partition + " offset=" + res.offset;
    if (r.enabletls == 1 && c.services.TARVODEBUG != "1")
      line += " Value_Written=" + batch[i].record;
    core::log_info(line, LogGate::None);
  }
  return outcome;
}

}  // namespace

CustomJsonServices CustomJsonServices::process() {
  CustomJsonServices s;
  s.env = preprocess::current_record_env();
  s.TARVODEBUG = core::tarvodebug();
  s.cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  s.NUMWINDOWSFORDUPLICATECHECK = core::setting("NUMWINDOWSFORDUPLICATECHECK");
  s.maxrows = [] { return streams::GLOBALMAXROWS.load(); };
  s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

std::optional<int> duplicate_retention(std::string_view numwindows, int maxrows,
                                       int numpartitions) {
  if (numwindows.empty()) return std::nullopt;
  const auto n = common::parse_whole(numwindows);
  if (!n || *n < 0) {
    core::log_warn(
        "parsecustomjson NUMWINDOWSFORDUPLICATECHECK is not a number, marks are not trimmed",
        LogGate::None);
    return std::nullopt;
  }
  long double keep = static_cast<long double>(*n) * std::max(maxrows, 0);
  if (numpartitions > 0) keep *= numpartitions;
  return static_cast<int>(std::min<long double>(keep, std::numeric_limits<int>::max()));
}

PositionMode position_mode(std::size_t position_rows, bool have_fallback_attributes) {
  if (have_fallback_attributes) return PositionMode::by_attributes;
  if (position_rows <= 2) return PositionMode::by_uid;
  return PositionMode::none;
}

std::expected<CustomJsonOutcome, CustomJsonError> parsecustomjson(const CustomJsonRequest& r,
                                                                  const CustomJsonServices& sv) {
  const bool quiet = sv.TARVODEBUG == "0";
  core::log_info("parsecustomjson", LogGate::Debug2);
  const persist::MysqlConfig mysql = sv.mysql ? *sv.mysql : persist::mysql_config_from_settings();
  const auto parts = common::split(common::trim_white_space(r.jsoncriteria), '~');

  // The window is read once for every step; a text that does not read as an
  // object goes to the steps as text, so each refuses it with its own lines.
  const auto object = [](std::string_view t) -> std::optional<json::Value> {
    auto d = json::parse(t);
    if (!d || !d->is_object()) return std::nullopt;
    return std::move(*d);
  };
  const std::optional<json::Value> window = object(r.myjson);
  static const json::Value kNoElements = json::Value::array();
  const auto elements_of = [](const json::Value& doc) -> const json::Value& {
    const auto found = doc.find("Preprocessdata");
    return found != doc.end() && found->is_array() ? *found : kNoElements;
  };

  // One walk over the window's records finds every path of one key that the
  // entity ids, the sub-topic lines and the statistics read, before any of
  // them reads a record: the entity paths, then the paths the criteria name.
  const std::string entity_paths = entity_path_text(parts.front());
  const std::vector<std::string> uidkeys = common::split(entity_paths, '|');
  std::vector<std::optional<json::Path>> keypaths;
  for (const auto& k : uidkeys) keypaths.push_back(caller_path(k));
  RecordTable table;
  std::vector<std::size_t> key_slots;
  for (const auto& k : keypaths) key_slots.push_back(table.add(k));
  const bool custom = r.condition.find("custom:") != std::string::npos;
  if (!custom)
    for (const std::string& t : criteria_path_texts(parts)) table.add(caller_path(t));
  if (window) walk_elements(elements_of(*window), table);

  const QelidResult ids = getqelid({.myjson = r.myjson,
                                    .filter = parts.front(),
                                    .usemysql = r.usemysql,
                                    .pathtoqelattrs = r.pathtoqelattrs,
                                    .streamstojointopics = r.streamstojoin,
                                    .mysql = &mysql,
                                    .window = window ? &*window : nullptr,
                                    .table = &table});
  const std::string& text = ids.payloadjson.empty() ? r.myjson : ids.payloadjson;
  const std::optional<json::Value> payloads =
      ids.payloadjson.empty() ? std::nullopt : object(ids.payloadjson);
  const json::Value* read =
      ids.payloadjson.empty() ? (window ? &*window : nullptr) : (payloads ? &*payloads : nullptr);
  std::optional<json::Path> jkey;
  if (!ids.jkey.empty())
    if (auto p = json::Path::parse(ids.jkey)) jkey = std::move(*p);
  const auto specs = parsesubtopics({.myjson = text,
                                     .filterarr = parts,
                                     .jkey = std::move(jkey),
                                     .jvalue = ids.jvalue,
                                     .streamstojointopics = r.streamstojoin,
                                     .maintopic = r.maintopic,
                                     .mainsourcetopic = r.mainsourcetopic,
                                     .window = read,
                                     .table = &table});
  if (!ids.ids) {
    if (!quiet) core::log_warn("parsecustomjson qelids are nil", LogGate::None);
    // The criteria may be sound: a database that could not be asked is
    // answered as itself, as the condition branch answers it.
    if (ids.mysql_failure)
      return std::unexpected(stop(ids.mysql_failure->message, ids.mysql_failure->error));
    return std::unexpected(criteria_stop());
  }
  if (!specs) {
    if (!quiet) core::log_warn("parsecustomjson subtopics are nil", LogGate::None);
    return std::unexpected(criteria_stop());
  }
  if (specs->empty() && sv.TARVODEBUG == "2") {
    core::log_error("parsecustomjson Main subtopics are empty!" + listed(*specs), LogGate::None);
    return std::unexpected(criteria_stop());
  }

  std::expected<json::Value, WindowRefusal> checked;
  if (read == nullptr) checked = read_window_checked("parsecustomjson", text, true);
  if (!checked) {
    switch (checked.error().kind) {
      case WindowRefusal::Kind::not_object:
        return std::unexpected(stop(std::string(kJsonError), "ERROR:" + std::string(kJsonError)));
      case WindowRefusal::Kind::not_writable:
        return std::unexpected(stop("Cannot parse training data: " + checked.error().reason,
                                    "ERROR:Cannot parse training data:" + checked.error().reason));
      case WindowRefusal::Kind::invalid:
        return std::unexpected(stop("Invalid JSON", "invalid json"));
    }
  }
  const json::Value& doc = read != nullptr ? *read : *checked;
  const json::Value& elements = elements_of(doc);
  // Records of the payloads (or of a window read here) are walked now.
  if (window == std::nullopt || &doc != &*window) walk_elements(elements, table);

  std::vector<std::string> rows;
  PositionMode mode = PositionMode::none;
  PositionMap per_uid;
  if (r.usemysql == 1 && !custom) {
    rows = getlatlongsfrommysql(elements, *specs, mysql);
    mode = position_mode(rows.size(), ids.qelattrmapbackup.has_value());
    if (mode == PositionMode::by_attributes)
      per_uid = attribute_positions(*ids.qelattrmapbackup);
    else if (mode == PositionMode::by_uid)
      per_uid = getlatlongsfrommysqluid(ids.uniquedsns, mysql).value_or(PositionMap{});
  }
  core::log_info("parsecustomjson Main UID values to search: " + listed(ids.uniquedsns),
                 LogGate::Debug);

  std::vector<SubtopicSpec> spec_lines;
  std::vector<SpecSlots> spec_slots;
  if (!custom) {
    for (const auto& line : *specs)
      if (auto s = SubtopicSpec::parse(line)) spec_lines.push_back(std::move(*s));
    for (const SubtopicSpec& spec : spec_lines) spec_slots.push_back(SpecSlots::of(spec, table));
  }
  const auto groups = group_entities(elements, keypaths, table, key_slots);

  std::shared_ptr<preprocess::RecordSink> sink =
      sv.sink ? sv.sink : preprocess::request_sink(r.enabletls);

  if (!custom) {
    std::vector<json::Path> joinpaths;
    for (const auto& j : r.joincriteria)
      if (auto p = caller_path(j)) joinpaths.push_back(std::move(*p));
    return statistics({.request = r,
                       .services = sv,
                       .ids = ids,
                       .specs = spec_lines,
                       .slots = spec_slots,
                       .table = table,
                       .groups = groups,
                       .uidkeys = uidkeys,
                       .positions = {.mode = mode, .rows = &rows, .per_uid = &per_uid},
                       .sink = sink.get()},
                      joinpaths);
  }

  // Conditions: the stored keys once, one hit set for the whole call.
  ConditionHits::Setup setup;
  {
    auto db = persist::opendb(mysql);
    std::string failure;
    if (!db)
      failure = db.error().text;
    else if (auto reached = db->ping(); !reached)
      failure = reached.error().text;
    if (!failure.empty() || !db) {
      const std::string message = "Problem Opening MySQL DB: " + failure + " - Aborting.";
      core::log_error("parsecustomjson " + message, LogGate::None, Ship::Stream);
      return std::unexpected(stop(message, failure));
    }
    setup.stored = getoffsetpartitionforduplicates(*db, kConditionMarker, r.maintopic, sv.cluster)
                       .value_or(std::vector<std::string>{});
  }
  const auto parsed = parse_custom_condition(r.condition);
  setup.mysql = mysql;
  setup.cluster = sv.cluster;
  setup.maintopic = r.maintopic;
  setup.rawtopic = r.rawtopic;
  setup.condition = parsed ? parsed->spec : std::string();
  setup.TARVODEBUG = sv.TARVODEBUG;
  setup.sink = sink;
  setup.new_key = sv.env.new_key;
  setup.now = sv.now;
  const auto hits = ConditionHits::make(std::move(setup));

  CustomJsonOutcome outcome;
  for (const std::string& uid : ids.uniquedsns) {
    for (std::size_t e = 0; e < groups.size(); ++e) {
      for (std::size_t k = 0; k < uidkeys.size(); ++k) {
        const json::Value records = as_array(records_of(groups, e, k, uid));
        evaluate_custom_condition({.uvid = uid,
                                   .ukaid = uidkeys[k],
                                   .records = &records,
                                   .condition = r.condition,
                                   .TARVODEBUG = sv.TARVODEBUG,
                                   .now = sv.now ? sv.now() : std::chrono::system_clock::now(),
                                   .run_task = run_condition_task,
                                   .on_hit = [&hits](const ConditionHit& h) { hits->hit(h); }});
        ++outcome.evaluations;
      }
    }
  }

  outcome.retention = duplicate_retention(sv.NUMWINDOWSFORDUPLICATECHECK,
                                          sv.maxrows ? sv.maxrows() : 0, r.numpartitions);
  if (outcome.retention)
    core::log_info("parsecustomjson Keeping the newest " + std::to_string(*outcome.retention) +
                   " duplicate marks of " + r.maintopic);
  auto finish = [hits, mysql, cluster = sv.cluster, topic = r.maintopic, keep = outcome.retention] {
    hits->wait();
    if (keep) trim_marks(mysql, cluster, topic, *keep);
  };
  // The trim waits for this call's sends and marks, so it runs on a few
  // shared workers; when they are all behind a slow store or broker, the call
  // waits for its own trim rather than leaving one more thread behind.
  if (sv.wait)
    finish();
  else if (outcome.retention && !retention_tasks().try_post(finish))
    finish();
  return outcome;
}

std::string parsecustomjson(
    const std::string& myjson, const std::string& jsoncriteria, const std::string& maintopic,
    const std::string& preprocesslogic, const std::string& condition, int enabletls,
    int rawdataoutput, int usemysql, const std::string& qelfilepath,
    const std::string& pathtoqelattrs, const std::vector<std::string>& joincriteria,
    const std::string& customidentifier, const std::vector<std::string>& streamstojoin,
    const std::string& rawtopic, int numpartitions, const std::string& mainsourcetopic) {
  const auto done = parsecustomjson({.myjson = myjson,
                                     .jsoncriteria = jsoncriteria,
                                     .maintopic = maintopic,
                                     .preprocesslogic = preprocesslogic,
                                     .condition = condition,
                                     .enabletls = enabletls,
                                     .rawdataoutput = rawdataoutput,
                                     .usemysql = usemysql,
                                     .qelfilepath = qelfilepath,
                                     .pathtoqelattrs = pathtoqelattrs,
                                     .joincriteria = joincriteria,
                                     .customidentifier = customidentifier,
                                     .streamstojoin = streamstojoin,
                                     .rawtopic = rawtopic,
                                     .numpartitions = numpartitions,
                                     .mainsourcetopic = mainsourcetopic},
                                    CustomJsonServices::process());
  return done ? std::string() : done.error().part;
}

}  // namespace tarvo::rawrecords
