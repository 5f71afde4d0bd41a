/*
 * Runs numeric filters over an array of records and checks which ones come back, in array order.
 * Each case builds a Query from where and or_where clauses, runs it, and has times() turn the
 * found records into their unixtime values, so one short string shows both the choice and the
 * order.
 */
#include <gtest/gtest.h>

#include "json/json.hpp"

namespace tarvo::json {
namespace {

// One stream's value per element, as record filtering builds the document.
const char* const kDocument = R"({"topicreads":[
  {"topicid5_temp":18,"unixtime":1,"numberofmessages":3},
  {"topicid5_temp":25,"unixtime":2,"numberofmessages":12},
  {"topicid5_hum":70,"unixtime":3},
  {"topicid5_hum":90,"unixtime":4},
  {"topicid5_temp":"31","unixtime":5},
  {"topicid5_temp":20.5,"unixtime":6},
  {"topicid5_temp":null,"unixtime":7}
]})";

std::string times(const std::vector<const Value*>& found) {
  std::string out;
  for (const Value* e : found) out += *write(e->at("unixtime")) + ",";
  return out;
}

TEST(JsonQuery, WhereAndOrWhereOverAnArray) {
  const Value doc = *parse(kDocument);
  const Value& reads = doc.at("topicreads");
  const Path temp = Path().key("topicid5_temp");
  const Path hum = Path().key("topicid5_hum");
  using C = Query::Compare;
  struct Case {
    const char* name;
    Query query;
    const char* times;
  };
  // Only real numbers can satisfy a clause, so the text "31" and the null fail even against -1e9.
  // Joined clauses test one record at a time: temp and hum sit in different records, so both can
  // never hold together, while or_where lets either pass, which adds record 3 with hum 70 below
  // 80.
  const Case cases[] = {
      {"greater", Query().where(temp, C::greater, 20), "2,6,"},
      {"between_with_and", Query().where(temp, C::greater, 20.5).where(temp, C::less, 30), "2,"},
      {"inclusive_bounds",
       Query().where(temp, C::greater_equal, 20.5).where(temp, C::less_equal, 25), "2,6,"},
      {"equal_is_numeric", Query().where(temp, C::equal, 25.0), "2,"},
      {"and_across_streams_never_holds",
       Query().where(temp, C::greater, 20).where(hum, C::less, 80), ""},
      {"or_across_streams", Query().where(temp, C::greater, 20).or_where(hum, C::less, 80),
       "2,3,6,"},
      {"text_and_null_fail_every_clause", Query().where(temp, C::greater, -1e9), "1,2,6,"},
      {"other_numeric_field", Query().where(Path().key("numberofmessages"), C::greater, 10), "2,"},
      {"missing_key", Query().where(Path().key("topicid5_ hum"), C::less, 1000), ""},
      {"no_clauses", Query(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(times(c.query.run(reads)), c.times);
  }
  EXPECT_TRUE(Query().where(temp, C::greater, 0).run(doc).empty());  // not an array
}

}  // namespace
}  // namespace tarvo::json
