// Per-pair correlation messages: both forms, the text form's names, and the
// sends of writecorrstotopic.
#include "correlation/messages.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/golden.hpp"
#include "support/log_capture.hpp"

namespace c = tarvo::correlation;

namespace {

// Baseline request that the tests adjust. The topicid picks the message form: 7 gives the topic-id
// form and -999 the plain one. The Unix bounds are nanosecond strings that must agree with the
// readable bounds, here four minutes or 240000000000 apart. The entry lists stay empty, so a test
// adds just the statistics it needs.
c::PairMessages inputs(std::int64_t topicid) {
  c::PairMessages m;
  m.topic = "pairs";
  m.topicid = topicid;
  m.window_start = "2024-03-05 10:00:00 +0000 UTC";
  m.window_end = "2024-03-05 10:04:00 +0000 UTC";
  m.window_start_unix = "1709632800000000000";
  m.window_end_unix = "1709633040000000000";
  m.streamsjoined = "all";
  m.identifier = "dev7";
  m.wherecondition = "temp > 20";
  m.wheresearchkey = "Identifier";
  m.description = "pumps";
  return m;
}

const c::Stamp kStamp{"2024-03-05 10:05:00", 1709633100000000000, "ZEK-KEY"};

std::string member(const std::string& message, const char* key) {
  const auto doc = tarvo::json::parse(message);
  if (!doc || !doc->contains(key)) return "<none>";
  const auto& v = (*doc)[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

TEST(CorrelationMessages, TopicIdForm) {
  // The entry has four fields. The score is read from the third, so hyperprediction is 0.912 and
  // not the p-value 0.004.
  const auto m = c::pair_message("a:b:r=0.912:p=0.004", "Spearman", inputs(7), kStamp);
  // ASSERT stops the test here, because reading through an empty optional below would be undefined
  // behaviour.
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(tarvo::test::matches_golden("correlation", "pair_message_topicid.json", *m));
  EXPECT_EQ(member(*m, "hyperprediction"), "0.912");
  EXPECT_EQ(member(*m, "Topic"), "topicid7_a_b_preprocessed_streamcorrelation");
  EXPECT_EQ(member(*m, "Preprocesstype"), "Spearman");
  EXPECT_EQ(member(*m, "VariablesCorrelated"), "a AND b");
  EXPECT_EQ(member(*m, "Maintopic"), "pairs");
}

TEST(CorrelationMessages, PlainFormAndScores) {
  const auto m = c::pair_message("a:b:p=0.030", "Kolmogorov-Smirnov", inputs(-999), kStamp);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(tarvo::test::matches_golden("correlation", "pair_message_plain.json", *m));
  // With three fields the third is the p-value, and it becomes the score in the same way.
  EXPECT_EQ(member(*m, "hyperprediction"), "0.030");
  EXPECT_EQ(member(*m, "Maintopic"), "<none>");
  EXPECT_EQ(member(*m, "Topic"), "pairs");
  // Searched in the raw text because parsing hides the order of keys. Topicid must follow Topic
  // directly and stay an unquoted -999.
  EXPECT_NE(m->find(R"("Topic":"pairs","Topicid":-999,"Type")"), std::string::npos) << *m;

  auto text = inputs(7);
  // With nlp set, the second name is split into series and shared word: b_heart-rate becomes "b
  // WITH heart-rate".
  text.nlp = 1;
  const auto t = c::pair_message("a:b_heart-rate:r=0.980:k=heart-rate", "NLP", text, kStamp);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(member(*t, "VariablesCorrelated"), "a AND b WITH heart-rate");
  EXPECT_EQ(member(*t, "hyperprediction"), "0.980");

  // A third field without exactly one "=" gives an empty score; entries of
  // other shapes are skipped.
  EXPECT_EQ(member(*c::pair_message("a:b:r", "Pearson", inputs(7), kStamp), "hyperprediction"), "");
  // Two fields are too few and five too many, so neither entry yields a message.
  EXPECT_FALSE(c::pair_message("a:b", "Pearson", inputs(7), kStamp).has_value());
  EXPECT_FALSE(c::pair_message("a:b:c:d:e", "Pearson", inputs(7), kStamp).has_value());
}

TEST(CorrelationMessages, OddNamesKeepMessagesValid) {
  auto in = inputs(7);
  in.description = "say \"hi\"\\ now\nplease";
  in.wherecondition = "temp > 20 & r&d";
  const auto m = c::pair_message("x\"y:b\\c:r=0.5", "Pearson", in, kStamp);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(tarvo::json::is_valid(*m)) << *m;
  // Cleaning drops the backslash and the line break; ordinary text keeps its bytes.
  EXPECT_EQ(member(*m, "Description"), "say \"hi\" nowplease");
  EXPECT_EQ(member(*m, "Wherecondition"), "temp > 20 & r&d");
  EXPECT_NE(m->find("\"temp > 20 & r&d\""), std::string::npos);
}

TEST(CorrelationMessages, WritesEveryEntryAndLogsFailedSends) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;  // key, value
  int n = 0;
  c::MessageServices services;
  // Each stamp gets a new key, so a message paired with another message's key would show up in the
  // kafkakey comparison.
  services.stamp = [&] { return c::Stamp{"t", 1, "ZEK-" + std::to_string(++n)}; };
  services.send = [&](std::int64_t, const std::string& topic, const std::string& key,
                      const std::string& value) {
    std::lock_guard lock(mu);
    EXPECT_EQ(topic, "pairs");
    sent.emplace_back(key, value);
    tarvo::kafka::SendResult r;
    // Fails the c/d message under either spelling of the pair. It is recorded before this point,
    // so it still counts as sent.
    if (value.find("c:d") != std::string::npos || value.find("c AND d") != std::string::npos)
      return r;  // "-1"
    r.partition = "0";
    r.offset = std::to_string(sent.size());
    return r;
  };
  auto in = inputs(7);
  in.kendall = {"a:b:r=0.600", "c:d:r=0.500", "bad"};
  in.ks = {"a:b:p=0.100"};
  tarvo::test::LogCapture log;
  c::writecorrstotopic(in, services);
  // Two Kendall entries and one KS entry make three; "bad" has a single field and is never sent.
  // The third record being KS shows that the refused c:d send does not stop the entries after it.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(member(sent[0].second, "Preprocesstype"), "Kendall");
  EXPECT_EQ(member(sent[0].second, "kafkakey"), sent[0].first);
  EXPECT_EQ(member(sent[2].second, "Preprocesstype"), "Kolmogorov-Smirnov");
  EXPECT_TRUE(log.contains("ERROR [writecorrstotopic Cannot write to Topic=pairs with Topicid=7]"))
      << log.text();

  // Empty lists (the cross task of a request without cross-correlation) send nothing.
  sent.clear();
  c::writecorrstotopic(inputs(7), services);
  EXPECT_TRUE(sent.empty());
}
