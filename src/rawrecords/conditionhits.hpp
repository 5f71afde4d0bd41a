// Condition hits: each message that meets a custom condition is written once
// to the output topic as a condition-hit record, however often overlapping
// window reads bring it back.
//
// Duplicate key of a hit's record: "<Partition>_<Offset>" (their texts) when
// the record carries both as numbers or strings; otherwise "h:" and the
// FNV-1a-64 hex of the cleaned record text, so records read without them
// (reads by stream) are still told apart.
//
// Marks: rows of the table QELID (DSN the cluster text, QELID the hit's Unix
// nanoseconds, LATITUDE the marker "parsepreprocesscustomcondition2",
// LONGITUDE the key, LOCATION the output topic). A driver call reads the
// stored keys once (getoffsetpartitionforduplicates) into a hash set; keys
// of hits of the call are remembered beside them, so one message reached
// through two uid paths is sent once. A mark is stored only after its record
// was sent (error empty, partition and offset not "-1"): a failed send leaves
// no mark and the hit fires again on the next read. Marks of other clusters
// and output topics are separate sets. trim_marks keeps the newest `keep`.
//
// Hit record (keys in this order, no blanks):
//   {"Payload":<p>,"Computedvalue":<%.2f>,"Payloadcount":<n>,"Condition":"..",
//    "Kafkakey":"..","Kakfatopic":"..","QELUnixtimestamp":"<ns>",
//    "QELGeneratedOn":"<local YYYY-MM-DDTHH:MM:SS>","kakfkacluster":"..",
//    "SourceTopic":"..","GMTTIME":"<UTC, same form>","QELServerTimezone":"<abbr>",
//    "UTCOffset":<seconds east of UTC>}
// Single form (per-record hit): "Payload" is hit_payload_text of the record
// encoded as one JSON string by the re-encoding escaper ("<" as \u003c),
// count 1: read back, the string parses to the record with cleaned texts.
// Array form (aggregate hit): "Payload" is the array of the records' texts.
// Condition, topics and cluster text are written as they stand, escaped
// minimally (quote, backslash, control characters).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.hpp"
#include "persist/mysql.hpp"
#include "preprocess/driver.hpp"
#include "rawrecords/customcondition.hpp"

namespace tarvo::rawrecords {

inline constexpr std::string_view kConditionMarker = "parsepreprocesscustomcondition2";

std::string duplicate_key(const json::Value& record, std::string_view record_text);

// The stored keys of (marker, cluster, output topic); nothing when the read
// failed (logged).
std::optional<std::vector<std::string>> getoffsetpartitionforduplicates(
    persist::Handle& db, std::string_view specialtopic, std::string_view maintopic,
    std::string_view cluster);

// 1 when s is one of the stored keys, else 0. Storing the mark is left to the
// sender (only a sent hit is marked).
int checkforduplicatesfast(const std::vector<std::string>& sarr, std::string_view s);

// Keeps the newest `keep` marks of (marker, cluster, output topic).
void trim_marks(const persist::MysqlConfig& config, std::string_view cluster,
                std::string_view maintopic, int keep);

// The moment a hit record is built, with the zone it is shown in.
struct HitTime {
  std::string local;                                              // YYYY-MM-DDTHH:MM:SS
  std::string gmt;                                                // the same instant in UTC
  std::string zone;                                               // abbreviation of the local zone
  long utc_offset = 0;                                            // seconds east of UTC
  static HitTime at(std::chrono::system_clock::time_point when);  // by TZ
};

// The text a per-record hit carries: the record with every key and string
// value cleaned (cleanData), written canonically with minimal escapes, so
// quoting it escapes each "<", quote and backslash once.
std::string hit_payload_text(const json::Value& record);

struct HitRecordParts {
  std::string_view record_text;             // single form: hit_payload_text of the record
  const std::vector<std::string>* records;  // aggregate: all records; else nullptr/empty
  double computed = kNoComputedValue;
  std::string_view condition;      // the condition text
  std::string_view key;            // message key
  std::string_view maintopic;      // output topic
  std::string_view unixtimestamp;  // ns text
  const HitTime* time = nullptr;
  std::string_view cluster;
  std::string_view rawtopic;  // source topic
};
std::string condition_hit_record(const HitRecordParts& parts);

// The hits of one driver call: duplicate test, send, mark. Sends and mark
// inserts run on a bounded pool of the process; wait() waits for them.
class ConditionHits : public std::enable_shared_from_this<ConditionHits> {
 public:
  struct Setup {
    persist::MysqlConfig mysql;
    std::string cluster;    // KAFKA_CONNECT_BOOTSTRAP_SERVERS
    std::string maintopic;  // output topic
    std::string rawtopic;   // source topic
    std::string condition;  // the condition text
    std::string TARVODEBUG;
    std::vector<std::string> stored;  // keys read at the start of the call
    std::shared_ptr<preprocess::RecordSink> sink;
    std::function<std::string()> new_key;
    std::function<std::chrono::system_clock::time_point()> now;
    bool store_marks = true;
  };
  static std::shared_ptr<ConditionHits> make(Setup setup);

  // Called for each hit of the call's evaluations (any thread).
  void hit(const ConditionHit& h);
  // Waits for every send and mark insert started so far.
  void wait();

  // Sends that succeeded and hits dropped as duplicates (for logs and tests).
  std::size_t sent() const;
  std::size_t duplicates() const;

 private:
  explicit ConditionHits(Setup setup);
  void send(std::string key, std::string record_text, std::vector<std::string> records,
            double computed);

  Setup setup_;
  std::unordered_set<std::string> stored_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> claimed_;
  std::size_t sent_ = 0, duplicates_ = 0, pending_ = 0;
  std::condition_variable idle_;
};

// The per-entity call with the argument list of the driver: evaluates the
// condition over result1b and hands hits to a ConditionHits made from palist
// (sends go on the producer enabletls chooses, marks on the start-up
// database). Returns when the evaluation is done; sends and inserts go on.
void parsepreprocesscustomcondition2(std::string_view uvid, std::string_view ukaid,
                                     const json::Value& result1b, std::string_view condition,
                                     int enabletls, std::string_view maintopic,
                                     std::string_view rawtopic, int numpartitions,
                                     const std::vector<std::string>& palist);

// Runs a record test on the bounded pool of condition tasks.
void run_condition_task(std::function<void()> task);

}  // namespace tarvo::rawrecords
