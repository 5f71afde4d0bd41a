// The negation text of /chatgptstream's domain, the service-error check, and
// how the key is held: never in the environment, a log line or standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "anomaly/textsearch/negation.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "fixed_table_tagger.hpp"
#include "support/llm_standin.hpp"
#include "support/log_capture.hpp"

namespace {

namespace ts = tarvo::anomaly::textsearch;
using tarvo::anomaly::TaggedToken;

constexpr const char* kPostfix = ", is this low, medium or high priority?";

// The expected strings keep odd spacing: each token is written with a trailing space and the
// negation as " not " with its own blanks, so pump fails becomes "pump " + " not " + "fails ".
// What gets negated depends on position as well as tag: the adjective in valve hot is, in hot
// valve it is not. A leading is or does is dropped, a single token adds nothing, and empty text
// returns empty without prefix or postfix.
TEST(NegationText, TagRulesTable) {
  tarvo::test::FixedTableTagger tagger;
  // Rows are keyed by what the tagger is asked: lower-case text without the leading is or does, so
  // "does pump stopped, valve leaks." needs the row that starts at pump.
  tagger.add("hello", {{"hello", "UH", "O"}});
  tagger.add("fire", {{"fire", "NN", "O"}});
  tagger.add("quickly run", {{"quickly", "RB", "O"}, {"run", "VB", "O"}});
  tagger.add("pump fails", {{"pump", "NN", "O"}, {"fails", "VBP", "O"}});
  tagger.add("valve hot", {{"valve", "NN", "O"}, {"hot", "JJ", "O"}});
  tagger.add("open valve", {{"open", "VB", "O"}, {"valve", "NN", "O"}});
  tagger.add("hot valve", {{"hot", "JJ", "O"}, {"valve", "NN", "O"}});
  tagger.add("in valve", {{"in", "IN", "O"}, {"valve", "NN", "O"}});
  tagger.add("the valve in a pipe", {{"the", "DT", "O"},
                                     {"valve", "NN", "O"},
                                     {"in", "IN", "O"},
                                     {"a", "DT", "O"},
                                     {"pipe", "NN", "O"}});
  tagger.add("stopped fast", {{"stopped", "VBN", "O"}, {"fast", "RB", "O"}});
  tagger.add("pump stopped, valve leaks.", {{"pump", "NN", "O"},
                                            {"stopped", "VBN", "O"},
                                            {",", ",", "O"},
                                            {"valve", "NN", "O"},
                                            {"leaks", "VBZ", "O"},
                                            {".", ".", "O"}});
  const struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"Hello", std::string("If ") + kPostfix},
      {"is fire", std::string("If ") + kPostfix},
      {"QUICKLY run", std::string("If  not quickly run ") + kPostfix},
      {"pump fails", std::string("If pump  not fails ") + kPostfix},
      {"valve hot", std::string("If valve  not hot ") + kPostfix},
      {"open valve", std::string("If open valve ") + kPostfix},
      {"hot valve", std::string("If hot valve ") + kPostfix},
      {"in valve", std::string("If  not in valve ") + kPostfix},
      {"the valve in a pipe", std::string("If the valve  not in a pipe ") + kPostfix},
      {"stopped fast", std::string("If stopped fast ") + kPostfix},
      {"does pump stopped, valve leaks.",
       std::string("If pump  not stopped , valve leaks ") + kPostfix},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ts::nlpextract(tagger, c.text, "If ", kPostfix), c.want) << c.text;
}

TEST(NegationText, PrintedLinesAndDebugLine) {
  tarvo::test::FixedTableTagger tagger;
  tagger.add("pump fails", {{"pump", "NN", "O"}, {"fails", "VBP", "O"}});
  tarvo::test::LogCapture log;
  const std::string out = ts::nlpextract(tagger, "Is pump fails", "If ", "?");
  EXPECT_EQ(out, "If pump  not fails ?");
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 5u) << log.text();
  EXPECT_EQ(lines[1], "is");
  EXPECT_EQ(lines[2], "here=[pump fails]");
  EXPECT_EQ(lines[3], "pump NN");
  EXPECT_EQ(lines[4], "fails VBP");
  EXPECT_TRUE(log.contains("] DEBUG [nlpextract] Negation String=If pump  not fails ?]"))
      << log.text();
}

TEST(NegationText, TaggerErrorIsLoggedAndNothingIsAppended) {
  tarvo::test::FixedTableTagger tagger;
  tagger.fail_with({tarvo::anomaly::TaggerErrc::data_not_found, "tagger data not found in /x"});
  tarvo::test::LogCapture log;
  // A tagger failure shows only as a log line: the result is prefix plus postfix, the same form a
  // one-token text gives.
  EXPECT_EQ(ts::nlpextract(tagger, "pump fails", "If ", "?"), "If ?");
  EXPECT_TRUE(log.contains("] ERROR [nlpextract] Error=tagger data not found in /x]"));
}

