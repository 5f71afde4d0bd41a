/*
 * These tests evaluate custom conditions over records given as JSON text and check the records
 * built from hits, with neither Kafka nor a database. The helper run() calls
 * evaluate_custom_condition at a fixed time and gathers its evaluations and hits in an Outcome,
 * which the tables compare with expected results. Aggregates are judged once over the whole list,
 * other conditions record by record. The later tests take up refused condition texts, many records
 * and callers at once, the duplicate key, and the text of hit records, which is compared with
 * golden files in two time zones.
 */
#include "rawrecords/customcondition.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algoutils/timehelpers.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "rawrecords/conditionhits.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;
using Clock = std::chrono::system_clock;

// 2024-03-05T12:00:00 UTC.
const Clock::time_point kNow = Clock::from_time_t(1709640000);

// Fills in the path and the test and leaves the other five parts empty. The refusal test cuts and
// extends this text to get wrong numbers of parts.
std::string condition(const std::string& path, const std::string& spec) {
  return "custom:" + path + "~condition:" + spec +
         "~toplevelarray:~returnarray:~customattrs:~customarray:~chatgpt:";
}

// `evaluated` tells whether the condition text was accepted, not whether it was met. A condition
// can be evaluated and give no hit.
struct Outcome {
  bool evaluated = false;
  std::vector<Evaluation> evaluations;
  std::vector<ConditionHit> hits;
};

// With `tasks` false no task runner is passed. The tests that read evaluations by index run that
// way, while those with tasks look only at counts or at the absence of hits.
Outcome run(const std::string& cond, const std::string& records_json, bool tasks = false) {
  const auto records = json::parse(records_json).value();
  Outcome out;
  // Evaluations may be reported from several pool threads, so they are added under a lock. Hits
  // are added without one, which relies on on_hit calls not overlapping.
  std::mutex mu;
  out.evaluated = evaluate_custom_condition(
      {.uvid = "e1",
       .ukaid = "uid",
       .records = &records,
       .condition = cond,
       .TARVODEBUG = "0",
       .now = kNow,
       .run_task = tasks ? std::function<void(std::function<void()>)>(run_condition_task) : nullptr,
       .on_hit = [&](const ConditionHit& h) { out.hits.push_back(h); },
       .on_evaluation =
           [&](const Evaluation& e) {
             std::lock_guard lock(mu);
             out.evaluations.push_back(e);
           }});
  // Hits hold pointers into the records: keep only what the table reads.
  for (auto& h : out.hits) h.record = nullptr;
  return out;
}

// Records whose time member "t" holds each text.
std::string times(const Texts& texts) {
  // The texts are pasted in as they are, so they must not need JSON escaping. {"a", "b"} becomes
  // [{"t":"a"},{"t":"b"}].
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"t":")") + texts[i] + "\"}";
  return out + "]";
}

