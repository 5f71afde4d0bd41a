/*
 * Checks how a condition text becomes a map of _low and _high bounds, and how a value is then
 * looked up in that map under a name.
 */
#include "preprocess/conditions.hpp"

#include <gtest/gtest.h>

namespace tarvo::preprocess {
namespace {

TEST(PreprocessConditions, RangeTexts) {
  struct Case {
    const char* text;
    algoutils::RangeMap want;
  };
  // Names come out lowercased, and an open end turns into -99999 or 99999. A part without exactly
  // one equals sign and two bounds is dropped.
  const Case cases[] = {
      {"temp=-n,50", {{"temp_low", "-99999"}, {"temp_high", "50"}}},
      {"temp=10,N", {{"temp_low", "10"}, {"temp_high", "99999"}}},
      {"temp=-N,N", {}},
      {"Temp=10,20:hum=1,2",
       {{"temp_low", "10"}, {"temp_high", "20"}, {"hum_low", "1"}, {"hum_high", "2"}}},
      {"temp=10", {}},
      {"temp=1,2,3", {}},
      {"temp", {}},
      {"a=b=1,2", {}},
      {"temp=1,2:temp=3,4", {{"temp_low", "3"}, {"temp_high", "4"}}},
      {"  topicid7_temp=10,20  ", {{"topicid7_temp_low", "10"}, {"topicid7_temp_high", "20"}}},
      {"temp=x,20", {{"temp_low", "x"}, {"temp_high", "20"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(formatforpreprocessing(c.text, 7), c.want) << c.text;
}

TEST(PreprocessConditions, TaggedConditionIsFoundUnderTheTaggedTopic) {
  const algoutils::RangeMap m = formatforpreprocessing("topicid7_temp=10,20", 7);
  EXPECT_EQ(algoutils::Parsemap(15, "topicid7_temp", m), 15);
  EXPECT_EQ(algoutils::Parsemap(25, "topicid7_temp", m), algoutils::kOutOfRange);
  // The bare name has no bounds in this map, so even 15 counts as out of range.
  EXPECT_EQ(algoutils::Parsemap(15, "temp", m), algoutils::kOutOfRange);
}

}  // namespace
}  // namespace tarvo::preprocess
