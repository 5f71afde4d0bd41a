// Log-line layout, gates, the debug file, the log-stream record and its seams.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace std::chrono;
using tarvo::core::LogGate;
using tarvo::core::LogLevel;

// 2026-12-13 16:17:07.04209 UTC
const system_clock::time_point kFixed = sys_days{year{2026} / December / 13} + hours{16} +
                                        minutes{17} + seconds{7} + microseconds{42090};

// tzset makes the C library read TZ again; setting the variable alone need not change later
// conversions. The zone belongs to the whole process, so tests that choose another one go back to
// UTC0 at their end.
void use_zone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

TEST(LogLine, LayoutWithFixedClockAndZone) {
  use_zone("UTC0");
  EXPECT_EQ(tarvo::core::format_log_line(LogLevel::Info, "getcreds Getting credentials", kFixed),
            "[Sun, 13 Dec 2026 16:17:07.0420 UTC] INFO [getcreds Getting credentials]");
  // The fraction is cut, not rounded, and always four digits.
  EXPECT_EQ(tarvo::core::format_log_time(kFixed + microseconds{9}),
            "Sun, 13 Dec 2026 16:17:07.0420 UTC");
  // A one-digit day is padded to two, and a whole second still prints four zeros.
  EXPECT_EQ(tarvo::core::format_log_time(sys_days{year{2027} / January / 4}),
            "Mon, 04 Jan 2027 00:00:00.0000 UTC");
  // The first element names the pair type and so fixes it for the braced ones that follow.
  for (auto [level, name] :
       {std::pair{LogLevel::Warn, "WARN"}, {LogLevel::Error, "ERROR"}, {LogLevel::Debug, "DEBUG"}})
    EXPECT_EQ(tarvo::core::format_log_line(level, "m", kFixed),
              std::string("[Sun, 13 Dec 2026 16:17:07.0420 UTC] ") + name + " [m]");
}

TEST(LogLine, LocalTimeFollowsTheZone) {
  // A zone two hours east of UTC, across midnight into Monday.
  use_zone("XYZ-2");
  // In a POSIX zone text the sign is reversed, so XYZ-2 lies east of UTC. 16:17 plus seven hours
  // is 23:17 UTC on Sunday, and two hours more give 01:17 on Monday the 14th.
  EXPECT_EQ(tarvo::core::format_log_time(kFixed + hours{7}), "Mon, 14 Dec 2026 01:17:07.0420 XYZ");
  use_zone("UTC0");
}

// Prints one line per gate and returns what reached standard output.
std::string print_each_gate() {
  tarvo::test::start_log_capture();
  tarvo::core::log_info("gate-none", LogGate::None);
  tarvo::core::log_info("gate-quiet", LogGate::Quiet);
  tarvo::core::log_line(LogLevel::Debug, LogGate::Debug, "gate-debug");
  tarvo::core::log_line(LogLevel::Debug, LogGate::Debug2, "gate-debug2");
  return tarvo::test::stop_log_capture();
}

// The level is compared as an exact text: "3" and " 1" behave like the empty level. Ungated lines
// print at all levels listed, quiet ones are silent just at "0", Debug lines print at "1" and "2",
// and Debug2 lines at "2".
TEST(LogLine, GatesAtEachDebugLevel) {
  struct {
    const char* level;
    bool none, quiet, debug, debug2;
  } cases[] = {
      {"", true, true, false, false},  {"0", true, false, false, false},
      {"1", true, true, true, false},  {"2", true, true, true, true},
      {"3", true, true, false, false}, {" 1", true, true, false, false},
  };
  tarvo::test::TempDir dir;  // level "2" writes the debug file relative to the cwd
  tarvo::test::ScopedCwd cwd(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TARVODEBUG=\"") + c.level + "\"");
    tarvo::core::set_tarvodebug(c.level);
    std::string out = print_each_gate();
    EXPECT_EQ(out.find("[gate-none]") != std::string::npos, c.none) << out;
    EXPECT_EQ(out.find("[gate-quiet]") != std::string::npos, c.quiet) << out;
    // The closing bracket is part of the search, or "gate-debug" would also be found inside
    // "gate-debug2".
    EXPECT_EQ(out.find("[gate-debug]") != std::string::npos, c.debug) << out;
    EXPECT_EQ(out.find("[gate-debug2]") != std::string::npos, c.debug2) << out;
  }
  // The level is shared by the whole process; left at "2", it would change what later tests print.
  tarvo::core::set_tarvodebug("");
}

