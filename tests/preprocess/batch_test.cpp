// /preprocessbatch's domain part with an in-process window reader, record
// sink and clock: cycles, identifiers, take-over, the single "-999" pass and
// the unusual KUBERNETES value.
#include "preprocess/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "json/json.hpp"
#include "support/log_capture.hpp"
#include "test_window.hpp"

namespace tarvo::preprocess {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string topic;
  std::string record;
};

class RecordingSink final : public RecordSink {
 public:
  explicit RecordingSink(std::mutex& mu, std::vector<Sent>& sent) : mu_(mu), sent_(sent) {}
  SinkResult send(const std::string& topic, const std::string& record,
                  const std::string&) override {
    std::lock_guard lock(mu_);
    sent_.push_back({topic, record});
    return {"", "0", std::to_string(sent_.size())};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}

 private:
  std::mutex& mu_;
  std::vector<Sent>& sent_;
};

// Pauses return at once (after a short real sleep, so a loop never spins);
// each is recorded, and on_pause may act (a newer call, for example).
class FakeClock final : public core::BatchClock {
 public:
  void wait_for(std::chrono::milliseconds d, const std::function<bool()>& keep_waiting) override {
    std::size_t n;
    {
      std::lock_guard lock(mu);
      pauses.push_back(d.count());
      n = pauses.size();
    }
    if (on_pause) on_pause(n);
    if (keep_waiting()) std::this_thread::sleep_for(1ms);
  }
  std::mutex mu;
  std::vector<long long> pauses;
  std::function<void(std::size_t)> on_pause;
};

std::string member(const std::string& record, const char* key) {
  const auto doc = json::parse(record);
  return doc && doc->contains(key) && (*doc)[key].is_string() ? (*doc)[key].get<std::string>() : "";
}

struct Harness {
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<WindowRead> reads;
  FakeClock clock;
  BatchServices services;

  Harness() {
    // ids 3 and 4 on stream temp, and id 3 on hum.
    const std::string details = test::stream_element(
        "main", {{"topicid3_temp", "\"20\"", "1709632800000000000", "\"dev3\""},
                 {"topicid3_temp", "\"25\"", "1709632801000000000", ""},
                 {"topicid4_temp", "\"5\"", "1709632802000000000", "\"dev4\""},
                 {"topicid4_temp", "\"9\"", "1709632803000000000", ""}});
    services.services.read = [this, details](const WindowRead& w) {
      std::lock_guard lock(mu);
      reads.push_back(w);
      return details;
    };
    services.services.sink = [this](int) { return std::make_shared<RecordingSink>(mu, sent); };
    // Passes run side by side: the key counter is atomic.
    auto keys = std::make_shared<std::atomic<int>>(0);
    services.services.env = {[keys] { return "ZEK-KEY" + std::to_string(++*keys); },
                             [] { return std::string("2024-03-05 10:00:00"); },
                             [] { return std::int64_t{1709632800000000000}; }};
    services.services.TARVODEBUG = "1";
    services.clock = &clock;
  }
  std::vector<Sent> records() {
    std::lock_guard lock(mu);
    return sent;
  }
};

BatchRequest loop_request(const std::string& ids, const std::string& identifiers = "") {
  BatchRequest b;
  b.request.topicname = "main";
  b.request.streamstojoin = "temp";
  b.request.preprocesslogic = "max";
  b.request.identifier = identifiers;
  b.topicids = ids;
  b.timedelay = 7;
  return b;
}

std::vector<core::BatchId> ids_of(const std::string& text) {
  return *core::parse_batch_ids(text);
}

TEST(PreprocessBatch, EveryCycleWritesEveryIdWithItsIdentifier) {
  Harness h;
  h.services.threads = 2;
  const auto generation_before = INPREPROCESS.newest();
  // The sixth pause is the second cycle's timedelay: a newer call arrives there.
  h.clock.on_pause = [&](std::size_t n) {
    if (n == 6) INPREPROCESS.take();
  };
  preprocessbatch_run(loop_request("3,4", " first|second "), ids_of("3,4"), h.services);
  EXPECT_EQ(INPREPROCESS.newest(), generation_before + 2);
  // Per cycle: 1 s, id 3, 1 s, id 4 (bound of 2 reached: both waited for), timedelay.
  EXPECT_EQ(h.clock.pauses, (std::vector<long long>{1000, 1000, 7000, 1000, 1000, 7000}));
  ASSERT_EQ(h.reads.size(), 2u) << "one read per cycle, shared by the ids";
  EXPECT_EQ(h.reads[0].topics, (std::vector<std::string>{"main"}));
  EXPECT_EQ(h.reads[0].streams, (std::vector<std::string>{"temp"}));
  EXPECT_EQ(h.reads[0].option, 4);
  const auto sent = h.records();
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t cycle = 0; cycle < 2; ++cycle) {
    std::vector<std::string> got;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string& r = sent[cycle * 2 + k].record;
      got.push_back(member(r, "Topic") + " " + member(r, "hyperprediction") + " " +
                    member(r, "PreprocessIdentifier"));
      EXPECT_EQ(sent[cycle * 2 + k].topic, "main");
    }
    std::sort(got.begin(), got.end());  // the two tasks of a cycle run side by side
    EXPECT_EQ(got, (std::vector<std::string>{"topicid3_temp_preprocessed_Max 25.000 first",
                                             "topicid4_temp_preprocessed_Max 9.000 second"}));
  }
}

