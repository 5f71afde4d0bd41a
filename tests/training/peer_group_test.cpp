/*
 * Builds window JSON as text, from single records up through elements to a whole window, and hands
 * it to parsejsonforanomaly. The tests compare the dataset text with a golden file or exact
 * substrings, because number spelling and escaping are lost once JSON is parsed. Failure cases
 * look at the returned error instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/golden.hpp"
#include "training/dataset.hpp"

namespace tarvo::training {
namespace {

// value_json goes in unquoted, so a caller that wants a string value must supply the JSON quotes
// itself; only the topic is escaped here.
std::string record(const std::string& topic, const std::string& value_json) {
  return "{\"Topic\":" + json::quote(topic) + ",\"hyperprediction\":" + value_json + "}";
}

std::string element(const std::vector<std::string>& records) {
  std::string out = "{\"StreamTopicDetails\":{\"TopicReads\":[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]}}";
}

// The reads sit under a named key inside an object, one array entry per element.
std::string window(const std::vector<std::string>& elements) {
  std::string out = "{\"TopicReads\":{\"topicid7_Dataset_-1_-1\":[";
  for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
  return out + "]}}";
}

TEST(PeerGroupDataset, StreamsKeepTheirOwnCountsAndCleanTexts) {
  std::vector<std::string> records;
  // Six values for s1 (0, 3, up to 15) against four for s2, so a row count shared between streams
  // would show.
  for (int i = 0; i < 6; ++i) records.push_back(record("s1", std::to_string(i * 3)));
  records.push_back(record("s2", "\"12.500\""));
  records.push_back(record("s2", "12.50"));
  records.push_back(record("s2", "\"medium, load\""));
  records.push_back(record("s2", "\"high\""));
  // A second element of the same member is not read once a stream was found.
  const auto w = window({element(records), element({record("s2", "99")})});
  const auto out =
      parsejsonforanomaly(w, "s2,s1,absent", "StreamAnomalyConsumer", "StreamAnomalyProducer",
                          "localhost:9092", "ZEK-abcdefghijklmnopqrstuvwxyz0123");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(test::matches_golden("training", "peer_group.json", *out));
  EXPECT_TRUE(json::is_valid(*out));
}

TEST(PeerGroupDataset, NoStreamPresentAndHostileTexts) {
  // A window holding none of the requested streams is still a success, with an empty TrainingData
  // list.
  const auto empty =
      parsejsonforanomaly(window({element({record("x", "1")})}), "a,b", "c", "p", "h", "k");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty,
            "{\"RowsAlignedData\":[ {\"Consumerid\":\"c\",\"Producerid\":\"p\",\"Kafkakey\":\"k\","
            "\"Hostport\":\"h\",\"TrainingData\":[]}]}");

  // The name has no comma, since the stream list is comma-separated and must yield it as one
  // entry.
  const std::string name = "n\"<&>\\";
  const auto w =
      window({element({record(name, "\"inf\""), record(name, "\"nan\""), record(name, "\"0x1p3\""),
                       record(name, "\"+5\""), record(name, "\"say \\\"hi\\\"\\\\\"")})});
  const auto out = parsejsonforanomaly(w, name, "c<>&", "p", "h", "k");
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(json::is_valid(*out)) << *out;
  const auto doc = json::parse(*out).value();
  const auto& entry = doc.at("RowsAlignedData").at(0).at("TrainingData").at(0);
  EXPECT_EQ(entry.at("Independentvariable"), name);
  // Hexadecimal 0x1p3 is 1 times 2^3, so 8 is written; the space in the last text becomes an
  // underscore, while its quotes and backslash survive escaped.
  EXPECT_NE(out->find("\"Values\":[\"inf\",\"nan\",8,5,\"say_\\\"hi\\\"\\\\\"]"), std::string::npos)
      << *out;
  EXPECT_NE(out->find("\"Consumerid\":\"c<>&\""), std::string::npos) << *out;

  // 1e999 exceeds the double range, so parsing itself fails; rfind with position 0 checks that the
  // error starts with the prefix.
  const auto bad = parsejsonforanomaly("{\"TopicReads\":[1e999]}", "a", "c", "p", "h", "k");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("ERROR:Cannot parse training data:", 0), 0u) << bad.error();
  EXPECT_FALSE(parsejsonforanomaly("[]", "a", "c", "p", "h", "k"));
}

// Numbers go into the dataset with their window texts: ids above 2^53 and
// nanosecond times keep every digit.
TEST(PeerGroupDataset, WholeNumbersKeepTheirDigits) {
  // 2^53 + 1 is the first whole number a double cannot hold, and near 1.8e18 doubles lie 256
  // apart, so the two times would merge into one value if converted.
  const auto w =
      window({element({record("s", "9007199254740993"), record("s", "1797298152773999605"),
                       record("s", "1797298152773999607")})});
  const auto out = parsejsonforanomaly(w, "s", "c", "p", "h", "k");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("\"Values\":[9007199254740993,1797298152773999605,1797298152773999607]"),
            std::string::npos)
      << *out;
}

}  // namespace
}  // namespace tarvo::training
