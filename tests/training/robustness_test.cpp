/*
 * Drives the training builders with malformed, oddly spelled, very large and concurrent input, and
 * expects either a well-formed dataset or a returned error. Windows are assembled as JSON text,
 * wrapped in a request with fixed defaults, and passed to one or more builders whose output is
 * checked with json::is_valid and substring searches. The tests share process-wide state: the
 * MAXTRAININGROWS and LOGSTREAMTOPIC settings and the log shipper. A test that changes one of
 * these puts it back after its builders and log tasks have finished, so that it does not affect
 * the next test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algoutils/randomness.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"
#include "training/dataset.hpp"
#include "training/logistic.hpp"

namespace tarvo::training {
namespace {

// Writes n records for the first name, then n for the next, so streams are grouped and not
// interleaved. The name's length offsets the values: "y" gives 1, 2.5, 4 and so on, written with
// six decimals by std::to_string.
std::string window_with(int n, const std::vector<std::string>& names) {
  std::string records;
  for (const auto& name : names) {
    for (int i = 0; i < n; ++i) {
      if (!records.empty()) records += ',';
      records += "{\"Topic\":" + json::quote(name) +
                 ",\"hyperprediction\":" + std::to_string(i * 1.5 + name.size()) + "}";
    }
  }
  return "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + records + "]}}]]}";
}

// The defaults match windows made of y, a and b; a test using other names must overwrite
// independentvariables to match.
TrainingRequest request(std::string myjson) {
  TrainingRequest r;
  r.myjson = std::move(myjson);
  r.dependentvariable = "y";
  r.independentvariables = "a,b";
  r.consumer = "c";
  r.producer = "p";
  r.hostport = "h";
  r.consumefrom = "from";
  r.topicid = 3;
  return r;
}

TEST(TrainingRobustness, BadInputGivesTheErrorOrAValidDataset) {
  core::set_setting("MAXTRAININGROWS", "abc");  // not a number: no generated values
  const auto base = parsejsonfortraining(request(window_with(6, {"y", "a", "b"})));
  ASSERT_TRUE(base) << base.error();
  // Six rows in and six rows out show that nothing was generated to extend the streams.
  EXPECT_NE(base->dataset.find("\"rows\":6"), std::string::npos);
  EXPECT_EQ(base->dataset.find("\"rows\":7"), std::string::npos);
  core::set_setting("MAXTRAININGROWS", "");

  // The brackets go past the parser's depth limit and are never closed, so this input cannot
  // parse.
  std::string deep(json::kMaxDepth + 10, '[');
  // Covers blank text, bare scalars, excess nesting, bytes that are not valid UTF-8, a number
  // beyond the double range and an escaped control character in a name.
  const std::vector<std::string> inputs = {
      "",
      "   ",
      "null",
      "\"text\"",
      "{\"TopicReads\":" + deep + "}",
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[{\"Topic\":\"y\xff\xfe\","
      "\"hyperprediction\":\"\xc3\x28\"}]}}]]}",
      "{\"TopicReads\":[[1e400]]}",
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[{\"Topic\":\"a\\u0001\","
      "\"hyperprediction\":1}]}}]]}",
  };
  for (const auto& in : inputs) {
    for (int array = 0; array < 2; ++array) {
      const auto out =
          array ? parsejsonfortrainingarray(request(in)) : parsejsonfortraining(request(in));
      // Either outcome is accepted, since the inputs differ in how far they get; what matters is
      // that a success is valid JSON and a failure carries the ERROR: prefix.
      if (out) {
        EXPECT_TRUE(json::is_valid(out->dataset)) << in.substr(0, 80);
      } else {
        EXPECT_EQ(out.error().rfind("ERROR:", 0), 0u) << out.error();
      }
    }
    const auto peer = parsejsonforanomaly(in, "a", "c", "p", "h", "k");
    // Only a successful result is checked for this builder and the re-aligning one; their error
    // texts are not examined here.
    if (peer) {
      EXPECT_TRUE(json::is_valid(*peer)) << in.substr(0, 80);
    }
    const auto block = parsejsonfortrainingrealign(in, "y", "a", "c", "p", "h", 5, 0);
    if (block) {
      EXPECT_TRUE(json::is_valid(*block)) << in.substr(0, 80);
    }
  }

  // Names with control characters are escaped, not copied raw.
  auto r = request(window_with(6, {"y", "a\n", "b\t"}));
  r.independentvariables = "a\n,b\t";
  const auto ctl = parsejsonfortraining(r);
  ASSERT_TRUE(ctl) << ctl.error();
  EXPECT_TRUE(json::is_valid(ctl->dataset));
  // The trailing newline is part of the name: it must survive the splitting of the comma list and
  // come out as the two characters \n.
  EXPECT_NE(ctl->dataset.find("\"Independentvariable\":\"a\\n\""), std::string::npos);
}

// The same hostile name and number spellings through every builder: texts
// that parse to infinity or not-a-number are left out (written as cleaned
// strings by the peer-group builder), hexadecimal and "+"-signed texts are
// written in decimal, the name and the identity texts come back exactly
// (escaped only where JSON needs it: "<" stays "<"), and every dataset is
// valid JSON.
TEST(TrainingRobustness, NumberSpellingsAndHostileNamesInEveryBuilder) {
  core::set_setting("MAXTRAININGROWS", "");
  const std::string name = "q\"<&>\\x";
  // These are JSON strings, quotes included, so the builders have to convert text to numbers
  // instead of reading number tokens.
  const std::vector<std::string> spelled = {"\"inf\"", "\"nan\"", "\"0x1p3\"", "\"+5\""};
  // Plain records: y 1..5; the name four spellings then 1, 2, 3.
  std::string plain;
  for (int i = 1; i <= 5; ++i)
    plain += "{\"Topic\":\"y\",\"hyperprediction\":" + std::to_string(i) + "},";
  // Two of the four spellings are dropped by the plain builder, leaving 8, 5, 1, 2, 3: exactly the
  // five rows it requires. Removing a value here would turn the dataset into a minimum-rows error.
  std::vector<std::string> values = spelled;
  for (const char* v : {"1", "2", "3"}) values.push_back(v);
  for (const auto& v : values)
    plain += "{\"Topic\":" + json::quote(name) + ",\"hyperprediction\":" + v + "},";
  // Each record was appended with a trailing comma; the last one has to go before the array is
  // closed.
  plain.pop_back();
  plain = "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + plain + "]}}]]}";
  // Array-form records: twelve, each with a row of y and one of the name
  // (the four spellings, then 1..8).
  std::string rows;
  // Twelve records less the two unusable spellings leave ten rows, the minimum of the array form.
  // From i = 4 on the value is i - 3, so the last record, i = 11, holds 8.
  for (int i = 0; i < 12; ++i) {
    const std::string v = i < 4 ? spelled[i] : std::to_string(i - 3);
    rows += std::string(i ? "," : "") +
            "{\"Row\":[{\"Topic\":\"y\",\"hyperprediction\":" + std::to_string(i * 3 % 7) +
            "},{\"Topic\":" + json::quote(name) + ",\"hyperprediction\":" + v + "}]}";
  }
  const std::string array =
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + rows + "]}}]]}";
  const std::string who = "c\"<>&";

  // On failure the error text takes the dataset's place; it is not valid JSON, so the assertion in
  // the loop below stops and prints it.
  auto builder = [&](const std::string& window, bool array_form) {
    TrainingRequest r = request(window);
    r.independentvariables = name;
    r.consumer = who;
    const auto out = array_form ? parsejsonfortrainingarray(r) : parsejsonfortraining(r);
    return out ? out->dataset : out.error();
  };
  // run is called later, in the loop, and its lambdas hold references to the test's locals, so a
  // Case must not outlive the test body.
  struct Case {
    const char* builder;
    std::function<std::string()> run;
    std::string values;  // the name's "Values" as written
  };
  // The expected texts differ by builder: the plain one writes six decimals, the others the short
  // form, and the peer-group one keeps inf and nan as strings.
  const std::vector<Case> cases = {
      {"plain", [&] { return builder(plain, false); },
       "[8.000000,5.000000,1.000000,2.000000,3.000000]"},
      {"realign",
       [&] {
         return parsejsonfortrainingrealign(plain, "y", name, who, "p", "h", 10, 0).value_or("");
       },
       "[8,5,1,2,3]"},
      {"realign array",
       [&] {
         return parsejsonfortrainingrealignarray(array, "y", name, who, "p", "h", 10, 0)
             .value_or("");
       },
       "[8,5,1,2,3,4,5,6,7,8]"},
      {"array", [&] { return builder(array, true); }, "[8,5,1,2,3,4,5,6,7,8]"},
      {"peer group",
       [&] { return parsejsonforanomaly(plain, name, who, "p", "h", "k").value_or(""); },
       "[\"inf\",\"nan\",8,5,1,2,3]"},
  };
  for (const auto& c : cases) {
    const std::string out = c.run();
    ASSERT_TRUE(json::is_valid(out)) << c.builder << ": " << out;
    const auto doc = json::parse(out).value();
    // The builders wrap their block in different ways: under OriginalData, as a bare array, or
    // under RowsAlignedData. The first two shapes are tested for, and the last is the fallback.
    const auto& block = doc.contains("OriginalData") ? doc.at("OriginalData").at(0)
                        : doc.is_array()             ? doc.at(0)
                                                     : doc.at("RowsAlignedData").at(0);
    EXPECT_EQ(block.at("Consumerid"), who) << c.builder;
    const auto& entries = block.at("TrainingData");
    // The name is expected in the last entry, after any dependent entry; a builder that appended
    // something behind it would fail here.
    const auto& entry = entries.at(entries.size() - 1);
    EXPECT_EQ(entry.at("Independentvariable"), name) << c.builder;
    EXPECT_NE(out.find("\"Consumerid\":\"c\\\"<>&\""), std::string::npos) << c.builder << out;
    EXPECT_NE(out.find("\"Independentvariable\":\"q\\\"<&>\\\\x\""), std::string::npos)
        << c.builder << out;
    EXPECT_NE(out.find("\"Values\":" + c.values), std::string::npos) << c.builder << ": " << out;
  }
}

// A window of about 100 MB: the builders read it whole and answer with a
// dataset or an error, never a crash. (Its time and peak memory are in the
// benchmark.)
TEST(TrainingRobustness, HundredMegabyteWindow) {
  core::set_setting("MAXTRAININGROWS", "");
  // Padding brings each record to roughly 945 bytes, so 100 MiB is reached with about 110,000
  // records instead of millions.
  const std::string note(900, 'x');
  std::string records;
  // Reserved a little above the loop's limit, so the text never reallocates and copies itself
  // while growing; the loop overshoots by less than one record.
  records.reserve(105u << 20);
  const std::vector<std::string> names = {"y", "a", "b"};
  for (int i = 0; records.size() < (100u << 20); ++i) {
    if (!records.empty()) records += ',';
    records += "{\"Topic\":\"" + names[i % 3] + "\",\"Note\":\"" + note +
               "\",\"hyperprediction\":" + std::to_string(i % 97) + "}";
  }
  const std::string window =
      "{\"TopicReads\":[[{\"StreamTopicDetails\":{\"TopicReads\":[" + records + "]}}]]}";
  // The window already has its own copy of the records, so this memory is given up before the
  // builders add theirs.
  records.clear();
  records.shrink_to_fit();
  const auto plain = parsejsonfortraining(request(window));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(json::is_valid(plain->dataset));
  EXPECT_EQ(plain->dataset.rfind("{\"RowsAlignedData\":[ {", 0), 0u);
  // Plain records hold no "Row": the array builder finds no values.
  const auto array = parsejsonfortrainingarray(request(window));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(),
            "ERROR:Dependent variable not found, or independent variables are missing");
}

TEST(TrainingRobustness, ErrorLinesAreShippedWarnLinesAreNot) {
  std::mutex m;
  std::vector<std::string> shipped;
  // The shipper may run on a logging task, hence the mutex; it also refers to locals of this test,
  // so it must be removed before the test returns.
  core::install_log_shipper([&](const std::string& topic, const std::string& record) {
    std::lock_guard lock(m);
    shipped.push_back(topic + " " + record);
  });
  core::set_setting("LOGSTREAMTOPIC", "training-logs");
  // Four rows per stream is one below the minimum of five, which produces the single ERROR line.
  auto r = request(window_with(4, {"y", "a", "b"}));
  const auto out = parsejsonfortraining(r);
  ASSERT_FALSE(out);
  // A string value prints a WARN line, which stays local.
  r.myjson = window_with(6, {"y", "a", "b"});
  // The extra record goes just before the closing brackets. Stream a still has six numeric rows,
  // so the build succeeds despite the word.
  r.myjson.insert(r.myjson.find("]}}]]}"), ",{\"Topic\":\"a\",\"hyperprediction\":\"word\"}");
  ASSERT_TRUE(parsejsonfortraining(r));
  // Waiting comes before the topic and shipper are reset; otherwise a line still in flight could
  // miss the shipper and the count below would vary.
  core::wait_log_tasks_for_testing();
  core::set_setting("LOGSTREAMTOPIC", "");
  core::install_log_shipper(nullptr);
  std::lock_guard lock(m);
  // Exactly one record shows both halves: the ERROR line was shipped and the WARN line was not.
  ASSERT_EQ(shipped.size(), 1u);
  EXPECT_EQ(shipped[0].rfind("training-logs ", 0), 0u);
  EXPECT_NE(shipped[0].find("Minimum rows must be greater or equal to 5.  Current rows=4"),
            std::string::npos)
      << shipped[0];
}

TEST(TrainingRobustness, ConcurrentBuildersShareTheGenerator) {
  // Forty is above the ten rows in the window, so each build has to generate values and the
  // threads contend for the generator.
  core::set_setting("MAXTRAININGROWS", "40");
  const std::string w = window_with(10, {"y", "a", "b"});
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes while the thread runs; the rest is
    // shared by reference until the join.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const auto out = parsejsonfortraining(request(w));
        if (out && json::is_valid(out->dataset)) ++ok[t];
      }
    });
  }
  // All threads must finish before the setting changes, or late builds would run under a different
  // row limit.
  for (auto& th : threads) th.join();
  core::set_setting("MAXTRAININGROWS", "");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 20);
}

// Builders topping streams up and logistic balancings draw from the one
// generator at the same time (run under the ThreadSanitizer build too).
TEST(TrainingRobustness, BalancingAndTopUpsAtOnce) {
  core::set_setting("MAXTRAININGROWS", "40");
  const std::string w = window_with(10, {"y", "a", "b"});
  // The dependent entry is an empty placeholder with zero rows; the six values of topicid3_a are
  // the only data given to the balancing.
  std::string labelled =
      "{\"RowsAlignedData\":[ {\"TrainingData\":[{\"Dependentvariable\":\"__placeholder\","
      "\"rows\":0,\"Values\":[]},{\"Independentvariable\":\"topicid3_a\",\"rows\":6,"
      "\"Values\":[1,2,3,4,5,6]}]}]}";
  std::vector<int> ok(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even threads build datasets and odd ones balance, so two of each kind run side by side.
        if (t % 2 == 0) {
          const auto out = parsejsonfortraining(request(w));
          if (out && json::is_valid(out->dataset)) ++ok[t];
        } else {
          // A call counts only if it reports status 1 and its text is valid JSON, so a corrupted
          // result lowers the thread's total below ten.
          const auto [text, status] = formatforlogistic(labelled, "a=2,4", 3, "0", {"a"});
          if (status == 1 && json::is_valid(text)) ++ok[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  core::set_setting("MAXTRAININGROWS", "");
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 10);
}

}  // namespace
}  // namespace tarvo::training
