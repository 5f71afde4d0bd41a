/*
 * Hands small windows and criteria texts to parsesubtopics and checks the "~"-joined lines it
 * returns, or the logged error when it refuses. The same search feeds a process-wide miss count
 * and warning text, which the watchdog tests drive directly through dataflow_miss and
 * dataflow_hit. Because that state outlives a single test, those tests start with a hit to clear
 * it. The last tests check two text helpers on parsed JSON values.
 */
#include "rawrecords/subtopics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "json/json.hpp"
#include "rawrecords/watchdog.hpp"
#include "rawrecords/window.hpp"
#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using json::Path;
using Texts = std::vector<std::string>;

using testing_window::window;

// Six parts is the smallest number accepted, so "other" and "more" are there to fill the count.
// The subtopics, values and identifiers lists are matched by position and must be equally long:
// code.unit goes with the second value and the second id.
const Texts kCriteria{"uid=subject.reference,filter:resourceType=Observation",
                      "subtopics=code.text,code.unit",
                      "values=value,value",
                      "identifiers=id,id",
                      "other=1",
                      "more=2"};

// Selects the records whose resourceType is Observation; tests that need another selection change
// jkey and jvalue afterwards.
SubtopicsCall call_of(const std::string& win, Texts criteria) {
  SubtopicsCall c;
  c.myjson = win;
  c.filterarr = std::move(criteria);
  c.jkey = Path::of("resourceType");
  c.jvalue = "Observation";
  return c;
}

TEST(Parsesubtopics, LinesWithDefaultsDistinctOverTheWindow) {
  // Three records of two entities share one code text; a record of another
  // kind is not selected.
  const std::string win = window({
      R"({"resourceType":"Observation","subject":{"reference":"p1"},"code":{"text":"pulse","unit":"bpm"},"value":70},)"
      R"({"resourceType":"Observation","subject":{"reference":"p2"},"code":{"text":"pulse"},"value":71})",
      R"({"resourceType":"Observation","subject":{"reference":"p1"},"code":{"text":"pulse"},"value":72},)"
      R"({"resourceType":"Patient","code":{"text":"other"}})",
  });
  auto got = parsesubtopics(call_of(win, kCriteria));
  ASSERT_TRUE(got);
  // The parts of a line are the list index, sub-topic path, value path, identifier, datetime, the
  // text found at the sub-topic path, msgid and latlong, with "-na-" for a part not given. "pulse"
  // occurs in three selected records but gives one line, and "other" is absent because its record
  // is a Patient.
  EXPECT_EQ(*got, (Texts{"0~code.text~value~id~-na-~pulse~-na-~-na-",
                         "1~code.unit~value~id~-na-~bpm~-na-~-na-"}));

  // Given datetime, msgid and latlong pass on unchanged; a later part wins;
  // the value stops at a second "=".
  Texts more = kCriteria;
  more.push_back("datetime= effectiveDateTime ");
  // Msgid and LATLONG are accepted in any of these spellings, unlike "SubTopics", which the
  // refusal test shows is not taken for a key.
  more.push_back("Msgid=id=ignored");
  more.push_back("LATLONG=pos");
  more.push_back("datetime=when");
  got = parsesubtopics(call_of(win, more));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->front(), "0~code.text~value~id~when~pulse~id~pos");

  // A sub-topic path equal to its value path names itself, one line per index.
  got = parsesubtopics(call_of(win, {kCriteria[0], "subtopics=value,value", "values=value,value",
                                     "identifiers=a,b", "x=1", "y=2"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Texts{"0~value~value~a~-na-~value~-na-~-na-",
                         "1~value~value~b~-na-~value~-na-~-na-"}));
}

TEST(Parsesubtopics, AlternativesJoinsAndEveryRecord) {
  const std::string win = window(
      {R"({"k":"A","t":"ta"},{"k":"B","t":"tb"},{"k":"C","t":"tc"})", R"({"k":"B","t":"tb2"})"});
  const Texts crit{"u", "subtopics=t", "values=v", "identifiers=i", "a=1", "b=2"};
  auto c = call_of(win, crit);
  c.jkey = Path::of("k");
  // "|" separates alternatives: A and B are selected and C is not, which leaves ta, tb and tb2.
  c.jvalue = "A|B";
  auto got = parsesubtopics(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Texts{"0~t~v~i~-na-~ta~-na-~-na-", "0~t~v~i~-na-~tb~-na-~-na-",
                         "0~t~v~i~-na-~tb2~-na-~-na-"}));

  c.jvalue = "AllRecords";
  EXPECT_EQ(parsesubtopics(c)->size(), 4u);
  // Without a key path and value no record is filtered out, the same outcome as "AllRecords".
  c.jkey.reset();
  c.jvalue = "";
  EXPECT_EQ(parsesubtopics(c)->size(), 4u);

  // Keeps the lines whose found text is in this list. The match is on the whole text, so tb2 is
  // dropped, and the lines stay in window order, tb before tc, not in the order of the list.
  c.streamstojointopics = {"tc", "tb"};
  EXPECT_EQ(*parsesubtopics(c), (Texts{"0~t~v~i~-na-~tb~-na-~-na-", "0~t~v~i~-na-~tc~-na-~-na-"}));
  // An empty first entry switches the list off, so all four texts are back.
  c.streamstojointopics = {"", "tb"};  // not in force
  EXPECT_EQ(parsesubtopics(c)->size(), 4u);

  c.jkey = Path::of("k");
  c.jvalue = "Z";
  got = parsesubtopics(c);
  ASSERT_TRUE(got);  // sound criteria, nothing found
  EXPECT_TRUE(got->empty());
}

