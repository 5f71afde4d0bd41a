// The /preprocessrtms job with stand-in reads and sends: modes, fan-outs,
// refused names and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "anomaly/rtms/rtms.hpp"
#include "common/split.hpp"
#include "json/json.hpp"
#include "rtms_fixture.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace rtms = tarvo::anomaly::rtms;
namespace fs = std::filesystem;

namespace {

// Runs the whole preprocessrtms job in a temporary folder, with reads, sends and clocks replaced
// by functions that answer from memory. A test fills the Harness windows by stream name, builds a
// request whose search text b64 encodes, runs the job, then checks the files under rawdata/rtms,
// the recorded sends and the log. Those file paths are relative, so they are read while the
// Harness that set the current folder is alive. The job may call read and send from several tasks,
// so both records are filled under one lock.
std::string b64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes whole groups of three bytes. The test is written i + 2 < size because size - 2 would
  // wrap round for an input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(n >> s) & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits. For "disk",
  // "dis" gives ZGlz and the last "k" gives aw==.
  if (i + 1 == in.size()) {
    const unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

struct Sent {
  std::string topic, message;
};

// Member order matters: cwd is built from dir and, being declared later, is destroyed first. The
// service functions capture this, so a Harness has to stay where it was built.
struct Harness {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd{dir.path()};
  std::map<std::string, std::string> windows;  // stream -> window text
  std::string entity_read;
  std::mutex mu;
  std::vector<Sent> sent;
  std::vector<rtms::WindowReadArgs> reads;
  rtms::RtmsServices svc;

  Harness() {
    svc.files.rawdata = (dir.path() / "absent").string();
    // Option 4 is answered first, whatever the topic id. Other reads give a window only for
    // topicid -999, looked up by the first topic name; an unknown stream gives empty text, and an
    // empty topic list makes at(0) throw.
    svc.read = [this](const rtms::WindowReadArgs& a) {
      std::lock_guard g(mu);
      reads.push_back(a);
      if (a.option == 4) return entity_read;
      if (a.topicid != -999) return std::string();
      auto it = windows.find(a.topics.at(0));
      return it == windows.end() ? std::string() : it->second;
    };
    // A send is recorded before its outcome is decided, so the size of sent counts attempts,
    // failed ones included.
    svc.send = [this](const std::string& topic, const std::string& message, const std::string&) {
      std::lock_guard g(mu);
      sent.push_back({topic, message});
      tarvo::kafka::SendResult r;
      // With an empty topic, partition and offset keep their defaults, which the job reports as a
      // failed send.
      if (!topic.empty()) r.partition = r.offset = "0";
      return r;
    };
    svc.times = [] { return rtms::ScoreMessageTimes{"ZEK-K", "2026-12-14 10:00:00", 1}; };
    svc.now = [] { return std::string("Mon, 14 Dec 2026 10:00:00.0000 UTC"); };
  }
  std::string file(const std::string& name) { return tarvo::test::slurp("rawdata/rtms/" + name); }
};

rtms::RtmsRequest request(const std::string& streams, const std::string& search) {
  rtms::RtmsRequest r;
  r.rtmsstream = streams;
  r.searchterms = "b'" + b64(search) + "'";
  r.rememberpastwindows = 5;
  r.patternscorethreshold = 10;
  r.preprocesstopic = "out";
  return r;
}

TEST(RtmsJob, PlainModeFilesAndMessages) {
  Harness h;
  h.windows["app"] = tarvo::test::rtms_window({{0, "ERROR 42 disk full"}, {1, "all fine"}});
  ASSERT_TRUE(rtms::preprocessrtms(request("app", "rgx:ERROR \\d+|PANIC~@disk,full"), h.svc));
  const auto a = rtms::file_lines(h.file("app_rgxerrordpanic.txt"));
  const auto b = rtms::file_lines(h.file("app_diskfull.txt"));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].find("UserSearch=(rgx:ERROR \\d+|PANIC)"), std::string::npos);
  // The comma in the group @disk,full must not reach the line as a separator, or the split would
  // give more than ten fields.
  EXPECT_EQ(tarvo::common::split(b[0], ',').size(), 10u);
  ASSERT_EQ(h.sent.size(), 2u);
  for (const auto& s : h.sent) {
    EXPECT_EQ(s.topic, "out");
    EXPECT_TRUE(tarvo::json::is_valid(s.message));
  }
  // The same request again: the same first match, so the line is not added.
  ASSERT_TRUE(rtms::preprocessrtms(request("app", "rgx:ERROR \\d+|PANIC~@disk,full"), h.svc));
  EXPECT_EQ(rtms::file_lines(h.file("app_diskfull.txt")).size(), 1u);
}

