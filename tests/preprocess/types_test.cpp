/*
 * Checks the preprocess types from name matching to the record text that compute_record writes.
 * Most tests go through run, which puts value texts into a one-element window, collects the lists
 * for topic t, computes one type and takes the value and the appended arrays out of the record.
 * Tests that need other request fields, or the same lists for several computations, call
 * compute_record directly. The clock and keys come from fixed_env, so equal inputs give equal
 * records.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/types/type.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using test::fixed_env;
using test::lists_of;
using test::stream_element;
using test::value_records;
using test::wrap;

// What one computation wrote: the value and the appended arrays, or nothing.
struct Outcome {
  // Tells "no record written" from a record whose value is an unexpected text; the other members
  // stay empty when it is false.
  bool record = false;
  std::string value;
  std::string arrays;  // the members after "Numberofmessages", as JSON text
};

// Without seconds the records carry no Unixtime member, which is how a case takes the times away
// from diff. The condition is passed on as written and names the topic, as in t=10,20.
Outcome run(const std::string& type, const std::vector<std::string>& values,
            const std::vector<std::int64_t>& seconds = {}, const std::string& condition = "") {
  const std::string w = wrap({stream_element("s", value_records("t", values, seconds))});
  ComputeRequest req;
  req.topic = "t";
  req.preprocesstype = type;
  req.condition = condition;
  const Computed c = compute_record(lists_of(w, "t"), req, fixed_env());
  Outcome o;
  if (c.record.empty()) return o;
  const auto doc = json::parse(c.record);
  if (!doc) {
    // ADD_FAILURE is used because a fatal assertion cannot stand in a function that returns a
    // value.
    ADD_FAILURE() << "not JSON: " << c.record;
    return o;
  }
  o.record = true;
  o.value = (*doc)["hyperprediction"].get<std::string>();
  // The appended arrays, as written: everything after "Numberofmessages".
  std::size_t at = c.record.find("\"Numberofmessages\":") + 19;
  while (at < c.record.size() && std::isdigit(static_cast<unsigned char>(c.record[at]))) ++at;
  // The 19 skipped above is the length of the quoted member name with its colon, and the loop then
  // passes the count. The final -1 drops the closing brace, so a record without arrays leaves an
  // empty text.
  o.arrays = c.record.substr(at, c.record.size() - at - 1);
  return o;
}

// Ten numbers with sum 80, mean 8, median 5 and seven distinct values.
const std::vector<std::string> kWindow{"2", "4", "4", "4", "5", "5", "7", "9", "10", "30"};
// The latest time is the fourth record (value 4), the earliest the first (2).
const std::vector<std::int64_t> kSeconds{1, 2, 3, 100, 4, 5, 6, 7, 8, 9};

// Each row: a type over {one value, the normal window, a window where the
// statistic has no value or its "never" case}. Expected texts are worked out
// independently (by hand or with an arbitrary-precision calculator).
TEST(PreprocessTypes, TwentyEightRowsOverThreeWindows) {
  // The window that makes the type give nothing, or its other answer. A result of exactly -999
  // leaves no record, hence -500 and -499 for sum. Other rows take away what the formula needs: a
  // mean of zero for cv, a zero for hm, no spread for skewness, or too few values, such as five
  // for trend and nine for kurtosis.
  struct Third {
    std::vector<std::string> values;
    std::vector<std::int64_t> seconds;
    std::string condition;
    bool record;
    std::string value;
  };
  struct Case {
    const char* type;
    std::string normal;
    std::string normal_arrays;
    Third third;
  };
  const std::vector<std::string> texts{"a", "b"};
  // Variance divides by all ten: the squared distances from 8 add up to 592, giving 59.200. The
  // confidence rows divide by nine instead: sqrt(592/9)/sqrt(10) is about 2.565, times 2.262 gives
  // the 5.80179 on either side of 8. With quartiles 4 and 9, iqr is 5, midhinge 6.5 and trimean
  // (4+2*5+9)/4 = 5.75. The 1.500 of mad is the median distance from the median. For uniquestr the
  // array holds the repeats: two further 4s and one 5.
  const Case cases[] = {
      {"max", "30.000", "", {texts, {}, "", false, ""}},
      {"min", "2.000", "", {texts, {}, "", false, ""}},
      {"sum", "80.000", "", {{"-500", "-499"}, {}, "", false, ""}},
      {"avg", "8.000", "", {{"-999", "-999"}, {}, "", false, ""}},
      {"count", "10.000", "", {texts, {}, "", true, "0.000"}},
      {"countstr", "10.000", "", {texts, {}, "", true, "2.000"}},
      {"diff", "2.000", R"(,"DiffRawData":[4.000,2.000])", {{"1", "2"}, {}, "", false, ""}},
      {"diffmargin", "0.500", R"(,"DiffRawData":[4.000,2.000])", {{"1", "2"}, {}, "", false, ""}},
      {"variance", "59.200", "", {{"1", "2"}, {}, "t=5,6", false, ""}},
      {"median", "5.000", "", {{"1", "2"}, {}, "t=5,6", false, ""}},
      {"entropy", "1.975", "", {{"1", "-1"}, {}, "", false, ""}},
      {"autocorr", "0.211", "", {{"1", "2", "3", "4", "5"}, {}, "", false, ""}},
      {"trend", "1.988", "", {{"1", "2", "3", "4", "5"}, {}, "", false, ""}},
      {"varied", "1", "", {{"3", "3"}, {}, "", true, "0"}},
      {"trimean", "5.750", "", {texts, {}, "", false, ""}},
      {"midhinge", "6.500", "", {texts, {}, "", false, ""}},
      {"mad", "1.500", "", {texts, {}, "", false, ""}},
      {"hm", "4.908", "", {{"1", "0"}, {}, "", false, ""}},
      {"gm", "6.000", "", {{"-1", "2"}, {}, "", false, ""}},
      {"iqr", "5.000", "", {texts, {}, "", false, ""}},
      {"cv", "0.962", "", {{"-1", "1"}, {}, "", false, ""}},
      {"kurtosis", "7.59", "", {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {}, "", false, ""}},
      {"meanci95", "8.00000,2.19821,13.80179", "", {{"1", "2", "3", "4", "5"}, {}, "", false, ""}},
      {"meanci99", "8.00000,-0.33491,16.33491", "", {{"1", "2", "3", "4", "5"}, {}, "", false, ""}},
      {"skewness", "2.65", "", {std::vector<std::string>(10, "4"), {}, "", false, ""}},
      {"uniquestr", "0", R"(,"AnomalyData":["4","4","5"])", {texts, {}, "", true, "1"}},
      {"uniquecount", "7", "", {texts, {}, "", true, "0"}},
      {"uniquestrcount", "7", "", {texts, {}, "", true, "2"}},
  };
  static_assert(std::size(cases) == 28);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Even count and countstr write nothing for one value, so this limit does not depend on the
    // type's own formula.
    EXPECT_FALSE(run(c.type, {"5"}, {1}).record) << "one value gives no record";
    const Outcome normal = run(c.type, kWindow, kSeconds);
    EXPECT_TRUE(normal.record);
    EXPECT_EQ(normal.value, c.normal);
    EXPECT_EQ(normal.arrays, c.normal_arrays);
    const Outcome third = run(c.type, c.third.values, c.third.seconds, c.third.condition);
    EXPECT_EQ(third.record, c.third.record);
    EXPECT_EQ(third.value, c.third.value);
  }
}

// The label takes the table's spelling for the fixed word and keeps the suffix as typed:
// OUTLIERSN-20 becomes OutliersN-20.
TEST(PreprocessTypes, JudgingAndTimeRowsAreNamedAndLabelled) {
  struct Case {
    const char* text;
    const char* label;
  };
  const Case cases[] = {
      {"anomprob", "AnomProb"},       {"anomprob5-10", "AnomProb5-10"},
      {"outliers", "Outliers"},       {"OUTLIERSN-20", "OutliersN-20"},
      {"consistency", "Consistency"}, {"spikedetect", "SpikeDetect"},
      {"timediff", "Timediff"},       {"dataage_-5_minute", "dataage_-5_minute"},
      {"avgtimediff", "Avgtimediff"}, {"unique", "Unique"},
  };
  for (const Case& c : cases) {
    const auto m = match_type(c.text);
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->label, c.label);
    EXPECT_EQ(m->row->kind, RowKind::statistic) << c.text;
  }
  EXPECT_EQ(match_type("raw")->row->kind, RowKind::raw);
}

TEST(PreprocessTypes, ParameterisedNamesAndMatching) {
  struct Case {
    const char* text;
    const char* label;  // nullptr: matches no row
    // The two numbers after the name. A missing one is -1, n stands for 999 and a text that is no
    // number gives 0, so outliers+3-x yields 3 and 0. With three parts, as in anomprob1-2-3, both
    // stay -1.
    int a, b;
  };
  const Case cases[] = {
      {"anomprob5", "AnomProb5", 5, -1},
      {"anomprobn-n", "AnomProbn-n", 999, 999},
      {"anomprob1-2-3", "AnomProb1-2-3", -1, -1},
      {"AnomProbX", "AnomProbX", 0, -1},
      {"outliers", "Outliers", -1, -1},
      {"outliersx", "Outliersx", 0, -1},
      {"OUTLIERSN-20", "OutliersN-20", 999, 20},
      {"outliers+3-x", "Outliers+3-x", 3, 0},
      {"MAX", "Max", -1, -1},
      {"max ", nullptr, 0, 0},
      {" max", nullptr, 0, 0},
      {"maximum", nullptr, 0, 0},
      {"dataage_-5_minute", "dataage_-5_minute", -1, -1},
      {"DataAge_2_Hour", "dataage_2_hour", -1, -1},
      {"dataage_minute", "dataage_minute", -1, -1},
      {"mad", "MeanAbsoluteDev", -1, -1},
      {"", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    const auto m = match_type(c.text);
    if (c.label == nullptr) {
      EXPECT_FALSE(m) << c.text;
      continue;
    }
    ASSERT_TRUE(m) << c.text;
    EXPECT_EQ(m->label, c.label) << c.text;
    EXPECT_EQ(m->params.a, c.a) << c.text;
    EXPECT_EQ(m->params.b, c.b) << c.text;
  }
  // A dataage name without its offset still matches the row; the flag records that it cannot be
  // computed.
  const auto age = match_type("dataage_-5_minute");
  EXPECT_TRUE(age->params.dataage_well_formed);
  EXPECT_EQ(age->params.dataage_offset, -5);
  EXPECT_EQ(age->params.dataage_unit, "minute");
  EXPECT_FALSE(match_type("dataage_minute")->params.dataage_well_formed);
}

// The window has ten values with times, so the missing record can come only from the type's name.
// The flag lets a caller tell this from a type that merely had no value.
TEST(PreprocessTypes, MalformedDataAgeIsReportedAndWritesNothing) {
  const std::string w = wrap({stream_element("s", value_records("t", kWindow, kSeconds))});
  ComputeRequest req;
  req.topic = "t";
  req.preprocesstype = "dataage_minute";
  const Computed c = compute_record(lists_of(w, "t"), req, fixed_env());
  EXPECT_TRUE(c.malformed_dataage);
  EXPECT_EQ(c.record, "");
}

TEST(PreprocessTypes, TheGateAndTheWindowLists) {
  // Two texts and no numbers pass the gate; max then has no value.
  EXPECT_FALSE(run("max", {"a", "b"}).record);
  EXPECT_EQ(run("countstr", {"a", "b"}).value, "2.000");
  // Mixed values: the numbers list holds only those that read as numbers,
  // hex and signed texts included.
  // (Hexadecimal needs its "p" exponent: "0x10" is a text.)
  EXPECT_EQ(run("sum", {"0x1p4", "+1", "x", "1e2", "0x10"}).value, "117.000");
  // The three that count are 0x1p4 = 16, +1 and 1e2 = 100, which also make up the sum of 117.
  EXPECT_EQ(run("count", {"0x1p4", "+1", "x", "1e2", "0x10"}).value, "3.000");
  // Non-finite values are written as the words.
  EXPECT_EQ(run("max", {"1", "inf"}).value, "+Inf");
  EXPECT_EQ(run("min", {"nan", "1"}).value, "NaN");
  EXPECT_EQ(run("min", {"1", "-infinity"}).value, "-Inf");
  // Blanks are not numbers.
  EXPECT_EQ(run("count", {" 1", "2 ", "3"}).value, "1.000");
  // A type that is in no row: no record.
  EXPECT_FALSE(run("nosuchtype", kWindow).record);
}

TEST(PreprocessTypes, OneListServesEveryStatisticOfOrder) {
  // The rows of order read one sorted copy per list: each value must be the
  // one the row gives over lists of its own, whatever ran on the list before.
  const std::string w = wrap({stream_element(
      "s", value_records("t", {"9", "1", "4", "-0", "0", "7", "7", "7", "3", "100", "2", "nan"},
                         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))});
  const WindowLists shared = lists_of(w, "t");
  // Median runs first and again last, so a type in between that disturbed the shared sorted copy
  // would change its second answer.
  for (const char* type : {"median", "trimean", "midhinge", "iqr", "mad", "outliers", "outliersx",
                           "anomprob", "anomprob5-20", "outliers12", "median"}) {
    // The range drops 100, so a selection of values must not replace the sorted copy of the full
    // list.
    for (const char* condition : {"", "t=0,50"}) {
      ComputeRequest req;
      req.topic = "t";
      req.preprocesstype = type;
      req.condition = condition;
      // Both sides get a new fixed_env, which restarts keys and times; otherwise the records would
      // differ in those members.
      EXPECT_EQ(compute_record(shared, req, fixed_env()).record,
                compute_record(lists_of(w, "t"), req, fixed_env()).record)
          << type << " " << condition;
    }
  }
  // A copy whose numbers change sorts its own numbers, not the ones sorted
  // for the list it was copied from.
  WindowLists copy = shared;
  copy.numbers = {30, 10, 20};
  ComputeRequest median;
  median.topic = "t";
  median.preprocesstype = "median";
  EXPECT_NE(compute_record(copy, median, fixed_env()).record.find(R"("hyperprediction":"20.000")"),
            std::string::npos);
}

// The range is applied type by type. With 5 outside 10 to 20, sum gives 15+12 = 27 and count 2,
// but min still returns 5. Avg divides 27 by all three values, giving 9, while variance uses the
// two selected ones: their mean is 13.5, both lie 1.5 away, and 1.5 squared is 2.25.
TEST(PreprocessTypes, RangeConditionsSelectTheValues) {
  const std::vector<std::string> w{"5", "15", "12"};
  EXPECT_EQ(run("min", w, {}, "t=10,20").value, "5.000");
  EXPECT_EQ(run("max", w, {}, "t=10,20").value, "15.000");
  EXPECT_EQ(run("sum", w, {}, "t=10,20").value, "27.000");
  EXPECT_EQ(run("avg", w, {}, "t=10,20").value, "9.000");
  EXPECT_EQ(run("count", w, {}, "t=10,20").value, "2.000");
  EXPECT_EQ(run("variance", w, {}, "t=10,20").value, "2.250");
  // The name in a condition matches without regard to case.
  EXPECT_EQ(run("median", w, {}, "T=10,20").value, "13.500");
  EXPECT_EQ(run("sum", w, {}, "t=10,n").value, "27.000");
  // A condition for another name selects no value, yet the record is written with a sum of zero.
  EXPECT_EQ(run("sum", w, {}, "other=10,20").value, "0.000") << "a range for another name";
  EXPECT_EQ(run("sum", w, {}, "t=10").value, "32.000") << "a malformed piece is ignored";
}

TEST(PreprocessTypes, RawDataAndDiffArrays) {
  const std::string w =
      wrap({stream_element("s", value_records("t", {"1", "2", "2", "x<y", "0x10", "+1", "1.50"},
                                              {1, 2, 3, 4, 5, 6, 7}))});
  ComputeRequest req;
  req.topic = "t";
  req.preprocesstype = "diff";
  req.rawdataoutput = 1;
  const Computed c = compute_record(lists_of(w, "t"), req, fixed_env());
  const auto at = c.record.find(",\"DiffRawData\"");
  ASSERT_NE(at, std::string::npos) << c.record;
  // Texts that are valid JSON numbers are written bare and unchanged, so 1.50 keeps its zero,
  // while +1 is quoted although it counts as a number. The repeated 2 appears once.
  EXPECT_EQ(c.record.substr(at),
            R"(,"DiffRawData":[0.000,0.000],"RawData":[1,2,"x<y","0x10","+1",1.50]})")
      << "six numbers against seven times: the lists do not pair up";
  EXPECT_TRUE(json::is_valid(c.record));
}

// Raw leaves record empty and fills c.raw instead; x is no number and gets no record. Numbering
// starts at ZEK-KEY2 because one key has been made before the first raw record.
TEST(PreprocessTypes, RawTypeMakesOneRecordPerNumber) {
  const std::string w =
      wrap({stream_element("s", value_records("topicid3_t", {"1", "x", "2.5"}, {1, 2, 3}))});
  ComputeRequest req;
  req.topic = "topicid3_t";
  req.preprocesstype = "raw";
  req.topicid = 3;
  req.maintopic = "main";
  const Computed c = compute_record(lists_of(w, "topicid3_t"), req, fixed_env());
  EXPECT_EQ(c.record, "");
  ASSERT_EQ(c.raw.size(), 2u);
  EXPECT_EQ(c.raw[0].key, "ZEK-KEY2");
  EXPECT_EQ(c.raw[1].key, "ZEK-KEY3");
  EXPECT_EQ(c.key, "ZEK-KEY3") << "the last key made";
  EXPECT_EQ(c.subtopic, "topicid3_t_preprocessed_Raw");
  EXPECT_NE(c.raw[0].record.find(R"({"hyperprediction":"1.000","Maintopic":"main")"),
            std::string::npos);
  EXPECT_NE(c.raw[1].record.find(R"("hyperprediction":"2.500")"), std::string::npos);
  EXPECT_NE(c.raw[1].record.find(R"("kafkakey":"ZEK-KEY3","Preprocesstype":"Raw")"),
            std::string::npos);
}

// Fails when a statistic row is added to the table without its function. The raw row is exempt,
// since its records are made per number.
TEST(PreprocessTypes, EveryStatisticRowHasItsComputation) {
  for (const TypeRow& r : type_table()) {
    if (r.kind == RowKind::statistic) {
      EXPECT_NE(r.compute, nullptr) << r.name;
    }
  }
}

}  // namespace
}  // namespace tarvo::preprocess
