// The one-scan element reader must give exactly what the per-name path
// queries give, on elements shaped to trip a hand-written walk: numeric and
// boolean topics, rows that are not objects, "Row" that is not an array,
// missing and null values, duplicate names, names holding path characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "training/window.hpp"

namespace tarvo::training::detail {
namespace {

json::Value element(const std::string& reads) {
  auto v = json::parse("{\"StreamTopicDetails\":{\"TopicReads\":" + reads + "}}");
  EXPECT_TRUE(v.has_value()) << reads;
  return v.value_or(json::Value());
}

TEST(WindowScan, AgreesWithPathQueries) {
  const std::vector<std::string> names = {"y", "a", "7", "true", "a\"b.c#(d)%", "", "y", "zz"};
  const std::vector<json::Value> elements = {
      element(R"([{"Topic":"y","hyperprediction":"12.500","Identifier":""},)"
              R"({"Topic":"a","hyperprediction":3,"Identifier":"id-a"},)"
              R"({"Topic":7,"hyperprediction":null},{"Topic":7.0,"hyperprediction":[1,2]},)"
              R"({"Topic":true,"hyperprediction":{"x":"<"}},{"Topic":"y"},)"
              R"(["Topic","y"],5,{"Topic":"a\"b.c#(d)%","hyperprediction":"q"},)"
              R"({"Topic":"","hyperprediction":""}])"),
      element(R"([{"Identifier":"rec","Row":[{"Topic":"y","hyperprediction":1,"Identifier":"r1"},)"
              R"({"Topic":"y","hyperprediction":"2"},{"Topic":"a","Identifier":"ra"},)"
              R"("y",{"Topic":7,"hyperprediction":"7","Identifier":7}]},)"
              R"({"Row":{"Topic":"y"}},{"Row":[]},{"Identifier":null,"Row":[{"Topic":"a",)"
              R"("hyperprediction":"x<y"}]},{"Topic":"y","hyperprediction":9}])"),
      element(R"({"Topic":"y","hyperprediction":1})"),
      json::parse(R"({"StreamTopicDetails":[{"TopicReads":[]}]})").value(),
      json::parse(R"([{"Topic":"y"}])").value(),
  };
  for (std::size_t e = 0; e < elements.size(); ++e) {
    for (bool array : {false, true}) {
      const ElementScan scan = scan_element(elements[e], names, array);
      for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE("element " + std::to_string(e) + (array ? " array" : " plain") + " name '" +
                     names[i] + "'");
        EXPECT_EQ(scan.values[i], array ? array_values(elements[e], names[i])
                                        : plain_values(elements[e], names[i]));
        // Both builders run the row-identifier query.
        EXPECT_EQ(scan.row_identifier[i], first_row_identifier(elements[e], names[i]));
      }
      EXPECT_EQ(scan.record_identifier, first_record_identifier(elements[e]));
    }
  }
}

// Windows read member by member from their text give exactly the scans of
// the whole document; texts where that could differ are left to the whole
// reading (no result), never scanned differently.
TEST(WindowScan, MemberByMemberAgreesWithTheWholeDocument) {
  const std::string e1 =
      R"({"StreamTopicDetails":{"TopicReads":[{"Topic":"y","hyperprediction":"1","Identifier":)"
      R"("u"},{"Topic":"a","hyperprediction":9007199254740993}]}})";
  const std::string e2 =
      R"({"StreamTopicDetails":{"TopicReads":[{"Identifier":"r","Row":[{"Topic":"y",)"
      R"("hyperprediction":2,"Identifier":"ry"},{"Topic":"a","hyperprediction":"x"}]}]}})";
  // Over a megabyte of members: read on several threads, in document order.
  std::string many = R"({"TopicReads":{)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) many += ',';
    many += "\"Dataset_0_" + std::to_string(i) + "\":[" + (i % 3 ? e1 : e2) + "," +
            (i % 2 ? e2 : e1) + "]";
  }
  many += "}}";
  std::string deep = "1";
  for (int i = 0; i < 999; ++i) deep = "[" + deep + "]";
  const struct {
    const char* name;
    std::string text;
    bool split;  // read member by member
  } cases[] = {
      // Object members in key order, whatever their order in the text.
      {"object members",
       R"( {"Generated":"g","TopicReads":{"Dataset_0_10":[)" + e2 + R"(],"Dataset_0_2":[)" + e1 +
           "," + e2 + R"(],"Dataset_0_1":{"k":)" + e1 + "}},\"LastOffset\":0} ",
       true},
      {"array members", R"({"TopicReads":[[)" + e1 + "],[" + e2 + "],[],{},5]}", true},
      {"over a megabyte of members", many, true},
      {"scalar reads", R"({"TopicReads":"none"})", true},
      {"no reads", R"({"Other":[1]})", true},
      {"escaped and non-ASCII keys",
       R"({"TopicReads":{"b\u00e9":[)" + e1 + R"(],"a\"":[)" + e2 + "]}}", true},
      {"repeated member key", R"({"TopicReads":{"d":[)" + e1 + R"(],"d":[)" + e2 + "]}}", false},
      {"repeated TopicReads", R"({"TopicReads":[[)" + e1 + R"(]],"TopicReads":[[)" + e2 + "]]}",
       false},
      {"not strict JSON", R"({"TopicReads":[[)" + e1 + "],]}", false},
      {"number beyond a double", R"({"TopicReads":[[)" + e1 + R"(,{"x":1e400}]]})", false},
      {"nesting too deep for the whole", R"({"TopicReads":[)" + deep + "]}", false},
      {"not an object", "[" + e1 + "]", false},
  };
  const std::vector<std::string> names = {"y", "a"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool array : {false, true}) {
      const auto split = scan_window_text(c.text, names, array);
      ASSERT_EQ(split.has_value(), c.split);
      if (!split) continue;
      const auto whole = read_window(c.text);
      ASSERT_TRUE(whole.has_value());
      const auto expected = scan_window(*whole, names, array);
      ASSERT_EQ(split->size(), expected.size());
      for (std::size_t m = 0; m < expected.size(); ++m) {
        ASSERT_EQ((*split)[m].size(), expected[m].size()) << "member " << m;
        for (std::size_t e = 0; e < expected[m].size(); ++e) {
          EXPECT_EQ((*split)[m][e].values, expected[m][e].values);
          EXPECT_EQ((*split)[m][e].row_identifier, expected[m][e].row_identifier);
          EXPECT_EQ((*split)[m][e].record_identifier, expected[m][e].record_identifier);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::training::detail