TEST(RtmsJob, EntityMode) {
  Harness h;
  h.windows["app"] = tarvo::test::rtms_window({{0, "login alice"}, {0, "login bob"}});
  // The number after topicid names the entity's file and the text after ~mainuid= takes the
  // placeholder's place in the search. rec5 has no uid, so it must leave no file.
  const std::string rec3 = "{\"Topic\":\"topicid3_app~mainuid=alice\",\"v\":1}";
  const std::string rec4 = "{\"Topic\":\"topicid4_app~mainuid=bob\",\"v\":1}";
  const std::string rec5 = "{\"Topic\":\"topicid5_app\",\"v\":1}";
  h.entity_read =
      "{\"StreamTopicDetails\":{\"StreamTopic\":\"ent\",\"LastOffset\":0,\"TopicReads\":[" + rec3 +
      "," + rec4 + "," + rec5 + "]}}";
  auto r = request("app", "login --entity--~zzz");
  r.topicname = "ent";
  ASSERT_TRUE(rtms::preprocessrtms(r, h.svc));
  const auto three = rtms::file_lines(h.file("app_3.txt"));
  const auto four = rtms::file_lines(h.file("app_4.txt"));
  EXPECT_FALSE(fs::exists("rawdata/rtms/app_5.txt"));
  // The groups of one entity go to the entity's one file from tasks that run
  // at once, so its lines stand in no fixed order: each is looked for by its
  // start, not by its place.
  auto starting_with = [](const std::vector<std::string>& lines, const std::string& head) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(head, 0) == 0; });
  };
  ASSERT_EQ(three.size(), 2u);  // the found line and one no-match line
  EXPECT_EQ(starting_with(three, "3,alice,app,[Topic=app][MessageFound=(login alice)]"), 1);
  EXPECT_EQ(starting_with(three, "3,alice,app,na,"), 1);
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(starting_with(four, "4,bob,app,[Topic=app][MessageFound=(login bob)]"), 1);
  EXPECT_EQ(starting_with(four, "4,bob,app,na,"), 1);
  // Four lines but two sends: a message is made for each entity's file, not for each group.
  EXPECT_EQ(h.sent.size(), 2u);
  // No ids: the job stops with the line that says why.
  Harness none;
  none.windows["app"] = h.windows["app"];
  tarvo::test::LogCapture log;
  const auto out = rtms::preprocessrtms(r, none.svc);
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().message.rfind("NO Entities found..YOU MUST PROCESS DATA FIRST USING STEP 4", 0),
      0u);
  EXPECT_TRUE(log.contains("NO Entities found"));
  // The second Harness set the current folder last, so this looks in its folder; the first one's
  // rawdata does hold files.
  EXPECT_FALSE(fs::exists("rawdata"));
}

TEST(RtmsJob, RefusedNamesAndBadInput) {
  Harness h;
  h.windows["ok"] = tarvo::test::rtms_window({{0, "disk"}});
  tarvo::test::LogCapture log;
  ASSERT_TRUE(rtms::preprocessrtms(request("../x,ok,a/b,..", "disk"), h.svc));
  EXPECT_TRUE(log.contains("Invalid RTMS stream name=\"../x\""));
  // The walk starts at the top because a name used as it stands could leave rtms yet stay in this
  // tree: rawdata/rtms/../x_disk.txt is rawdata/x_disk.txt.
  for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
    if (e.is_regular_file()) {
      EXPECT_EQ(e.path().filename(), "ok_disk.txt");
    }
  // Only refused names, or an empty list: an error and nothing read.
  const auto none = rtms::preprocessrtms(request("", "disk"), h.svc);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No RTMS stream to search in rtmsstream");
  // Bad base64: only the error.
  auto bad = request("ok", "disk");
  bad.searchterms = "b'QU*D'";
  const auto e = rtms::preprocessrtms(bad, h.svc);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "error=search text is not valid base64 (at byte 2)");
  // An empty topic to produce to: the sends fail with the ERROR line.
  auto empty_topic = request("ok", "disk");
  empty_topic.preprocesstopic = "";
  // Failed sends do not fail the job: it still returns success, and the failure shows in the log.
  ASSERT_TRUE(rtms::preprocessrtms(empty_topic, h.svc));
  EXPECT_TRUE(log.contains("sendrtmstokafka Cannot write to Topic= with Topicid=topicid-1_ok"));
}

TEST(RtmsJob, OtherTopicIdGivesNoMatchLinesAndMessages) {
  Harness h;
  h.windows["app"] = tarvo::test::rtms_window({{0, "disk"}});
  auto r = request("app", "disk~full");
  // The Harness reader gives no window for an id other than -999, so even disk, which stands in
  // the window, ends as a no-match line. Such lines are still scored and sent.
  r.topicid = 7;
  ASSERT_TRUE(rtms::preprocessrtms(r, h.svc));
  EXPECT_EQ(h.file("app_disk.txt").rfind("-1,-1,app,na,", 0), 0u);
  EXPECT_EQ(h.file("app_full.txt").rfind("-1,-1,app,na,", 0), 0u);
  EXPECT_EQ(h.sent.size(), 2u);
}

TEST(RtmsJob, ZeroMaxWindowsEmptiesFilesWithoutMessages) {
  Harness h;
  // "abc" is read as 0, and a limit of 0 keeps no line, so there is nothing to score or send.
  h.svc.max_windows = rtms::max_windows("abc");
  h.windows["app"] = tarvo::test::rtms_window({{0, "disk"}});
  ASSERT_TRUE(rtms::preprocessrtms(request("app", "disk"), h.svc));
  EXPECT_EQ(h.file("app_disk.txt"), "");
  EXPECT_TRUE(h.sent.empty());
}

TEST(RtmsJob, ManyGroupsAndPlaceholderOnlyGroup) {
  Harness h;
  h.windows["app"] = tarvo::test::rtms_window({{0, "disk"}});
  std::string search = "--entity--";
  // Adds g0 to g9999 after a group made of the placeholder alone. That first one gives no record,
  // so the sends come to 10000, not 10001.
  for (int i = 0; i < 10000; i++) search += "~g" + std::to_string(i);
  ASSERT_TRUE(rtms::preprocessrtms(request("app", search), h.svc));
  EXPECT_EQ(h.sent.size(), 10000u);
  EXPECT_FALSE(fs::exists("rawdata/rtms/app_entity.txt"));
}

}  // namespace