TEST(PreprocessBatch, ANewerCallEndsTheLoopWithinOneIdStep) {
  Harness h;
  h.services.threads = 0;  // every task waited for before the next starts
  std::atomic<std::size_t> written_at_takeover{0};
  h.clock.on_pause = [&](std::size_t n) {
    if (n == 4) {  // the pause before the second cycle's first id
      written_at_takeover = h.records().size();
      INPREPROCESS.take();
    }
  };
  preprocessbatch_run(loop_request("3,4,5"), ids_of("3,4,5"), h.services);
  // Ids 3 and 4 (id 5 has no values) in cycle one; nothing started after the take-over.
  EXPECT_EQ(written_at_takeover.load(), 2u);
  EXPECT_EQ(h.records().size(), 2u);
}

TEST(PreprocessBatch, WholeTopicsRunOnePassAndEndARunningLoop) {
  Harness looping;
  looping.services.threads = 2;
  std::jthread loop(
      [&] { preprocessbatch_run(loop_request("3,4"), ids_of("3,4"), looping.services); });
  while (looping.records().empty()) std::this_thread::sleep_for(1ms);

  Harness once;
  once.services.services.read = [&once](const WindowRead& w) {
    std::lock_guard lock(once.mu);
    once.reads.push_back(w);
    return test::stream_element("a", {{"a", "\"1\"", "", ""}, {"a", "\"3\"", "", ""}});
  };
  BatchRequest whole;
  whole.request.topicname = " a ";
  whole.request.preprocesslogic = "max";
  whole.request.identifier = "x|y";
  whole.topicids = "-999";
  preprocessbatch_run(whole, ids_of("-999"), once.services);
  loop.join();  // the older loop has ended
  ASSERT_EQ(once.reads.size(), 1u);
  EXPECT_EQ(once.reads[0].topics, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(once.reads[0].streams.empty());
  EXPECT_EQ(once.reads[0].topicid, kAllTopics);
  const auto sent = once.records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "a");
  EXPECT_EQ(member(sent[0].record, "hyperprediction"), "3.000");
  EXPECT_EQ(member(sent[0].record, "PreprocessIdentifier"), "x|y") << "the identifier whole";
  EXPECT_TRUE(once.clock.pauses.empty());
}

TEST(PreprocessBatch, UnusualKubernetesValueReadsNothing) {
  Harness h;
  h.services.services.KUBERNETES = "yes";
  test::LogCapture log;
  preprocessbatch_run(loop_request("3,4"), ids_of("3,4"), h.services);
  const std::vector<std::string> lines = log.lines();
  EXPECT_TRUE(h.reads.empty());
  EXPECT_TRUE(h.records().empty());
  int warns = 0;
  for (const auto& l : lines)
    warns += l.find("WARN [preprocessbatch KUBERNETES=yes") != std::string::npos;
  EXPECT_EQ(warns, 1);
}

TEST(PreprocessBatch, CountsAreCheckedAgainstTopicsOrStreams) {
  BatchRequest b = loop_request("3,4");
  b.request.streamstojoin = "temp,hum";
  EXPECT_EQ(check_batch_request(b).error().message,
            "Preprocess items must equal topics: preprocess=max, topics=main");
  b.request.preprocesslogic = "max,min";
  EXPECT_TRUE(check_batch_request(b));
  b.topicids = " -999 ";  // whole topics: one topic, two types
  EXPECT_FALSE(check_batch_request(b));
  b.request.preprocesslogic = "";
  b.topicids = "3";
  EXPECT_EQ(check_batch_request(b).error().message, "Preprocess is empty");
  b.request.preprocesslogic = "max,min";
  b.request.preprocessconditions = "temp=1,2";
  EXPECT_EQ(check_batch_request(b).error().code, RequestError::conditions_count);
}

}  // namespace
}  // namespace tarvo::preprocess

namespace tarvo::preprocess {
namespace {

long threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

TEST(PreprocessBatch, ThousandsOfCallsInARowLeaveNoLoopAndNoThreadBehind) {
  Harness h;
  h.services.threads = 2;
  const long threads_before = threads_now();
  std::vector<std::jthread> calls;
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  for (int i = 0; i < 2000; ++i) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    done.push_back(finished);
    calls.emplace_back([&, finished] {
      preprocessbatch_run(loop_request("3,4"), ids_of("3,4"), h.services);
      finished->store(true);
    });
    // Each newer call ends the one before; keep at most two alive. Two threads
    // started back to back may take their generations in either order: then the
    // older thread holds the newest loop, and only a further call ends it.
    if (calls.size() == 2) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!done.front()->load()) {
        if (std::chrono::steady_clock::now() > until) {
          INPREPROCESS.take();
          until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      calls.erase(calls.begin());
      done.erase(done.begin());
    }
  }
  INPREPROCESS.take();
  calls.clear();  // every call has returned: none outlived the newer one
  EXPECT_LE(threads_now(), threads_before);
}

}  // namespace
}  // namespace tarvo::preprocess