TEST(NegationText, RealTaggerSentence) {
  const auto loaded =
      tarvo::anomaly::load_tagger({std::string(tarvo::anomaly::kDefaultTaggerDataDir),
                                   std::filesystem::path(TARVO_SOURCE_DIR) / "data" / "ner"});
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& tagger = **loaded;
  // quickly takes the negation and stopped right after it does not, yet near later gets its own.
  // The final dot is dropped.
  EXPECT_EQ(ts::nlpextract(tagger, "The pump quickly stopped near the old valve.", "If ", kPostfix),
            std::string("If the pump  not quickly stopped  not near the old valve ") + kPostfix);
}

TEST(ServiceErrorCheck, StatusTable) {
  const struct {
    // The flag comes before the status: with false, even 401 returns 1 and logs nothing. With
    // true, 401, 429 and 500 return 0 and log one line, while 404 returns 1.
    ts::LlmError err;
    int result;
    const char* line;  // "" when none
  } cases[] = {
      {{true, 401, "bad key"}, 0, "] ERROR [openaierrorcheck] Invalid Auth or Key"},
      {{true, 429, "slow down"}, 0, "] ERROR [openaierrorcheck] Rate Limited .. "},
      {{true, 500, "boom"}, 0, "] ERROR [openaierrorcheck] OPENAI Server Error"},
      {{true, 404, "no model"}, 1, ""},
      {{false, 401, "connect refused"}, 1, ""},
  };
  for (const auto& c : cases) {
    tarvo::test::LogCapture log;
    EXPECT_EQ(ts::openaierrorcheck(c.err), c.result) << c.err.status;
    const auto lines = log.lines();
    if (*c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(c.line)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << log.text();
    }
  }
}

// Keys of concurrent requests stay out of the environment, the printed lines,
// standard output and the log stream, and nothing reaches the service.
TEST(ServiceKey, ConcurrentRequestsLeaveNoTrace) {
  tarvo::test::LlmStandIn service;
  tarvo::core::reset_settings_for_testing();
  tarvo::core::set_setting("LLM_BASE_URL", service.base_url());
  tarvo::core::set_setting("LOGSTREAMTOPIC", "log-topic");
  std::mutex shipped_mu;
  std::string shipped;
  // The shipper holds references to shipped and its mutex, both locals, so it must be removed
  // before the test ends. The lock is there because records may arrive from several threads.
  tarvo::core::install_log_shipper([&](const std::string&, const std::string& record) {
    std::lock_guard<std::mutex> hold(shipped_mu);
    shipped += record;
  });
  ::unsetenv("OPENAI_API_KEY");
  tarvo::test::FixedTableTagger tagger;
  tagger.add("pump fails", {{"pump", "NN", "O"}, {"fails", "VBP", "O"}});
  tarvo::test::LogCapture log;
  const std::string out = tarvo::test::standard_output_of([&] {
    // jthread joins in its destructor, so leaving this scope waits for all 8 x 20 = 160 requests
    // before the output is taken. The threads share one tagger, which is filled beforehand.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // The keys differ per thread but share sk-secret, so one search finds a trace of any of
        // them.
        for (int k = 0; k < 20; ++k)
          EXPECT_TRUE(ts::negation_request("sk-secret-" + std::to_string(i), "pump fails\n", "m",
                                           50, &tagger));
      });
  });
  // An empty key: one ERROR line and the reply text.
  const auto refused = ts::negation_request("", "pump fails", "m", 50, &tagger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Error=missing API key");
  // Pending log tasks must finish first, since shipped is read below without the lock and a late
  // record would escape the check.
  tarvo::core::wait_log_tasks_for_testing();
  EXPECT_EQ(std::getenv("OPENAI_API_KEY"), nullptr);
  EXPECT_EQ(log.text().find("sk-secret"), std::string::npos);
  EXPECT_EQ(out.find("sk-secret"), std::string::npos);
  EXPECT_EQ(shipped.find("sk-secret"), std::string::npos);
  // Shows that the log did capture the requests; without it the searches for the key would also
  // pass on an empty log.
  EXPECT_NE(log.text().find("Negation String=If pump  not fails "), std::string::npos);
  std::size_t errors = 0;
  for (const auto& l : log.lines())
    errors += l.find("ERROR [chatgptstream Error=missing API key]") != std::string::npos;
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(service.requests(), 0);
  tarvo::core::install_log_shipper({});
  tarvo::core::reset_settings_for_testing();
}

TEST(ServiceKey, ClientTakesTheBaseUrlSettingOrItsDefault) {
  tarvo::core::reset_settings_for_testing();
  auto c = ts::client_for_key("k");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url(), "https://api.openai.com/v1");
  EXPECT_EQ(c->connect_timeout(), std::chrono::seconds(10));
  // Set after one client exists: the next client_for_key call must read the setting anew instead
  // of keeping the earlier address.
  tarvo::core::set_setting("LLM_BASE_URL", "http://127.0.0.1:9/v1");
  c = ts::client_for_key("k");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->base_url(), "http://127.0.0.1:9/v1");
  tarvo::core::reset_settings_for_testing();
}

}  // namespace