TEST(Parsesubtopics, RefusedCriteriaAndWindows) {
  // Ends at "datetime]", whereas the error for too few parts goes on with "msgid,latlong]", so a
  // case cannot pass on the other message.
  const char* const kUnequal =
      "parsesubtopics Invalid custom json parse length. Should contain: uid, subtopics, values, "
      "identifiers, datetime]";
  const std::string win = window({R"({"resourceType":"Observation","code":{"text":"x"}})"});
  struct Case {
    const char* name;
    Texts criteria;
    std::string win;
    const char* error;
  } cases[] = {
      {"five parts", Texts(kCriteria.begin(), kCriteria.end() - 1), win,
       "parsesubtopics Invalid custom json parse length. Should contain: uid, subtopics, values, "
       "identifiers, datetime, msgid,latlong]"},
      {"a known key without =",
       {kCriteria[0], "subtopics", "values=v", "identifiers=i", "a", "b"},
       win,
       "parsesubtopics Filter array is empty - does not contain = signs!]"},
      {"empty datetime",
       [] {
         // Seven parts, so the count is fine; it is the empty value that gets the criteria
         // refused, although datetime may be left out altogether.
         Texts t = kCriteria;
         t.push_back("datetime=");
         return t;
       }(),
       win,
       "parsesubtopics Invalid custom json parse length. Should contain: uid, subtopics, values, "
       "identifiers, datetime]"},
      {"two subtopics, three values",
       {kCriteria[0], "subtopics=a,b", "values=c,d,e", "identifiers=e,f", "x", "y"},
       win,
       kUnequal},
      {"SubTopics is not a key",
       {kCriteria[0], "SubTopics=a,b", "values=c,d", "identifiers=e,f", "x", "y"},
       win,
       kUnequal},
      {"a window that is not an object", kCriteria, "[1,2]", "parsesubtopics Cannot parse JSON=]"},
      {"a window that is not JSON", kCriteria,
       "{\"Preprocessdata\":", "parsesubtopics Cannot parse JSON=]"},
      {"a sub-topic path outside the syntax",
       {kCriteria[0], "subtopics=a.#(", "values=v", "identifiers=i", "x", "y"},
       win,
       "parsesubtopics Invalid format for sub-topic path: a.#("},
  };
  for (const auto& c : cases) {
    // Starts out holding a value, so the empty result checked below must come from the call.
    std::optional<Texts> got = Texts{"unset"};
    const auto log = test::captured([&] { got = parsesubtopics(call_of(c.win, c.criteria)); });
    EXPECT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(log.find(std::string("ERROR [") + c.error), std::string::npos) << c.name << "\n"
                                                                             << log;
  }
  // The order of lines is kept for other keys: unknown keys without "=" pass.
  EXPECT_TRUE(parsesubtopics(
      call_of(win, {kCriteria[0], "subtopics=a,b", "values=c,d", "identifiers=e,f", "x", "y"})));
}

