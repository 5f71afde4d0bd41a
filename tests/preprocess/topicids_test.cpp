/*
 * Checks the two functions that work on topic ids in a window text: parsetopicids lists the ids,
 * and parsetopicidsextractjsons returns the records of one id as a JSON array. Both give a pair of
 * result and error text, where an empty error means success. The helpers build small windows from
 * topic names, so that a case shows just the names that matter.
 */
#include "preprocess/topicids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::preprocess {
namespace {

// Topics go in unescaped, so they must not contain quotes or backslashes.
std::string element(const std::vector<std::string>& topics) {
  std::string reads;
  for (const std::string& t : topics) {
    if (!reads.empty()) reads += ',';
    reads += R"({"Topic":")" + t + R"(","hyperprediction":"1"})";
  }
  return R"({"StreamTopicDetails":{"StreamTopic":"s","LastOffset":0,"TopicReads":[)" + reads +
         "]}}";
}

std::string window(const std::vector<std::string>& elements) {
  std::string out = R"({ "Preprocessdata":[)";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}";
}

// The id is read from the piece before the first underscore: topicid5_a gives 5, while
// sensor_topicid9 has only sensor there and gives nothing. Names without a usable id, an id too
// large for 64 bits and a missing wrapper are skipped without an error.
TEST(PreprocessTopicIds, IdsInOrderOfFirstAppearance) {
  struct Case {
    const char* what;
    std::string window;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"repeats dropped", window({element({"topicid5_a", "topicid3_b", "topicid5_c"})}), {5, 3}},
      {"over elements",
       window({element({"topicid7_a"}), element({"topicid2_a", "topicid7_b"})}),
       {7, 2}},
      {"upper case Topic", window({element({"TOPICID8_x"})}), {8}},
      {"TopicId12_Temp", window({element({"TopicId12_Temp"})}), {12}},
      {"negative id", window({element({"topicid-3_x"})}), {-3}},
      {"signed id", window({element({"topicid+4_x"})}), {4}},
      {"no number", window({element({"topicidx_y"})}), {}},
      {"first piece too short", window({element({"sensor_topicid9"})}), {}},
      {"prefix before the word", window({element({"pretopicid4_x"})}), {}},
      {"word alone", window({element({"topicid_x"})}), {}},
      {"id beyond 64 bits", window({element({"topicid99999999999999999999_x"})}), {}},
      {"no stream elements", R"({"Preprocessdata":[]})", {}},
      {"no wrapper member", R"({"x":1})", {}},
      {"records that are not objects",
       R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[1,"topicid3_a",{"Topic":5}]}}]})",
       {}},
  };
  for (const Case& c : cases) {
    const auto [ids, error] = parsetopicids(c.window);
    EXPECT_EQ(error, "") << c.what;
    EXPECT_EQ(ids, c.want) << c.what;
  }
}

// The id must match whole, so topicid12_a is not taken for id 1. Unlike in parsetopicids, the
// upper case TOPICID1_a is left out, and topicid1_c is ignored because it sits in the second
// element.
TEST(PreprocessTopicIds, RecordsOfOneIdFromTheFirstElement) {
  const std::string w = window({element({"topicid1_a", "topicid12_a", "TOPICID1_a", "topicid1_b"}),
                                element({"topicid1_c"})});
  const auto [records, error] = parsetopicidsextractjsons(w, 1);
  EXPECT_EQ(error, "");
  EXPECT_EQ(
      records,
      R"([{"Topic":"topicid1_a","hyperprediction":"1"},{"Topic":"topicid1_b","hyperprediction":"1"}])");
  EXPECT_EQ(parsetopicidsextractjsons(w, 9).first, "[]") << "records, none of the id";
  // No records at all give an empty text, which callers can tell from the "[]" above.
  EXPECT_EQ(parsetopicidsextractjsons(R"({"Preprocessdata":[]})", 1).first, "");
  EXPECT_EQ(parsetopicidsextractjsons(window({element({})}), 1).first, "");
  EXPECT_EQ(parsetopicidsextractjsons(R"({"a":1})", 1).first, "");
}

// Members are sorted by bytes, capitals first, 1.50 shrinks to 1.5 and < is escaped. The 19-digit
// time must keep every digit, which a trip through a double would not allow.
TEST(PreprocessTopicIds, RecordsComeOutInCanonicalForm) {
  const std::string w =
      R"({ "Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[)"
      R"({"Topic":"topicid4_t","hyperprediction":"a<b","Unixtime":1709633229123456789,"B":1.50}]}}]})";
  EXPECT_EQ(
      parsetopicidsextractjsons(w, 4).first,
      R"([{"B":1.5,"Topic":"topicid4_t","Unixtime":1709633229123456789,"hyperprediction":"a\u003cb"}])");
}

// An array or a string is valid JSON but still refused, as the top level must be an object.
TEST(PreprocessTopicIds, TextsThatAreNoObjectGiveTheParseError) {
  for (const char* bad : {"[1,2]", "", "{", "nonsense", "\"x\"", "{\"a\":1}x"}) {
    EXPECT_EQ(parsetopicids(bad).second, "ERROR:Cannot parse json. Check if its a valid JSON.")
        << bad;
    EXPECT_EQ(parsetopicidsextractjsons(bad, 1).second,
              "ERROR:Cannot parse json. Check if its a valid JSON.")
        << bad;
    EXPECT_TRUE(parsetopicids(bad).first.empty());
  }
  // 1e400 is well-formed but exceeds the range of a double, and is reported with a different
  // message.
  const auto [ids, error] = parsetopicids(R"({"a":1e400})");
  EXPECT_TRUE(error.starts_with("ERROR:Cannot parse training data:")) << error;
}

}  // namespace
}  // namespace tarvo::preprocess