// A dump prints a header line naming the level and then the text on a line of its own. The second
// call asks for the Debug2 gate, which is shut at level "1", so neither its name nor its text may
// appear.
TEST(LogLine, DebugDumpAndPlainLines) {
  tarvo::core::set_tarvodebug("1");
  tarvo::test::start_log_capture();
  tarvo::core::log_debug_dump("consumefromtopic", "{\"a\":1}");
  tarvo::core::log_debug_dump("hidden", "x", LogGate::Debug2);
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_NE(out.find("] DEBUG [consumefromtopic TARVODEBUG=1]\n{\"a\":1}\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  tarvo::core::set_tarvodebug("");
}

TEST(LogLine, DebugFileOnlyAtLevelTwoWithWholeLines) {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  // The test makes the folder; the log file itself has to come from the logger, and not before
  // level "2".
  std::filesystem::create_directory("tarvologs");
  const auto file = dir.path() / "tarvologs" / "tarvologs.txt";

  tarvo::core::set_tarvodebug("1");
  tarvo::test::start_log_capture();
  tarvo::core::log_info("at level one");
  tarvo::test::stop_log_capture();
  EXPECT_FALSE(std::filesystem::exists(file));

  tarvo::core::set_tarvodebug("2");
  // Eight writers with 200 lines each give 1600 lines. Each line ends in 300 copies of its
  // writer's own letter, so text of two writers mixed in one line is easy to see.
  constexpr int kThreads = 8, kLines = 200;
  tarvo::test::start_log_capture();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        tarvo::core::log_info("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                              std::string(300, 'a' + t));
    });
  // The file is read below, so all writers must have finished first.
  for (auto& th : threads) th.join();
  tarvo::core::log_plain("a plain line");
  tarvo::test::stop_log_capture();
  tarvo::core::set_tarvodebug("");

  std::ifstream in(file);
  std::string line;
  int count = 0;
  std::set<std::string> seen;
  while (std::getline(in, line)) {
    // A plain line carries no time or brackets and would fail the layout check below.
    if (line == "a plain line") continue;
    ++count;
    ASSERT_TRUE(line.starts_with("[") && line.ends_with("]")) << line;
    auto w = line.find("writer ");
    ASSERT_NE(w, std::string::npos) << line;
    // "writer " is seven characters long, and with eight threads the number after it is a single
    // digit.
    int t = line[w + 7] - '0';
    // The full run of letters directly before the closing bracket shows that the line was not cut
    // or interrupted.
    EXPECT_NE(line.find(std::string(300, 'a' + t) + "]"), std::string::npos) << line;
    // The time in front is dropped, so lines are told apart by writer and line number alone.
    seen.insert(line.substr(w));
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The count alone would accept one line lost and another written twice; the set of distinct
  // lines rules that out.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Request text holding line ends cannot print a line of its own: each call
// stays one line, with the control characters written as escapes.
TEST(LogLine, ControlCharactersCannotForgeLines) {
  // The row with a NUL gives its length through sizeof, less one for the terminator, because a
  // string built from the bare literal would end at that NUL. A backslash already in the message
  // is left as it is and not doubled.
  struct {
    std::string message;
    std::string printed;  // what follows "] ERROR [" up to the closing "]"
  } cases[] = {
      {"producetotopic topic=x\r\n[Mon] ERROR [fake]",
       "producetotopic topic=x\\r\\n[Mon] ERROR [fake]"},
      {std::string("nul\0and\x1b[31mred\x7f", sizeof "nul\0and\x1b[31mred\x7f" - 1),
       "nul\\u0000and\\u001b[31mred\\u007f"},
      {"tab\there", "tab\\there"},
      {"kept: \\n r&d <x> \xc3\xa9", "kept: \\n r&d <x> \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // A new capture for each row, so the line count below covers a single call.
    tarvo::test::LogCapture log;
    tarvo::core::log_error(c.message);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    const std::string line = log.lines()[0];
    // The first row's message holds "] ERROR [" itself; find returns the first match, which is the
    // real header.
    auto at = line.find("] ERROR [");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker "] ERROR [" is nine characters long, so the rest of the line begins right after
    // it.
    EXPECT_EQ(line.substr(at + 9), c.printed + "]");
  }
  tarvo::test::LogCapture log;
  // Plain lines have no header, yet their line ends are escaped too, so they cannot spread over
  // two lines either.
  tarvo::core::log_plain("plain\nsecond");
  EXPECT_EQ(log.text(), "plain\\nsecond\n");
}

TEST(LogLine, DebugFileIsOwnerOnly) {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::filesystem::create_directory("tarvologs");
  tarvo::core::set_tarvodebug("2");
  {
    // The capture keeps the line off the test's own output and ends with this block, before the
    // file is looked at.
    tarvo::test::LogCapture log;
    tarvo::core::log_info("a message text");
  }
  tarvo::core::set_tarvodebug("");
  auto perms = std::filesystem::status(dir.path() / "tarvologs" / "tarvologs.txt").permissions();
  // The mask keeps the nine permission bits and the comparison is exact: read and write for the
  // owner and nothing for group or others, mode 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// An installed sink gets every printed line whole, with its line end, and
// nothing reaches standard output; removing it restores standard output.
TEST(LogLine, SinkTakesWholeLinesInsteadOfStandardOutput) {
  // The sink below holds both of these by reference, so it has to be removed before this test
  // returns.
  std::mutex mu;
  std::vector<std::string> got;
  tarvo::core::set_log_sink([&](std::string_view line) {
    // Four threads log at once; the lock keeps the vector whole without relying on the logger to
    // call the sink one line at a time.
    std::lock_guard lk(mu);
    got.emplace_back(line);
  });
  // With a fixed clock and zone all formatted lines start with the same text, which can then be
  // compared exactly.
  tarvo::core::set_log_clock_for_testing([] { return kFixed; });
  use_zone("UTC0");
  constexpr int kThreads = 4, kLines = 50;
  const std::string printed = tarvo::test::standard_output_of([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i)
          tarvo::core::log_warn("sink " + std::to_string(t) + " " + std::string(200, 'a' + t));
      });
    for (auto& th : threads) th.join();
    // Logged after the joins, so it is the last line the sink gets; the loop below stops one short
    // of it.
    tarvo::core::log_plain("a plain line");
  });
  // From here on nothing calls the sink, and the writers are joined, so got can be read without
  // the lock.
  tarvo::core::set_log_sink(nullptr);
  tarvo::core::set_log_clock_for_testing(nullptr);

  EXPECT_EQ(printed, "");
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines + 1));
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const std::string& line = got[i];
    ASSERT_TRUE(line.starts_with("[Sun, 13 Dec 2026 16:17:07.0420 UTC] WARN [sink ")) << line;
    // The digit after "[sink " names the writer, and from it follows the letter the line must end
    // with.
    const int t = line[line.find("[sink ") + 6] - '0';
    EXPECT_TRUE(line.ends_with(std::string(200, 'a' + t) + "]\n")) << line;
  }
  EXPECT_EQ(got.back(), "a plain line\n");

  // With the sink gone the same call must reach standard output again.
  EXPECT_EQ(
      tarvo::test::standard_output_of([] { tarvo::core::log_plain("back on standard output"); }),
      "back on standard output\n");
}

