// The times docs/behaviour.md gives for sends and reads while the brokers go
// away, against the constants the producers and readers use: every figure
// the page gives for them is the code's, and the page still gives each.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/producetotopic.hpp"
#include "streams/producetotopicbulk.hpp"
#include "support/files.hpp"

namespace {

using namespace std::chrono;

// Whole seconds, or seconds with tenths ("1.5").
std::string seconds_text(milliseconds ms) {
  std::string out = std::to_string(ms.count() / 1000);
  if (ms.count() % 1000 != 0) out += "." + std::to_string(ms.count() % 1000 / 100);
  return out;
}

// 10000 as "10,000".
std::string grouped(long long n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
  return digits;
}

// The page with every run of blanks and line ends as one blank, so a figure
// is found wherever the lines break.
std::string page_text() {
  const std::string raw = tarvo::test::slurp(std::string(TARVO_SOURCE_DIR) + "/docs/behaviour.md");
  return std::regex_replace(raw, std::regex(R"(\s+)"), " ");
}

TEST(OutageDocs, EveryFigureOfSendsAndReadsDuringAnOutageIsTheCodes) {
  const std::string text = page_text();
  const milliseconds send{tarvo::kafka::kSyncDeliveryTimeoutMs};
  const milliseconds metadata{tarvo::kafka::kPartitionCountWaitMs};
  const milliseconds offsets{tarvo::kafka::kOffsetQueryWaitMs};
  const milliseconds connect = tarvo::kafka::kConnectTimeout;
  const milliseconds idle = seconds(tarvo::kafka::kIdleSecondsToEnd);
  // Counting partitions: a kept client's request, then a new client's wait
  // and its request.
  const milliseconds count = metadata + connect + metadata;
  const struct {
    const char* what;
    std::regex figure;  // its one group is the figure
    std::string value;
  } figures[] = {
      {"sync message time-out", std::regex(R"(message time-out is ([\d.]+) s)"),
       seconds_text(send)},
      {"a value's wait", std::regex(R"(fails ([\d.]+) s after it was handed to the producer)"),
       seconds_text(send)},
      {"the ask about a topic", std::regex(R"(one ask of at most ([\d.]+) s)"),
       seconds_text(tarvo::kafka::kTopicAskWait)},
      {"an unanswered ask", std::regex(R"(counts for its topic for ([\d.]+) s)"),
       seconds_text(tarvo::kafka::kUnansweredTopicFor)},
      {"an opening for calls", std::regex(R"(gives the cluster at most ([\d.]+) s to answer)"),
       seconds_text(tarvo::kafka::kReopenWait)},
      {"a failed opening", std::regex(R"(An opening that failed counts for ([\d.]+) s)"),
       seconds_text(tarvo::kafka::kReopenFailedFor)},
      {"each further round", std::regex(R"(up to ([\d.]+) s more for each further round)"),
       seconds_text(send)},
      {"positions at a time", std::regex(R"((\d+) positions of a `/producetotopic`)"),
       std::to_string(tarvo::streams::kProduceWorkers)},
      {"bulk values at a time",
       std::regex(R"(([\d,]+) values of a `/producetotopicbulk` call at a time)"),
       grouped(tarvo::streams::kBulkInFlight)},
      {"kept client's request", std::regex(R"(one metadata request, at most ([\d.]+) s)"),
       seconds_text(metadata)},
      {"new client's wait", std::regex(R"(waits at most ([\d.]+) s for the cluster)"),
       seconds_text(connect)},
      {"all brokers down", std::regex(R"(giving up ([\d.]+) s after it reports every broker)"),
       seconds_text(tarvo::kafka::kAllDownGrace)},
      {"new client's request", std::regex(R"(at most ([\d.]+) s for the answer)"),
       seconds_text(metadata)},
      {"the whole count", std::regex(R"(at most ([\d.]+) s in all)"), seconds_text(count)},
      {"offsets", std::regex(R"(offsets of each partition take at most ([\d.]+) s)"),
       seconds_text(offsets)},
      {"idle read", std::regex(R"(after (\d+) idle seconds)"), seconds_text(idle)},
      {"the failing step", std::regex(R"(the step that fails, at most ([\d.]+) s)"),
       seconds_text(count)},
      {"one count and a read", std::regex(R"(([\d.]+) s for `/consumefromstreamtopic` and)"),
       seconds_text(count + offsets + idle)},
      {"one count and a read, by topic",
       std::regex(R"(and ([\d.]+) s for `/consumefromtopic`, which)"),
       seconds_text(count + offsets + idle)},
  };
  for (const auto& f : figures) {
    SCOPED_TRACE(f.what);
    std::size_t found = 0;
    for (std::sregex_iterator m(text.begin(), text.end(), f.figure), end; m != end; ++m) {
      EXPECT_EQ((*m)[1].str(), f.value) << "behaviour.md says \"" << m->str() << "\"";
      ++found;
    }
    EXPECT_GT(found, 0u) << "behaviour.md no longer gives this figure";
  }
}

}  // namespace
