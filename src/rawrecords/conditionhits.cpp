/*
 * Turns each condition hit into one message on the output topic plus a stored mark that suppresses
 * the same hit on later reads. A driver call builds a hit collector from the stored keys, then
 * runs the evaluation, whose record tests use the same pool as the sends. Each hit is keyed and
 * claimed under a mutex before its send is queued, so overlapping hits cannot both go out. The
 * queued task builds the record, sends it, and inserts the mark only on success. Callers that need
 * the sends finished must wait on the collector, as the driver entry point returns earlier.
 */
#include "rawrecords/conditionhits.hpp"

#include <condition_variable>
#include <cstdio>
#include <ctime>

#include "algoutils/ordering.hpp"
#include "common/fnv.hpp"
#include "core/background_queue.hpp"
#include "core/cleandata.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "persist/qeltable.hpp"
#include "preprocess/kafka_sink.hpp"

namespace tarvo::rawrecords {
namespace {

using core::LogGate;

// The leaf tasks of condition evaluation (record tests, sends, mark inserts):
// a few workers and a bounded queue, whatever the number of records.
core::BackgroundQueue& condition_pool() {
  // Built on first use and shared by every call in the process. Record tests and sends compete for
  // the same room, so a task on this pool should not itself post here and wait.
  static core::BackgroundQueue pool(10000, 8, "tarvo-condition");
  return pool;
}

// A partition or offset member as a key piece: a number's text or a string's
// contents; objects, arrays, null and missing members give nothing.
std::optional<std::string> key_piece(const json::Value& record, const char* name) {
  // The lookup by name needs an object, so other record kinds leave early and the caller falls
  // back to hashing.
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(name);
  if (it == record.end() || !(it->is_number() || it->is_string())) return std::nullopt;
  // The empty path selects the member itself, so the number 7 and the string "7" give the same
  // piece.
  return json::get(*it, json::Path()).text();
}

std::string time_text(const std::tm& t) {
  // Six ints of at most 11 characters, five separators and the terminator need 72 bytes, so 80
  // holds even out-of-range fields.
  char buf[80];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// The record with every key and string value cleaned; numbers, literals
// and the nesting stay as they are.
json::Value cleaned_values(const json::Value& v) {
  if (v.is_string()) return core::cleanData(v.get_ref<const std::string&>());
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& e : v) out.push_back(cleaned_values(e));
    return out;
  }
  if (v.is_object()) {
    json::Value out = json::Value::object();
    // Keys that become equal once cleaned share one member, and the value visited last wins.
    for (auto it = v.begin(); it != v.end(); ++it)
      out[core::cleanData(it.key())] = cleaned_values(it.value());
    return out;
  }
  return v;
}

std::string nanos_text(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string duplicate_key(const json::Value& record, std::string_view record_text) {
  const auto partition = key_piece(record, "Partition");
  const auto offset = key_piece(record, "Offset");
  // Partition 2 and offset 15 give "2_15". Such a key always holds an underscore and the hashed
  // form never does, so the two kinds cannot collide.
  if (partition && offset) return *partition + "_" + *offset;
  return "h:" + common::fnv1a64_hex(core::cleanData(record_text));
}

std::string hit_payload_text(const json::Value& record) {
  // A record that cannot be written gives an empty text rather than an error.
  return json::write_text(cleaned_values(record)).value_or(std::string());
}

std::optional<std::vector<std::string>> getoffsetpartitionforduplicates(
    persist::Handle& db, std::string_view specialtopic, std::string_view maintopic,
    std::string_view cluster) {
  core::log_info("getoffsetpartitionforduplicates");
  return persist::rawQuerygeneral(
      db,
      "SELECT DISTINCT `LONGITUDE` FROM {QELID} WHERE `LATITUDE`=? AND `DSN`=? AND `LOCATION`=?",
      {std::string(specialtopic), std::string(cluster), std::string(maintopic)});
}

int checkforduplicatesfast(const std::vector<std::string>& sarr, std::string_view s) {
  core::log_info("checkforduplicatesfast");
  if (algoutils::BinarySearch(sarr, s) == 1) {
    core::log_info("checkforduplicatesfast Duplicate found will not process: " + std::string(s));
    return 1;
  }
  return 0;
}

void trim_marks(const persist::MysqlConfig& config, std::string_view cluster,
                std::string_view maintopic, int keep) {
  // Cluster, topic and marker sit in the same argument positions as in the insert that send()
  // makes, so both address the same set of marks.
  persist::dodelete(config, std::string(cluster), std::string(maintopic), "", "", 0,
                    std::string(kConditionMarker), "", "-1", keep);
}

HitTime HitTime::at(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{}, gmt{};
  // The reentrant forms fill the caller's own structs; sends on several pool threads would
  // otherwise share one static buffer. Both read the same whole second, so the two texts differ
  // only by zone.
  localtime_r(&t, &local);
  gmtime_r(&t, &gmt);
  // A null zone name becomes "", since building a string from a null pointer is undefined.
  return {time_text(local), time_text(gmt), local.tm_zone != nullptr ? local.tm_zone : "",
          local.tm_gmtoff};
}

std::string condition_hit_record(const HitRecordParts& p) {
  std::string out = "{\"Payload\":";
  std::size_t count = 1;
  // An empty list counts as the single form, which lets send() always pass its vector's address.
  if (p.records != nullptr && !p.records->empty()) {
    out += "[";
    // The texts are joined unquoted, so each must already be valid JSON: {"a":1} and {"a":2} give
    // [{"a":1},{"a":2}] with a count of 2.
    for (std::size_t i = 0; i < p.records->size(); ++i) out += (i ? "," : "") + (*p.records)[i];
    out += "]";
    count = p.records->size();
  } else {
    out += json::quote(p.record_text);
  }
  char value[64];
  std::snprintf(value, sizeof value, "%0.2f", p.computed);
  // Dereferenced without a test, so every caller must set time.
  const HitTime& t = *p.time;
  // The key spellings and their order are the outgoing format; altering a letter changes what
  // readers of the topic receive.
  out += ",\"Computedvalue\":" + std::string(value) + ",\"Payloadcount\":" + std::to_string(count) +
         ",\"Condition\":" + json::quote_text(p.condition) +
         ",\"Kafkakey\":" + json::quote_text(p.key) +
         ",\"Kakfatopic\":" + json::quote_text(p.maintopic) +
         ",\"QELUnixtimestamp\":" + json::quote_text(p.unixtimestamp) +
         ",\"QELGeneratedOn\":" + json::quote_text(t.local) +
         ",\"kakfkacluster\":" + json::quote_text(p.cluster) +
         ",\"SourceTopic\":" + json::quote_text(p.rawtopic) +
         ",\"GMTTIME\":" + json::quote_text(t.gmt) +
         ",\"QELServerTimezone\":" + json::quote_text(t.zone) +
         ",\"UTCOffset\":" + std::to_string(t.utc_offset) + "}";
  return out;
}

std::shared_ptr<ConditionHits> ConditionHits::make(Setup setup) {
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required because hit() calls shared_from_this().
  return std::shared_ptr<ConditionHits>(new ConditionHits(std::move(setup)));
}

ConditionHits::ConditionHits(Setup setup)
    : setup_(std::move(setup)), stored_(setup_.stored.begin(), setup_.stored.end()) {
  // A caller may supply its own key source and clock. Both are called from pool threads, possibly
  // at the same time.
  if (!setup_.new_key)
    setup_.new_key = [] { return core::GenerateRandomStringConsumer(core::kIdLength); };
  if (!setup_.now) setup_.now = [] { return std::chrono::system_clock::now(); };
}

void ConditionHits::hit(const ConditionHit& h) {
  if (h.record == nullptr) return;
  std::string text = h.record_text;
  if (text.empty()) text = json::write(*h.record).value_or(std::string());
  // The key is taken before text is replaced by the payload, so the hashed form rests on the
  // record's own text. For an aggregate hit the record is the first of its list, so a later window
  // starting with the same message counts as a duplicate.
  std::string key = duplicate_key(*h.record, text);
  // A per-record hit carries its record as one JSON string: built from the
  // cleaned values, never by cleaning the written record (which would strip
  // the backslashes of its escapes).
  if (h.records.empty()) text = hit_payload_text(*h.record);
  {
    std::lock_guard lock(mu_);
    // Testing and claiming happen under one lock, so of two threads bringing the same key only one
    // passes.
    if (stored_.contains(key) || !claimed_.insert(key).second) {
      ++duplicates_;
      if (setup_.TARVODEBUG != "0")
        core::log_info("checkforduplicatesfast Duplicate found will not process: " + key,
                       LogGate::None);
      return;
    }
    // Counted before posting, so a wait() that starts right after hit() returns cannot miss this
    // send.
    ++pending_;
  }
  // The task holds a reference because the driver call may drop its own before the queue gets to
  // it.
  auto self = shared_from_this();
  condition_pool().post([self, key = std::move(key), text = std::move(text), records = h.records,
                         computed = h.computed]() mutable {
    self->send(std::move(key), std::move(text), std::move(records), computed);
    std::lock_guard lock(self->mu_);
    if (--self->pending_ == 0) self->idle_.notify_all();
  });
}

void ConditionHits::send(std::string key, std::string record_text, std::vector<std::string> records,
                         double computed) {
  const bool gated = setup_.TARVODEBUG != "0";
  // The clock is read once, so the record's nanosecond stamp, its local and UTC times and the
  // stored mark all name the same moment.
  const auto now = setup_.now();
  const std::string stamp = nanos_text(now);
  const HitTime t = HitTime::at(now);
  if (gated) core::log_info("sendparsecustomjson2", LogGate::None);
  const std::string message_key = setup_.new_key();
  // The parts are views and pointers into locals and setup_, valid here because the text is built
  // before this statement ends.
  const std::string record = condition_hit_record({.record_text = record_text,
                                                   .records = &records,
                                                   .computed = computed,
                                                   .condition = setup_.condition,
                                                   .key = message_key,
                                                   .maintopic = setup_.maintopic,
                                                   .unixtimestamp = stamp,
                                                   .time = &t,
                                                   .cluster = setup_.cluster,
                                                   .rawtopic = setup_.rawtopic});
  const preprocess::SinkResult r = setup_.sink->send(setup_.maintopic, record, message_key);
  if (r.failed()) {
    core::log_error("sendparsecustomjson2 Cannot write to Kafka Topic=" + setup_.maintopic +
                        ".  Error=" + (r.error.empty() ? "no producer is open" : r.error),
                    LogGate::None, core::Ship::Stream);
    // The key stays claimed in this object, so a repeat within the same call is still dropped;
    // only a later call, with a new object, can retry.
    return;  // no mark: the hit fires again on the next read
  }
  {
    std::lock_guard lock(mu_);
    ++sent_;
  }
  if (gated)
    core::log_info(
        "sendparsecustomjson2 Success writing preprocess to maintopic=" + setup_.maintopic +
            " to Kafka partition=" + r.partition + " offset=" + r.offset,
        LogGate::None);
  if (setup_.store_marks)
    persist::doinsertdelete(setup_.mysql, setup_.cluster, setup_.maintopic, "", "", 1,
                            std::string(kConditionMarker), key, stamp, -1);
}

void ConditionHits::wait() {
  std::unique_lock lock(mu_);
  // The count falls only after send() returns, so zero also means the mark inserts were attempted.
  // With nothing pending this returns at once.
  idle_.wait(lock, [&] { return pending_ == 0; });
}

std::size_t ConditionHits::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::size_t ConditionHits::duplicates() const {
  std::lock_guard lock(mu_);
  return duplicates_;
}

void run_condition_task(std::function<void()> task) {
  condition_pool().post(std::move(task));
}

void parsepreprocesscustomcondition2(std::string_view uvid, std::string_view ukaid,
                                     const json::Value& result1b, std::string_view condition,
                                     int enabletls, std::string_view maintopic,
                                     std::string_view rawtopic, int /*numpartitions*/,
                                     const std::vector<std::string>& palist) {
  const auto parsed = parse_custom_condition(condition);
  ConditionHits::Setup setup;
  setup.mysql = persist::mysql_config_from_settings();
  setup.cluster = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  setup.maintopic = maintopic;
  setup.rawtopic = rawtopic;
  // Only the condition part is kept: "custom:temp~condition:avg,greaterthan,30~..." gives
  // "avg,greaterthan,30". When parsing fails the evaluation below stops before any hit, so the
  // empty text is never sent.
  setup.condition = parsed ? parsed->spec : std::string();
  setup.TARVODEBUG = core::tarvodebug();
  setup.stored = palist;
  setup.sink = preprocess::request_sink(enabletls);
  const auto hits = ConditionHits::make(std::move(setup));
  evaluate_custom_condition({.uvid = uvid,
                             .ukaid = ukaid,
                             .records = &result1b,
                             .condition = condition,
                             .TARVODEBUG = core::tarvodebug(),
                             .now = std::chrono::system_clock::now(),
                             .run_task = run_condition_task,
                             .on_hit = [&hits](const ConditionHit& h) { hits->hit(h); }});
}

}  // namespace tarvo::rawrecords