TEST(LogStream, RecordIsExactAndValidJson) {
  use_zone("UTC0");
  std::string line =
      tarvo::core::format_log_line(LogLevel::Error, "op said \"no\" \\ path\ttab", kFixed);
  std::string rec = tarvo::core::log_stream_record(line, "10.0.0.5", 8001, "b1:9092,b2:9092");
  // The comparison is by exact text, so the order of the members, the spacing and the bare number
  // for the port are part of what is kept, not just the values.
  EXPECT_EQ(rec,
            "{\"MESSAGE\":\"[Sun, 13 Dec 2026 16:17:07.0420 UTC] ERROR [op said \\\"no\\\" \\\\ "
            "path\\ttab]\",\"SERVICE\":\"TARVO\",\"HOST\":\"10.0.0.5\",\"PORT\":8001,"
            "\"KAFKA_CONNECT_BOOTSTRAP_SERVERS\":\"b1:9092,b2:9092\"}");
  // Parsing the record gives the log line back unchanged, which shows that the quotes, the
  // backslash and the tab were escaped once and not twice.
  auto j = nlohmann::json::parse(rec);
  EXPECT_EQ(j["MESSAGE"], line);
  EXPECT_EQ(j["PORT"], 8001);

  std::string with_time = tarvo::core::add_unixtime(rec, 1765642627042090000);
  auto j2 = nlohmann::json::parse(with_time);
  // The value is above 2 to the 53rd and would be altered by a trip through a double, so it is
  // read as a 64-bit integer.
  EXPECT_EQ(j2["Unixtime"].get<std::int64_t>(), 1765642627042090000);
  // The new member goes in before the closing brace of the finished record, after the members
  // already there.
  EXPECT_TRUE(with_time.ends_with(",\"Unixtime\":1765642627042090000}"));

  // Before start-up sets host and port the record carries "" and 0.
  tarvo::core::set_setting("TARVOHOST", "");
  tarvo::core::set_setting("TARVOPORT", "");
  EXPECT_NE(tarvo::core::log_stream_record("x").find("\"HOST\":\"\",\"PORT\":0,"),
            std::string::npos);
}

