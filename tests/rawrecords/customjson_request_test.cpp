// A /preprocesscustomjson request after its checks, with a recorded reader
// and driver.
#include "rawrecords/customjson_request.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tarvo::rawrecords {
namespace {

using Texts = std::vector<std::string>;

// Stands in for the reader and the driver and notes the order of the calls. The functions from
// services() hold a pointer to this object, so it must stay in place and outlive them.
struct Recorded {
  std::vector<std::string> events;  // "read", "drive", "busy" in order
  // The 4 comes back as the driver's numpartitions when topicid is not -999.
  WindowReadResult window{R"({"StreamTopicDetails":{"TopicReads":[]}})", 4};
  std::optional<CustomJsonError> stop;
  CustomJsonRequestServices services(std::string kubernetes = "") {
    CustomJsonRequestServices s;
    s.read = [this](const preprocess::WindowRead&) {
      events.push_back("read");
      return window;
    };
    s.drive =
        [this](const CustomJsonRequest&) -> std::expected<CustomJsonOutcome, CustomJsonError> {
      events.push_back("drive");
      // With stop set, the call is still noted in events before the error is returned.
      if (stop) return std::unexpected(*stop);
      return CustomJsonOutcome{};
    };
    s.mark_busy = [this] { events.push_back("busy"); };
    s.TARVODEBUG = "1";
    s.KUBERNETES = std::move(kubernetes);
    s.bootstrap = "boot:9092";
    return s;
  }
};

TEST(CustomJsonRequest, ReadOptionsListsAndDriverArguments) {
  struct Case {
    std::int64_t topicid;
    std::string conditions;
    int option;
    Texts topics;
    Texts streams;
    int numpartitions;
  };
  // With topicid -999 the outer blanks of topicname are cut and the rest is split at the comma: "
  // a, b " gives "a" and " b", and "custom:" in the conditions turns option 4 into 5. With 7 or -1
  // the name goes whole to the reader, the streams are passed along, and the conditions leave
  // option 7 as it is.
  const std::vector<Case> cases = {
      {-999, "", 4, {"a", " b"}, {}, -1},
      {-999, "x custom:temp~condition:sum", 5, {"a", " b"}, {}, -1},
      {7, "", 7, {" a, b "}, {"s1", " s2"}, 4},
      {-1, "custom:", 7, {" a, b "}, {"s1", " s2"}, 4},
  };
  for (const auto& c : cases) {
    CustomJsonForm f;
    f.topicname = " a, b ";
    f.streamstojoin = " s1, s2 ";
    f.topicid = c.topicid;
    f.preprocessconditions = c.conditions;
    f.preprocesslogic = "avg, max";
    f.preprocesstopic = "out";
    // The capital J matters: the part's name must be found whatever its case.
    f.jsoncriteria = "uid=d,filter:allrecords~Joinidentifiers=p1,p2~subtopics=t";
    f.brokerhost = "h";
    Recorded rec;
    const auto run = preprocesscustomjson_run(f, rec.services());
    ASSERT_TRUE(run.read && run.driven);
    EXPECT_EQ(run.read->option, c.option) << c.topicid;
    EXPECT_EQ(run.read->topics, c.topics) << c.topicid;
    EXPECT_EQ(run.read->streams, c.streams) << c.topicid;
    // A host without a port gets port 0 and does not fall back to the bootstrap setting.
    EXPECT_EQ(run.read->cluster, "h:0");
    EXPECT_EQ(run.read->types, (Texts{"avg", " max"}));
    EXPECT_EQ(run.read->maxrows, 100);
    EXPECT_EQ(run.read->delay, 100);
    const CustomJsonRequest& d = *run.driven;
    EXPECT_EQ(d.myjson, R"({ "Preprocessdata":[{"StreamTopicDetails":{"TopicReads":[]}}]})");
    EXPECT_EQ(d.numpartitions, c.numpartitions);
    EXPECT_EQ(d.joincriteria, (Texts{"p1", "p2"}));
    // The driver gets the streams in all cases, even where the reader got none.
    EXPECT_EQ(d.streamstojoin, (Texts{"s1", " s2"}));
    EXPECT_EQ(d.rawtopic, " a, b ");
    EXPECT_EQ(d.mainsourcetopic, " a, b ");
    EXPECT_EQ(d.maintopic, "out");
    // Busy is marked between reading and driving.
    EXPECT_EQ(rec.events, (Texts{"read", "busy", "drive"}));
  }
  CustomJsonForm f;
  // A port alone is ignored: without a host the bootstrap setting is used.
  f.brokerport = 9;
  Recorded rec;
  EXPECT_EQ(preprocesscustomjson_run(f, rec.services()).read->cluster, "boot:9092");
}

TEST(CustomJsonRequest, JoinPaths) {
  EXPECT_EQ(customjson_join_paths("uid=a~joinidentifiers=p1,p2"), (Texts{"p1", "p2"}));
  // The first part of that name wins and its value ends at the next "=", so "x.y=z" gives x.y and
  // the later q is not used.
  EXPECT_EQ(customjson_join_paths("uid=a~JOINIDENTIFIERS=x.y=z~joinidentifiers=q"), Texts{"x.y"});
  EXPECT_EQ(customjson_join_paths("uid=a~joinidentifiers"), Texts{});
  EXPECT_EQ(customjson_join_paths("uid=a~subtopics=t"), Texts{});
}

TEST(CustomJsonRequest, KubernetesModes) {
  struct Case {
    std::string kubernetes;
    std::int64_t topicid;
    bool empty_window;
    Texts events;
    std::string line;
  };
  // With "" or "0" an empty window stops before the driver, with a warning. With "1" and topicid 7
  // the driver runs even on an empty window, and busy is marked after it. With "1" and -999, or
  // with another text such as "yes", the window is read and then dropped with a warning.
  const std::vector<Case> cases = {
      {"0", -999, true, {"read", "busy"}, "WARN [preprocesscustomjson Main json is empty: t]"},
      {"", -999, false, {"read", "busy", "drive"}, ""},
      {"1", 7, true, {"read", "drive", "busy"}, ""},
      {"1",
       -999,
       false,
       {"read", "busy"},
       "WARN [preprocesscustomjson KUBERNETES=1: window read but not processed]"},
      {"yes",
       7,
       false,
       {"read", "busy"},
       "WARN [preprocesscustomjson KUBERNETES=yes: window read but not processed]"},
  };
  for (const auto& c : cases) {
    CustomJsonForm f;
    f.topicname = "t";
    f.topicid = c.topicid;
    Recorded rec;
    // Only the text is emptied; the 4 beside it stays.
    if (c.empty_window) rec.window.text.clear();
    test::LogCapture log;
    const auto run = preprocesscustomjson_run(f, rec.services(c.kubernetes));
    EXPECT_EQ(rec.events, c.events) << c.kubernetes << " " << c.topicid;
    if (!c.line.empty()) {
      EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
    if (c.kubernetes == "1" && c.topicid == 7) {
      // An empty window becomes an empty array, so the driver still gets valid JSON.
      EXPECT_EQ(run.driven->myjson, R"({ "Preprocessdata":[]})");
    }
  }
}

TEST(CustomJsonRequest, DriverStopIsReported) {
  CustomJsonForm f;
  Recorded rec;
  // The driver's message must reach run.error word for word.
  rec.stop =
      CustomJsonError{"Cannot parse json or filter criteria. Check if its a valid JSON.", ""};
  const auto run = preprocesscustomjson_run(f, rec.services());
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message, "Cannot parse json or filter criteria. Check if its a valid JSON.");
}

}  // namespace
}  // namespace tarvo::rawrecords
