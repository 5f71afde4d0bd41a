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

}  // namespace
}  // namespace tarvo::training::detail