// Collects what the log callbacks are given. The mutex is there because they may run on other
// threads than the test's, and the callbacks share ownership, so the object lives as long as they
// do.
struct Captured {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shipped;
  std::vector<std::string> mailed;
};

TEST(LogStream, ShipsAndMailsOnlyWithALogTopic) {
  auto cap = std::make_shared<Captured>();
  tarvo::core::install_log_shipper([cap](const std::string& topic, const std::string& record) {
    std::lock_guard lk(cap->mu);
    cap->shipped.emplace_back(topic, record);
  });
  tarvo::core::install_log_mailer([cap](const std::string& record) {
    std::lock_guard lk(cap->mu);
    cap->mailed.push_back(record);
  });
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
  tarvo::test::start_log_capture();
  tarvo::core::log_error("not shipped", LogGate::None, tarvo::core::Ship::StreamAndMail);
  // Shipping and mailing may still be under way when the log call returns; without this wait the
  // two empty checks could pass too early.
  tarvo::core::wait_log_tasks_for_testing();
  EXPECT_TRUE(cap->shipped.empty());
  EXPECT_TRUE(cap->mailed.empty());

  tarvo::core::set_setting("LOGSTREAMTOPIC", "logs_topic");
  tarvo::core::set_setting("TARVOHOST", "h1");
  tarvo::core::set_setting("TARVOPORT", "9001");
  // Level "0" shuts the quiet gate, so the next line can be seen in the stream but not in the
  // output.
  tarvo::core::set_tarvodebug("0");
  // The gate only decides printing: a quiet line at "0" is still shipped.
  std::string line =
      tarvo::core::log_info("shipped quietly", LogGate::Quiet, tarvo::core::Ship::Stream);
  tarvo::core::log_warn("shipped and mailed", LogGate::None, tarvo::core::Ship::StreamAndMail);
  tarvo::core::wait_log_tasks_for_testing();
  std::string out = tarvo::test::stop_log_capture();
  tarvo::core::set_tarvodebug("");
  EXPECT_EQ(out.find("shipped quietly"), std::string::npos);
  // Two lines went to the stream, the quiet one and the warning; the warning alone also asked for
  // mail.
  ASSERT_EQ(cap->shipped.size(), 2u);
  // A set, because the test does not rely on the order in which the two records arrive.
  std::set<std::string> messages;
  for (auto& [topic, record] : cap->shipped) {
    EXPECT_EQ(topic, "logs_topic");
    auto j = nlohmann::json::parse(record);
    EXPECT_EQ(j["HOST"], "h1");
    EXPECT_EQ(j["PORT"], 9001);
    messages.insert(j["MESSAGE"].get<std::string>());
  }
  // What log_info returns is the full formatted line, the same text that the record carries as
  // MESSAGE.
  EXPECT_TRUE(messages.count(line));
  ASSERT_EQ(cap->mailed.size(), 1u);
  EXPECT_NE(cap->mailed[0].find("WARN [shipped and mailed]"), std::string::npos);
  // The callbacks, like the topic setting, outlast the test, so they are taken out again for the
  // tests that follow.
  tarvo::core::install_log_shipper(nullptr);
  tarvo::core::install_log_mailer(nullptr);
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
}