TEST(Watchdog, WarnsAfterTheThresholdAndAHitClears) {
  dataflow_hit();
  // Exactly the threshold of misses: the count reaches it and no warning is set yet. The next miss
  // is the one that warns.
  for (std::int64_t i = 0; i < kDataflowThreshold; ++i) dataflow_miss("out", "in");
  EXPECT_EQ(ISDATAFLOWING(), kDataflowThreshold);
  EXPECT_EQ(core::GLOBALERROR(), "");
  const auto log = test::captured([] { dataflow_miss("out", "in"); });
  // The warning starts the count again from 0, so another would take a full round of misses.
  EXPECT_EQ(ISDATAFLOWING(), 0);
  const auto record = core::GLOBALERROR();
  EXPECT_NE(record.find("Looks like data is not flowing in real-time into Kafka Topic=in and "
                        "preprocesstopic= out. If this warning persists"),
            std::string::npos)
      << record;
  EXPECT_TRUE(json::is_valid(record)) << record;
  EXPECT_NE(record.find("\"MESSAGE\":"), std::string::npos);
  EXPECT_EQ(record.find("Unixtime"), std::string::npos);
  EXPECT_NE(log.find("WARN [parsesubtopics No Record(s) found by TARVO."), std::string::npos)
      << log;
  // A further miss counts from 0 to 1 but leaves the warning text standing; it takes a hit to
  // clear that.
  dataflow_miss("out", "in");
  EXPECT_EQ(ISDATAFLOWING(), 1);
  EXPECT_NE(core::GLOBALERROR(), "");

  // A found record is a hit.
  const std::string win = window({R"({"resourceType":"Observation","code":{"text":"x"}})"});
  ASSERT_TRUE(parsesubtopics(
      call_of(win, {kCriteria[0], "subtopics=code.text", "values=v", "identifiers=i", "a", "b"})));
  // parsesubtopics found "x", which put the count back to 0 and emptied the warning without a
  // direct dataflow_hit.
  EXPECT_EQ(ISDATAFLOWING(), 0);
  EXPECT_EQ(core::GLOBALERROR(), "");
}

TEST(Watchdog, StepsFromManyThreadsLoseNoMissAndTheTimerSeesCountAndTextTogether) {
  dataflow_hit();
  // 4 x 50,000 misses: two warnings (each resets the count) and 19,998 left,
  // whatever the interleaving.
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  // What the data-flow timer would read: under the one lock a set warning
  // always comes with a count below the threshold.
  std::thread reader([&] {
    while (!done) {
      core::with_GLOBALERROR([&](std::string& text) {
        // A text that is neither empty nor holds the warning's words would mean the reader saw it
        // half written.
        if (!text.empty() && text.find("not flowing") == std::string::npos) torn = true;
      });
    }
  });
  // The threads are started and joined inside the capture, so every line they log is in the text
  // that is counted.
  const auto log = test::captured([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 50000; ++i) dataflow_miss("out", "in");
      });
    for (auto& th : threads) th.join();
  });
  // Set after all misses are done, so the reader keeps looking for the whole run.
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  // With 19,998 left, the threshold is 90,000: each warning uses up 90,001 misses, two use
  // 180,002, and a third would need 270,003. A lost step would change this number.
  EXPECT_EQ(ISDATAFLOWING(), 200000 - 2 * (kDataflowThreshold + 1));
  std::size_t warnings = 0;
  for (std::size_t at = log.find("No Record(s) found"); at != std::string::npos;
       at = log.find("No Record(s) found", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_NE(core::GLOBALERROR(), "");
  // Leaves the shared count and text cleared for whatever test runs next in this process.
  dataflow_hit();
  EXPECT_EQ(ISDATAFLOWING(), 0);
  EXPECT_EQ(core::GLOBALERROR(), "");
}

TEST(Getjoinedidentifiers, ValuesPathByPathWithoutRepeats) {
  const auto recs =
      json::parse(R"([{"p":"x","q":"y"},{"p":"y","q":"z"},{"p":"x"},{"p":""}])").value();
  // p gives x, y, x and an empty text, then q gives y and z. Repeats and the empty text are
  // dropped, and the rest is joined with "-".
  EXPECT_EQ(getjoinedidentifiers(recs, {Path::of("p"), Path::of("q")}), "x-y-z");
  EXPECT_EQ(getjoinedidentifiers(recs, {Path::of("r")}), "");
  EXPECT_EQ(getjoinedidentifiers(recs, {}), "");
  // An object in place of an array of records gives an empty text, as do an unknown path and an
  // empty path list.
  EXPECT_EQ(getjoinedidentifiers(json::parse("{}").value(), {Path::of("p")}), "");
}

TEST(ParseJsonarray, TextsWithoutBrackets) {
  const std::vector<json::Value> values{json::parse("[1,2]").value(), json::Value("a[b]<c"),
                                        json::parse(R"({"k":["<v>"]})").value(), json::Value(3.5)};
  // New texts go after those already in the list. Square brackets are removed wherever they stand,
  // inside a string ("a[b]<c" becomes "ab<c") or deep in an object, so a result need not keep its
  // JSON structure. "<" stays as it is.
  EXPECT_EQ(ParseJsonarray({"kept"}, values),
            (Texts{"kept", "1,2", "ab<c", R"({"k":"<v>"})", "3.5"}));
}

}  // namespace
}  // namespace tarvo::rawrecords
