/*
 * The tests hold collect_lists_viewed, which works on the raw window text, against collect_lists,
 * which works on the parsed document. A table of windows says for each whether the text route must
 * give lists or decline. Where it gives them, they are compared topic by topic, in the order the
 * topics were asked for. Where it declines, the window must still parse, since the document path
 * has to take over. Texts that are no window object must be declined as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/window.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

// Turns doubles into their bit patterns, because == would call two identical NaNs different and
// would call -0.0 and 0.0 the same.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
  return out;
}

// The expectations here do not stop the test, so one run shows each list that differs.
void expect_same_lists(const WindowLists& viewed, const WindowLists& parsed) {
  EXPECT_EQ(viewed.value_texts, parsed.value_texts);
  EXPECT_EQ(bits(viewed.numbers), bits(parsed.numbers));
  EXPECT_EQ(bits(viewed.unix_times), bits(parsed.unix_times));
  EXPECT_EQ(viewed.unix_nanos, parsed.unix_nanos);
  EXPECT_EQ(viewed.time_texts, parsed.time_texts);
  EXPECT_EQ(viewed.identifier, parsed.identifier);
  EXPECT_EQ(viewed.window.start_unix, parsed.window.start_unix);
  EXPECT_EQ(viewed.window.end_unix, parsed.window.end_unix);
  EXPECT_EQ(viewed.window.start_local, parsed.window.start_local);
  EXPECT_EQ(viewed.window.end_local, parsed.window.end_local);
}

// A pass reads plain windows without building a document when it can. The
// lists it takes must be those of the parsed document, member for member;
// windows it cannot read that way go to the document path.
TEST(PreprocessWindowView, ListsEqualThoseOfTheParsedDocument) {
  using test::stream_element;
  using test::TestRecord;
  using test::wrap;
  struct Case {
    const char* name;
    std::string window;
    std::vector<std::string> topics;
    // True when collect_lists_viewed must return lists, false when it must return nothing.
    bool viewed;
  };
  // The fields are JSON texts, so "\"20.5\"" stands for a string and "20.50" for a number. Values
  // and times come in both forms.
  const std::vector<TestRecord> mixed = {
      {"a", "\"20.5\"", "1709632800123456789", "\"dev-1\""},
      {"a", "20.50", "\"1709632801000000000\"", "\"dev-2\"", "null"},
      {"b", "1e21", "1709632802.5", "", "\"\""},
      {"a", "true", "18446744073709551615", "7", "17"},
      {"a", "null", "\"abc\"", ""},
      {"a", R"({"z":1,"a":[2,"x<y"]})", "-5", "", "{\"t\":1}"},
      {"a", "[1,2]", "", "null"},
      {"a", "\"nan\"", "1709632799000000000"},
      {"a", "\"\"", "1709632803000000000"},
      {"b", "\"0x10\"", "1e300"},
  };
  // The windows aim at places where reading the text and parsing it could part: repeated members,
  // elements of the wrong type, a boolean topic beside the text "true", and one topic asked for
  // twice.
  const Case cases[] = {
      {"mixed_values_times_identifiers",
       wrap({stream_element("s1", mixed), stream_element("s2", {mixed[3], mixed[0]})}),
       {"a", "b", "missing"},
       true},
      {"duplicate_members_last_counts",
       R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[)"
       R"({"Topic":"b","hyperprediction":"1","Topic":"a","hyperprediction":"2","Unixtime":5,"Unixtime":6},)"
       R"({"Topic":"a","hyperprediction":"3","Identifier":"x","Identifier":"y"}]}}],)"
       R"("Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[{"Topic":"a","hyperprediction":"9"}]}}]})",
       {"a", "b"},
       true},
      {"odd_elements_and_records",
       R"({"Preprocessdata":[1,{"x":2},{"StreamTopicDetails":[]},{"StreamTopicDetails":{"TopicReads":{}}},)"
       R"({"StreamTopicDetails":{"TopicReads":[1,"a",null,{"Topic":null},{"Topic":{"a":1}},)"
       R"({"Topic":"a","hyperprediction":"4"}]}}]})",
       {"a"},
       true},
      {"boolean_topic",
       R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[{"Topic":true,"hyperprediction":"1"},)"
       R"({"Topic":"true","hyperprediction":"2"},{"Topic":false,"hyperprediction":"3"}]}}]})",
       {"true"},
       true},
      {"a_topic_named_twice", wrap({stream_element("s", mixed)}), {"a", "a"}, true},
      {"numeric_topic_and_number_name",
       R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[{"Topic":5.0,"hyperprediction":"1"}]}}]})",
       {"5"},
       false},
      {"numeric_topic_other_names",
       R"({"Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[{"Topic":5,"hyperprediction":"1"},)"
       R"({"Topic":true,"hyperprediction":"2"}]}}]})",
       {"a", "true"},
       true},
      {"negative_zero_value",
       wrap({stream_element("s", {{"a", "-0", "1"}, {"a", "2", "3"}})}),
       {"a"},
       false},
      {"invalid_utf8",
       wrap({stream_element("s", {{"a", "\"\xFF\"", "1"}, {"a", "\"2\"", "3"}})}),
       {"a"},
       false},
      {"no_preprocessdata", R"({"x":1})", {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto viewed = collect_lists_viewed(c.window, c.topics);
    ASSERT_EQ(viewed.has_value(), c.viewed);
    const auto window = parse_window(c.window);
    ASSERT_TRUE(window.has_value());
    const auto parsed = collect_lists(*window, c.topics);
    // A declined window ends here, after the lines above showed that it still parses.
    if (!viewed) continue;
    // The loop below uses one index for both results and for the topics, so the sizes must agree
    // first.
    ASSERT_EQ(viewed->size(), parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      SCOPED_TRACE(c.topics[i]);
      expect_same_lists((*viewed)[i], parsed[i]);
    }
  }
}

TEST(PreprocessWindowView, TextsThatAreNoWindowObjectGoToTheDocumentPath) {
  // The last text is well formed, but 1e400 lies beyond the largest double, about 1.8e308.
  for (const std::string text : {"", "[1]", "\"x\"", "{\"a\":1", "{} x", "{\"a\":1e400}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(collect_lists_viewed(text, std::vector<std::string>{"a"}));
  }
}

}  // namespace
}  // namespace tarvo::preprocess