TEST(LogStream, MissingSeamIsReportedNotPretended) {
  // The warning comes once, so any earlier test that set it off would otherwise leave nothing to
  // see here.
  tarvo::core::reset_log_warnings_for_testing();
  tarvo::core::install_log_shipper(nullptr);
  tarvo::core::set_setting("LOGSTREAMTOPIC", "logs_topic");
  tarvo::test::start_log_capture();
  // A topic is set but no shipper is installed. Both lines ask for the stream, and the lack of one
  // has to be said in the log.
  tarvo::core::log_error("first", LogGate::None, tarvo::core::Ship::Stream);
  tarvo::core::log_error("second", LogGate::None, tarvo::core::Ship::Stream);
  std::string out = tarvo::test::stop_log_capture();
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
  std::string warn = "WARN [Writetarvocloudlogs log stream is not available in this build]";
  auto first = out.find(warn);
  ASSERT_NE(first, std::string::npos) << out;
  // The search goes on just past the first match; the second log call must not have added another
  // warning.
  EXPECT_EQ(out.find(warn, first + 1), std::string::npos) << "warned once only";
}

// The tag is chosen by the record's text, not by its level: a WARN line that merely mentions ERROR
// is tagged [ERROR]. An empty subject setting gives [ERROR] even for an INFO line, while with a
// setting an INFO line gets no tag.
TEST(LogMail, SubjectAndBody) {
  struct {
    const char* record;
    const char* subject_setting;
    const char* want;
  } cases[] = {
      {"[t] INFO [x]", "", "[ERROR][Acme]"},
      {"[t] ERROR [x]", "Prod", "[ERROR]Prod[Acme]"},
      {"[t] WARN [x]", "Prod", "[WARN]Prod[Acme]"},
      {"[t] WARN [says ERROR here]", "Prod", "[ERROR]Prod[Acme]"},
      {"[t] INFO [x]", "Prod", "Prod[Acme]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarvo::core::log_mail_subject(c.record, c.subject_setting, "Acme"), c.want)
        << c.record;
  EXPECT_EQ(tarvo::core::log_mail_body("{rec}", "a@x,b@y", "<i>f</i>"),
            "{rec}<br><br><b>THIS EMAIL HAS BEEN SENT TO: a@x,b@y</b><br><br><i>f</i>");
}

TEST(LogMail, CheckGlobalErrorMailsASetWarningWithoutLogTopic) {
  auto cap = std::make_shared<Captured>();
  tarvo::core::install_log_mailer([cap](const std::string& record) {
    std::lock_guard lk(cap->mu);
    cap->mailed.push_back(record);
  });
  // With no topic an ordinary log line is not mailed, as an earlier test shows; the global error
  // has to get through regardless.
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
  tarvo::core::set_GLOBALERROR("{\"MESSAGE\":\"flow stopped\"}");
  tarvo::test::start_log_capture();
  {
    // jthread passes its own stop token as the first argument. When the block ends, its destructor
    // requests a stop and joins, which returns promptly only if the 720-minute wait listens to
    // that token.
    std::jthread timer([](std::stop_token st) { tarvo::core::checkglobalerror(st, 720); });
    // Polls for up to 20 seconds and leaves as soon as a mail is there. If none comes, the size
    // check further down reports it.
    auto deadline = steady_clock::now() + seconds(20);
    while (steady_clock::now() < deadline) {
      {
        std::lock_guard lk(cap->mu);
        if (!cap->mailed.empty()) break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }  // stop and join: the timer ends without waiting 720 minutes
  tarvo::core::wait_log_tasks_for_testing();
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_NE(
      out.find("INFO [checkglobalerror Checking to ensure data is flowing every 720 minutes]"),
      std::string::npos)
      << out;
  ASSERT_EQ(cap->mailed.size(), 1u);
  EXPECT_EQ(cap->mailed[0], "{\"MESSAGE\":\"flow stopped\"}");
  tarvo::core::install_log_mailer(nullptr);
  // The stored error is cleared, or a later check would find it still set.
  tarvo::core::set_GLOBALERROR("");
}

}  // namespace

namespace {
// On Linux /proc/self/task has one entry per thread of the process, so this counts all threads and
// not just those of the logger.
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

// A log stream that stalls holds a fixed number of threads; lines beyond the
// queue are dropped, counted and named in one WARN line; once the stream
// moves again everything queued is shipped.
TEST(LogStream, StalledShipperHoldsFewThreadsAndCountsDrops) {
  // A shipper that finds the gate shut waits in it, which stands in for a stalled stream; shipped
  // counts the records let through.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int shipped = 0;
  };
  auto gate = std::make_shared<Gate>();
  tarvo::core::reset_log_warnings_for_testing();
  tarvo::core::install_log_shipper([gate](const std::string&, const std::string&) {
    std::unique_lock lk(gate->mu);
    // The wait gives up the mutex while it sleeps, so several shipping threads can be held here at
    // once and the test can still open the gate.
    gate->cv.wait(lk, [&] { return gate->open; });
    ++gate->shipped;
  });
  tarvo::core::set_setting("LOGSTREAMTOPIC", "logs_topic");
  // Level "0" keeps the 20000 quiet lines out of the captured output while they still go to the
  // stream.
  tarvo::core::set_tarvodebug("0");
  const int before = thread_count();
  testing::internal::CaptureStdout();
  // More than the queue can take. The bounds below put what gets through at 10000 to 10004, so at
  // least 9996 of these lines are dropped.
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) {
    tarvo::core::log_info("line " + std::to_string(i), LogGate::Quiet, tarvo::core::Ship::Stream);
  }
  // Must be taken before the gate opens, while the shipping threads are still held.
  const int during = thread_count();
  {
    // The flag is set under the mutex, so a shipper between its check and its sleep cannot miss
    // the notification.
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  tarvo::core::wait_log_tasks_for_testing();
  const std::string out = testing::internal::GetCapturedStdout();
  tarvo::core::set_tarvodebug("");
  tarvo::core::install_log_shipper(nullptr);
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");

  EXPECT_LE(during - before, 4);
  EXPECT_GE(gate->shipped, 10000);
  // The allowance of four is for records already taken off the queue by the shipping threads, at
  // most four by the check above, when the queue filled up.
  EXPECT_LE(gate->shipped, 10004);
  // One WARN line for the minute, whatever the number dropped in it.
  std::size_t warns = 0;
  // Starting again one character after the last match counts all occurrences.
  for (std::size_t at = out.find("log lines dropped: the log stream queue is full");
       at != std::string::npos;
       at = out.find("log lines dropped: the log stream queue is full", at + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 1u) << out.substr(0, 2000);
  // The number in the line is the count when it was written. It is 1 because the warning comes
  // with the first drop, not after the rest.
  EXPECT_NE(out.find("WARN [1 Writetarvocloudlogs log lines dropped"), std::string::npos);
}

// A line that is neither printed nor shipped is not even formatted.
TEST(LogLine, SwitchedOffLinesAreNotFormatted) {
  // Formatting a line needs the time, so calls to the clock tell whether a line was formatted.
  std::atomic<int> clock_calls{0};
  tarvo::core::set_log_clock_for_testing([&] {
    ++clock_calls;
    return kFixed;
  });
  tarvo::core::set_setting("LOGSTREAMTOPIC", "");
  tarvo::core::set_tarvodebug("0");
  testing::internal::CaptureStdout();
  // No topic is set and the gate is shut, so there is nobody to format for and the returned text
  // is empty.
  EXPECT_EQ(tarvo::core::log_info("off", LogGate::Quiet), "");
  EXPECT_EQ(tarvo::core::log_line(LogLevel::Debug, LogGate::Debug, "off too"), "");
  EXPECT_EQ(clock_calls.load(), 0);
  EXPECT_NE(tarvo::core::log_error("on"), "");
  // One line was formatted and the clock was asked once, so a line does not read the time twice.
  EXPECT_EQ(clock_calls.load(), 1);
  testing::internal::GetCapturedStdout();
  tarvo::core::set_tarvodebug("");
  tarvo::core::set_log_clock_for_testing(nullptr);
}

// A thread that logs keeps its last second's time text: lines just either side
// of a second (and a day, and a daylight-saving) boundary, and the same second
// after the zone is set again, must still read exactly as from scratch. Each
// line goes through the printing path with a fixed clock; the printed line and
// the returned one are the same.
TEST(LogLine, TimeTextStaysExactAcrossSecondsAndZones) {
  const system_clock::time_point new_year = sys_days{year{2027} / January / 1};
  // Central European zone as a rule: summer time starts 2026-03-29 at 01:00 UTC.
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const system_clock::time_point spring = sys_days{year{2026} / March / 29} + hours{1};
  // The order of the rows matters, as each meets the time text left by the one before. 42090 +
  // 957900 microseconds is .999990, still second 07 and cut to .9999; with 958000 the sum is
  // 1.000090, so second 08 begins at .0000. The spring rows go over the change and back again, and
  // the 1969 row lies 0.75 seconds before the epoch, which must read as second 59 plus .2500.
  struct {
    const char* zone;
    system_clock::time_point when;
    const char* time;
  } cases[] = {
      {"UTC0", kFixed, "Sun, 13 Dec 2026 16:17:07.0420 UTC"},
      {"UTC0", kFixed + microseconds{957900}, "Sun, 13 Dec 2026 16:17:07.9999 UTC"},
      {"UTC0", kFixed + microseconds{958000}, "Sun, 13 Dec 2026 16:17:08.0000 UTC"},
      {"UTC0", kFixed + microseconds{9}, "Sun, 13 Dec 2026 16:17:07.0420 UTC"},
      // The same second again, now in another zone.
      {"XYZ-2", kFixed, "Sun, 13 Dec 2026 18:17:07.0420 XYZ"},
      {"XYZ-2", new_year - hours{2} - microseconds{1}, "Thu, 31 Dec 2026 23:59:59.9999 XYZ"},
      {"XYZ-2", new_year - hours{2}, "Fri, 01 Jan 2027 00:00:00.0000 XYZ"},
      {"UTC0", new_year - hours{2}, "Thu, 31 Dec 2026 22:00:00.0000 UTC"},
      {cet, spring - microseconds{100}, "Sun, 29 Mar 2026 01:59:59.9999 CET"},
      {cet, spring, "Sun, 29 Mar 2026 03:00:00.0000 CEST"},
      {cet, spring - microseconds{100}, "Sun, 29 Mar 2026 01:59:59.9999 CET"},
      // Before 1970 the second is negative; the fraction still counts up.
      {"UTC0",
       sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} +
           microseconds{250000},
       "Wed, 31 Dec 1969 23:59:59.2500 UTC"},
  };
  system_clock::time_point at;
  // The clock reads the variable by reference, so setting it in the loop moves the time. The clock
  // must be removed before the variable goes out of scope.
  tarvo::core::set_log_clock_for_testing([&] { return at; });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.time);
    // The zone is set again for each row, even when it is the same, and before the line is logged.
    use_zone(c.zone);
    at = c.when;
    tarvo::test::LogCapture log;
    const std::string returned = tarvo::core::log_info("Checktarvotoken", LogGate::None);
    const std::string expected = std::string("[") + c.time + "] INFO [Checktarvotoken]";
    EXPECT_EQ(returned, expected);
    EXPECT_EQ(log.text(), expected + "\n");
    // The formatting function called directly must agree with the text that went through the
    // printing path.
    EXPECT_EQ(tarvo::core::format_log_time(c.when), c.time);
  }
  tarvo::core::set_log_clock_for_testing(nullptr);
  use_zone("UTC0");
}