// An index in the path stands for all elements: data.0.temp over 19, 18 and 20 gives the mean 57 /
// 3 = 19 from three values, below the threshold of 20. A single time is measured against the
// shifted clock: 12:00 less 5 hours is 07:00, and 06:52 lies 8 minutes before it.
TEST(CustomCondition, AggregateTable) {
  struct Case {
    const char* name;
    std::string cond;
    std::string records;
    // A field test has to hold together with the comparator, so a sum of 1 with status "fine" is
    // not met although 1 is above 0. The word must be written in lower case: "Fieldcontainsor" is
    // passed over and the comparator decides alone.
    bool met;
    // The value is reported whether or not the condition is met. -1 has two meanings that only
    // `met` tells apart: a count test or time reading that failed, which is not met even under
    // lessthan,-1, and a true mean gap of -1 second from times in falling order, which is compared
    // like other values.
    double value;
    // The number of values used, not of records. Three times have two gaps, so 10:00, 10:03 and
    // 10:12 give (3 + 9) / 2 = 6 with count 2, and the sum of 4, "abc" and 7 is 11 with count 2.
    std::int64_t count;
  } cases[] = {
      {"mean 19 (path data.0.temp reads data.#.temp)",
       condition("data.0.temp", "avg,greaterthan,20"),
       R"([{"data":[{"temp":19}]},{"data":[{"temp":18},{"temp":20}]}])", false, 19, 3},
      {"mean 20", condition("data.0.temp", "avg,greaterthan,20"),
       R"([{"data":[{"temp":19}]},{"data":[{"temp":21}]}])", true, 20, 2},
      {"gaps 3 and 9 minutes", condition("t", "timediff_-5_minute,lessthan,10"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:03:00", "2024-03-05T10:12:00"}), true, 6, 2},
      {"one record: its age against now - 5 h", condition("t", "timediff_-5_minute,lessthan,10"),
       times({"2024-03-05T06:52:00"}), true, 8, 1},
      {"count test failed", condition("t", "timediff_0_second,greaterthan,5,count,greaterthan,3"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false, -1, 2},
      {"count test failed under lessthan,-1",
       condition("t", "timediff_0_second,lessthan,-1,count,greaterthan,3"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false, -1, 2},
      {"out-of-order times: a mean gap of -1 is a value",
       condition("t", "timediff_0_second,lessthan,0"),
       times({"2024-03-05T10:00:02", "2024-03-05T10:00:01", "2024-03-05T10:00:00"}), true, -1, 2},
      {"count,equal,0 is no count test",
       condition("t", "timediff_0_second,greaterthan,5,count,equal,0"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), true, 10, 2},
      // A count that no record count can be is an unreadable condition.
      {"count nan", condition("t", "timediff_0_second,lessthan,100,count,greaterthan,nan"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false,
       kNoComputedValue, 0},
      {"count inf", condition("t", "timediff_0_second,lessthan,100,count,lessthan,inf"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false,
       kNoComputedValue, 0},
      {"count -inf", condition("t", "timediff_0_second,lessthan,100,count,greaterthan,-inf"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false,
       kNoComputedValue, 0},
      {"count 1e300", condition("t", "timediff_0_second,lessthan,100,count,equal,1e300"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), false,
       kNoComputedValue, 0},
      {"count 2 still counts", condition("t", "timediff_0_second,lessthan,100,count,equal,2"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:00:10", "2024-03-05T10:00:20"}), true, 10, 2},
      {"sum of 4, abc, 7", condition("v", "sum,greaterthan,10"),
       R"([{"v":"4"},{"v":"abc"},{"v":7}])", true, 11, 2},
      {"sum of words only", condition("v", "sum,lessthan,10"), R"([{"v":"abc"}])", false, 0, 0},
      {"equal is not a comparator", condition("v", "avg,equal,5"), R"([{"v":5},{"v":5}])", false, 5,
       2},
      {"field test met", condition("v", "sum,greaterthan,0,fieldcontainsor,status,err"),
       R"([{"v":1,"status":"Err x"}])", true, 1, 1},
      {"field test not met", condition("v", "sum,greaterthan,0,fieldcontainsor,status,err"),
       R"([{"v":1,"status":"fine"}])", false, 1, 1},
      {"field word in capitals: the comparator alone",
       condition("v", "sum,greaterthan,0,Fieldcontainsor,status,err"),
       R"([{"v":1,"status":"fine"}])", true, 1, 1},
      {"unit minutes: gaps 0", condition("t", "timediff_0_minutes,greaterthan,1"),
       times({"2024-03-05T10:00:00", "2024-03-05T10:30:00"}), false, 0, 1},
      {"unreadable threshold", condition("v", "sum,greaterthan,ten"), R"([{"v":1}])", false, 1, 1},
      // A time that does not read is never met, whatever the comparator.
      {"a time without T", condition("t", "timediff_0_second,greaterthan,100"),
       times({"yesterday"}), false, -1, -1},
      {"a time with T that does not read", condition("t", "timediff_0_second,greaterthan,100"),
       times({"2024-13-45T99:99:99"}), false, -1, 0},
  };
  for (const auto& c : cases) {
    Outcome o;
    (void)test::captured([&] { o = run(c.cond, c.records); });
    // The checks below read the first evaluation, so the test must stop here if there is none.
    ASSERT_TRUE(o.evaluated) << c.name;
    ASSERT_EQ(o.evaluations.size(), 1u) << c.name;
    EXPECT_EQ(o.evaluations[0].met, c.met) << c.name;
    EXPECT_DOUBLE_EQ(o.evaluations[0].value, c.value) << c.name;
    EXPECT_EQ(o.evaluations[0].count, c.count) << c.name;
    // However many records went into the aggregate, it gives a single hit or none.
    EXPECT_EQ(o.hits.size(), c.met ? 1u : 0u) << c.name;
  }
  // An aggregate hit carries every record, those without the value included.
  const auto o = run(condition("v", "sum,greaterthan,1"), R"([{"v":1},{"x":0},{"v":2}])");
  ASSERT_EQ(o.hits.size(), 1u);
  EXPECT_EQ(o.hits[0].records, (Texts{R"({"v":1})", R"({"x":0})", R"({"v":2})"}));
  // The single record text of an aggregate hit is that of the first record in the list.
  EXPECT_EQ(o.hits[0].record_text, R"({"v":1})");
  // 1 + 2, the record without "v" adding nothing.
  EXPECT_DOUBLE_EQ(o.hits[0].computed, 3);
}

// Numbers are compared as doubles. 9007199254740993 has no double of its own and rounds to
// 9007199254740992, so it equals the threshold, while 9007199254740995 rounds to 9007199254740996
// and does not. The largest unsigned integer rounds up to 18446744073709551616 and so meets a
// threshold of that size.
TEST(CustomCondition, PerRecordTable) {
  // Two minutes before the fixed time of 12:00, hence the age of 120 seconds in the table.
  const auto two_min_old = R"([{"t":"2024-03-05T11:58:00"}])";
  struct Case {
    const char* name;
    std::string spec;
    std::string records;
    // One entry for each record, in the order of the records. In the containsor case the
    // condition's word is matched in lower case and the value as written, so "Error in pump" fails
    // and "error in pump" passes.
    std::vector<bool> met;
    // Compared for each hit only, so it plays no part in a case where no record is met.
    double computed;
  } cases[] = {
      {"containsor keeps the value's case",
       "containsor,Error",
       R"([{"v":"Error in pump"},{"v":"error in pump"}])",
       {false, true},
       kNoComputedValue},
      {"equaland of two texts", "equaland,a,b", R"([{"v":"a"}])", {false}, kNoComputedValue},
      {"equaland of one text, any case", "equaland,A", R"([{"v":"a"}])", {true}, kNoComputedValue},
      {"equalor", "equalor,x,B", R"([{"v":"b"},{"v":"c"}])", {true, false}, kNoComputedValue},
      {"greaterthan is inclusive",
       "greaterthan,20",
       R"([{"v":20},{"v":"19.9"},{"v":"abc"}])",
       {true, false, false},
       kNoComputedValue},
      // Numbers compare as their written text reads: past 2^53 an integer
      // rounds like its digits, a small one keeps its exponent form, and an
      // array value (path without "#") is no number.
      {"integers past 2^53",
       "equalto,9007199254740992",
       R"([{"v":9007199254740993},{"v":9007199254740992},{"v":9007199254740995}])",
       {true, true, false},
       kNoComputedValue},
      {"the largest unsigned integer",
       "greaterthan,18446744073709551616",
       R"([{"v":18446744073709551615}])",
       {true},
       kNoComputedValue},
      {"small numbers, minus zero and an array",
       "lessthan,0.000001",
       R"([{"v":1e-7},{"v":-0.0},{"v":[0]},{"v":0.0000011}])",
       {true, true, false, false},
       kNoComputedValue},
      {"age over a minute", "dataage_0_second,greaterthan,60", two_min_old, {true}, 120},
      {"an unreadable time never hits",
       "dataage_0_second,lessthan,60",
       R"([{"t":"yesterday"},{"t":"2024-13-45T99:99:99"}])",
       {false, false},
       -1},
      {"nor under greaterthan",
       "dataage_0_second,greaterthan,60",
       R"([{"t":"2024-13-45T99:99:99"}])",
       {false},
       -1},
      {"a malformed age test", "dataage_0,lessthan,60", two_min_old, {false}, kNoComputedValue},
      {"unit minutes: age 0", "dataage_0_minutes,lessthan,0", two_min_old, {true}, 0},
  };
  for (const auto& c : cases) {
    // Age tests read the time member "t", the others read "v".
    const std::string path = c.spec.starts_with("dataage") ? "t" : "v";
    Outcome o;
    (void)test::captured([&] { o = run(condition(path, c.spec), c.records); });
    // Each record must have been evaluated, met or not, before the results are read by index.
    ASSERT_EQ(o.evaluations.size(), c.met.size()) << c.name;
    std::size_t hits = 0;
    for (std::size_t i = 0; i < c.met.size(); ++i) {
      EXPECT_EQ(o.evaluations[i].met, c.met[i]) << c.name << " #" << i;
      hits += c.met[i];
    }
    ASSERT_EQ(o.hits.size(), hits) << c.name;
    for (const auto& h : o.hits) {
      EXPECT_DOUBLE_EQ(h.computed, c.computed) << c.name;
      // The list of records belongs to aggregate hits. A per-record hit leaves it empty.
      EXPECT_TRUE(h.records.empty()) << c.name;
    }
  }
  // Missing or empty values are never tested.
  const auto o = run(condition("v", "equalor,"), R"([{"v":""},{"x":1},{"v":null}])");
  // The condition ends in an empty word, which an empty value would equal if it were tested. The
  // loop also accepts that such records give no evaluation at all.
  for (const auto& e : o.evaluations) EXPECT_FALSE(e.met);
  EXPECT_TRUE(o.hits.empty());
}

// Each refused text must yield neither evaluations nor hits, and one shipped log line.
TEST(CustomCondition, RefusedConditionsAreNotEvaluatedAndShipTheirLine) {
  std::mutex m;
  Texts shipped;
  // Catches the shipped lines in place of a real log topic. The function refers to local
  // variables, so it has to be removed before the test returns.
  core::install_log_shipper([&](const std::string&, const std::string& record) {
    std::lock_guard lock(m);
    shipped.push_back(record);
  });
  core::set_setting("LOGSTREAMTOPIC", "cc-logs");
  // One "a" and forty times ".a" make a path of 41 steps.
  std::string deep = "a";
  for (int i = 0; i < 40; ++i) deep += ".a";
  const std::string base = condition("v", "sum,greaterthan,1");
  // The texts fail for different reasons: too few or too many parts, a first part without its
  // colon although there are seven parts, an empty path, one of 1,001 characters and one nested
  // too deeply.
  const Texts refused{
      "custom:v",
      base + "~extra",
      base.substr(0, base.rfind('~')),
      "custom:v~condition:sum~a~b~c~d~e~f~g",
      "customv~condition:sum,greaterthan,1~a:~b:~c:~d:~e:",
      condition("", "sum,greaterthan,1"),
      condition(std::string(1001, 'p'), "sum,greaterthan,1"),
      condition(deep, "sum,greaterthan,1"),
  };
  // "custom:v" and 99 further parts make 100. It is run apart from the list, which is why one more
  // shipped line than listed texts is expected.
  std::string hundred = "custom:v";
  for (int i = 1; i < 100; ++i) hundred += "~p";
  for (const std::string& cond : refused) {
    Outcome o;
    const auto log = test::captured([&] { o = run(cond, R"([{"v":5}])"); });
    EXPECT_FALSE(o.evaluated) << cond;
    EXPECT_TRUE(o.evaluations.empty() && o.hits.empty()) << cond;
  }
  const auto o = run(hundred, R"([{"v":5}])");
  EXPECT_FALSE(o.evaluated);
  // The lines are shipped by tasks of their own. They must be finished before the topic is cleared
  // and the shipper removed, or some would be missing from the count.
  core::wait_log_tasks_for_testing();
  core::set_setting("LOGSTREAMTOPIC", "");
  core::install_log_shipper(nullptr);
  std::lock_guard lock(m);
  // Every refusal is shipped, whatever TARVODEBUG says.
  ASSERT_EQ(shipped.size(), refused.size() + 1);
  EXPECT_NE(shipped[0].find("Incorrect condition specified. Needs to include "
                            "custom:~condition:~toplevelarray:~returnarray:~customattrs:~"
                            "customarray:~chatgpt:"),
            std::string::npos)
      << shipped[0];
}

TEST(CustomCondition, OddRecordsAndLongSpecsDoNotHit) {
  // A sum test followed by 10,000 surplus items. The only record holds a word, so there is nothing
  // to add up.
  std::string many = "sum,greaterthan,1";
  for (int i = 0; i < 10000; ++i) many += ",x";
  struct Case {
    const char* name;
    std::string cond;
    std::string records;
  } cases[] = {
      {"records that are not objects", condition("v", "greaterthan,1"), R"([1,"v",null,[2]])"},
      {"records that are not objects, aggregate", condition("v", "sum,greaterthan,1"),
       R"([1,"v",null,[2]])"},
      {"records that are not a list", condition("v", "greaterthan,1"), R"({"v":5})"},
      {"10,000 spec items", condition("v", many), R"([{"v":"a"}])"},
  };
  for (const auto& c : cases) {
    const auto o = run(c.cond, c.records, true);
    // The conditions are well formed and count as evaluated. It is the records that give nothing
    // to hit.
    EXPECT_TRUE(o.evaluated) << c.name;
    EXPECT_TRUE(o.hits.empty()) << c.name;
  }
}

TEST(CustomCondition, ManyRecordsAsTasksGiveEachHitOnce) {
  std::string recs = "[";
  for (int i = 0; i < 10000; ++i)
    recs += (i ? "," : "") + std::string(R"({"v":)") + std::to_string(i % 40) +
            R"(,"Partition":0,"Offset":)" + std::to_string(i) + "}";
  recs += "]";
  const auto o = run(condition("v", "greaterthan,20"), recs, true);
  // Records that miss are reported too, so there is one evaluation for each record.
  EXPECT_EQ(o.evaluations.size(), 10000u);
  // The values run through 0..39 in 250 rounds, and 20 values of each round pass: 5,000 hits.
  EXPECT_EQ(o.hits.size(), 10000u / 40 * 20);  // 20..39, inclusive
}

TEST(CustomCondition, ManyCallsWaitingAtOnceAllFinish) {
  // More waiting calls than pool workers: the calls wait outside the pool,
  // so their record tests always find a worker.
  std::string recs = "[";
  for (int i = 0; i < 2000; ++i)
    recs += (i ? "," : "") + std::string(R"({"v":)") + std::to_string(i % 40) + "}";
  recs += "]";
  // Sized before the threads start, so each one writes only its own slot and needs no lock.
  std::vector<std::size_t> hits(32);
  std::vector<std::thread> callers;
  for (std::size_t t = 0; t < hits.size(); ++t)
    callers.emplace_back(
        [&, t] { hits[t] = run(condition("v", "greaterthan,20"), recs, true).hits.size(); });
  for (auto& c : callers) c.join();
  // Each caller has 50 rounds of 0..39 with 20 hits in each, so 1,000, whatever the others do.
  for (std::size_t h : hits) EXPECT_EQ(h, 2000u / 40 * 20);
}

TEST(DuplicateKey, PartitionAndOffsetOrTheRecordsContent) {
  // Hands over both the parsed record and its text, since the key falls back on the content when
  // Partition or Offset cannot be used.
  const auto key = [](const char* text) {
    const auto v = json::parse(text).value();
    return duplicate_key(v, text);
  };
  EXPECT_EQ(key(R"({"Partition":0,"Offset":17})"), "0_17");
  // Numbers written as strings give the same form of key as plain numbers.
  EXPECT_EQ(key(R"({"Partition":"1","Offset":"9"})"), "1_9");
  // Without both, the content decides: different records, different keys.
  const std::string a = key(R"({"v":1})"), b = key(R"({"v":2})");
  EXPECT_TRUE(a.starts_with("h:")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a, key(R"({"v":1})"));
  // A Partition that is an object cannot be part of the key, so the content decides although both
  // members are there.
  EXPECT_TRUE(key(R"({"Partition":{"x":1},"Offset":3})").starts_with("h:"));
  EXPECT_TRUE(key(R"({"Offset":3})").starts_with("h:"));
  // Exact texts: 0_17 and 0_9 stored leave 0_10 new.
  EXPECT_EQ(checkforduplicatesfast({"0_17", "0_9"}, "0_10"), 0);
  // The result is 1 when the key is among the stored ones and 0 when it is not.
  EXPECT_EQ(checkforduplicatesfast({"0_17", "0_9"}, "0_9"), 1);
}

// Zone set for the test's duration.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer hold
    // after the variable is changed.
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the old zone, or removes the variable if there was none, since an unset TZ and an
  // empty one mean different things. tzset makes the C library take up the change.
  ~Zone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(ConditionHitRecord, SingleAgeAndArrayFormsInTwoZones) {
  // The text holds a "<" and a backslash, so the golden files also fix how such characters are
  // written.
  const std::string lt = hit_payload_text(
      json::parse(R"({"Offset":3,"Partition":0,"msg":"a<b","path":"C:\\dir"})").value());
  const Texts three{R"({"v":25})", R"({"x":"no value"})", R"({"v":30})"};
  for (const char* tz : {"UTC", "Asia/Kolkata"}) {
    Zone zone(tz);
    // Made inside the loop, after the zone is set, so that its local time is that of the zone
    // under test.
    const HitTime t = HitTime::at(kNow);
    // A null list gives the form for one record, a list the array form.
    const auto record = [&](std::string_view text, const Texts* list, double computed,
                            std::string_view cond) {
      return condition_hit_record({.record_text = text,
                                   .records = list,
                                   .computed = computed,
                                   .condition = cond,
                                   .key = "ZEK-0123456789abcdefghij0123456789",
                                   .maintopic = "hits",
                                   .unixtimestamp = "1709640000000000000",
                                   .time = &t,
                                   .cluster = "127.0.0.1:9092",
                                   .rawtopic = "raw"});
    };
    // Three lines: a plain comparator without a computed value, an age of 120.456, and an
    // aggregate whose 55 is 25 + 30, with the record that lacks a value still in its list.
    std::string all =
        record(lt, nullptr, kNoComputedValue, "temp > 20") + "\n" +
        record(hit_payload_text(json::parse(R"({"t":"2024-03-05T11:58:00"})").value()), nullptr,
               120.456, "dataage_0_second,greaterthan,60") +
        "\n" + record(three.front(), &three, 55, "sum,greaterthan,50") + "\n";
    // Only the first of the three lines is checked as JSON here. All three are compared with the
    // golden text below.
    for (const auto& line : {all.substr(0, all.find('\n'))})
      EXPECT_TRUE(json::is_valid(line)) << line;
    EXPECT_TRUE(test::matches_golden(
        "rawrecords",
        std::string("hit_records_") + (std::string(tz) == "UTC" ? "utc" : "kolkata") + ".jsonl",
        all));
  }
}

// Whatever a record holds, its per-record hit is valid JSON whose Payload
// string parses back to the record with its texts cleaned: every control
// character, lone surrogates, "< > & \" \\ ,", a 1 MB text, deep nesting.
TEST(ConditionHitRecord, HostileRecordsGiveValidRecordsThatParseBack) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c)
    controls += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) +
                std::string(1, "0123456789abcdef"[c & 15]);
  // Wraps an object in 900 arrays, one inside the other.
  std::string deep = R"({"v":25})";
  for (int i = 0; i < 900; ++i) deep = "[" + deep + "]";
  const std::string mb(1 << 20, 'x');
  // Control characters vanish, so the first note comes back as "ab". Each lone surrogate comes
  // back as the replacement character U+FFFD, the bytes EF BF BD, with the x between them kept.
  struct Case {
    const char* name;
    std::string record;
    std::string note;  // the cleaned "note" the Payload must give back
  } cases[] = {
      {"controls", R"({"note":"a)" + controls + R"(b","v":25})", "ab"},
      {"lone surrogates", R"({"note":"\ud800x\udfff","v":25})", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"markup and quotes", R"({"note":"<b> & \"q\" \\ , \u2028","v":25})",
       "<b> & \"q\"  , "},  // the backslash and the line separator cleaned away
      {"1 MB", R"({"note":")" + mb + R"(","v":25})", mb},
      {"deep", R"({"note":"d","v":25,"nest":)" + deep + "}", "d"},
  };
  const HitTime t = HitTime::at(kNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = json::parse(c.record);
    // The source text itself must parse, so that a later failure points to the hit record and not
    // to the test's input.
    ASSERT_TRUE(record) << record.error().message;
    // The cleaning happens here. The result then goes into the hit record as a string, so its
    // quotes are escaped once more.
    const std::string payload = hit_payload_text(*record);
    const std::string hit = condition_hit_record({.record_text = payload,
                                                  .records = nullptr,
                                                  .computed = kNoComputedValue,
                                                  .condition = "greaterthan,20",
                                                  .key = "ZEK-k",
                                                  .maintopic = "hits",
                                                  .unixtimestamp = "1",
                                                  .time = &t,
                                                  .cluster = "c",
                                                  .rawtopic = "raw"});
    // A hit record has to fit on one line, so line breaks inside it may only appear as escapes.
    EXPECT_EQ(hit.find('\n'), std::string::npos);
    const auto doc = json::parse(hit);
    ASSERT_TRUE(doc) << doc.error().message;
    // The first parse undid the escaping of the string, and this one reads the record inside it.
    const auto back = json::parse((*doc)["Payload"].get<std::string>());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ((*back)["note"], c.note);
    EXPECT_EQ((*back)["v"], 25);
  }
}

}  // namespace
}  // namespace tarvo::rawrecords
