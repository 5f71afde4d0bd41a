/*
 * Checks the usage counters kept as one-line, comma-separated files in tarvologs, one per topic
 * and client address, with a marker file for each day counted. The fixture moves the process into
 * a temporary directory, because the counter paths are relative to the working directory. Most
 * tests pass the day in and compare the whole record after each write, so the clock plays no part.
 * The later ones race writers against a resetting reader, and send real HTTP requests through a
 * bound route until the handler's record reaches the disk.
 */
#include "persist/usage_records.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "persist/endpoints.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"

namespace fs = std::filesystem;
using namespace tarvo;

namespace {

using tarvo::test::slurp;

// Keeps empty fields, so the result has one entry more than there are separators: "a,,b" gives
// three, and an empty line gives one empty string. The field counts below rely on this.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Every regular file under root, as paths relative to root.
std::vector<std::string> all_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// A working directory with a tarvologs folder, as start-up leaves it.
class UsageDir : public ::testing::Test {
 protected:
  // Settings are process-wide, so they are reset before each test. The folders must exist before
  // the change of directory. The work folder sits one level below the temporary root, so a path
  // climbing out with ".." still lands where a scan of root() finds it.
  void SetUp() override {
    core::reset_settings_for_testing();
    fs::create_directory(dir_.path() / "work");
    fs::create_directory(dir_.path() / "work" / "tarvologs");
    cwd_.emplace(dir_.path() / "work");
  }
  fs::path logs() const { return dir_.path() / "work" / "tarvologs"; }
  fs::path root() const { return dir_.path(); }

  test::TempDir dir_;
  // Optional because the directory to enter exists only once SetUp has made it. Declared after
  // dir_, so it is destroyed before the directory object.
  std::optional<test::ScopedCwd> cwd_;
};

constexpr const char* kDay1 = "2026-03-05";
constexpr const char* kDay2 = "2026-03-06";

}  // namespace

// The day rules of the write counter across two days and a roll-up reset.
TEST_F(UsageDir, WriteCounterFollowsTheDayRules) {
  const std::optional<std::string> client = "10.0.0.5:41000";
  struct Step {
    const char* what;
    const char* day;
    int bytes;
    int reset;
    const char* record;
  };
  // Bytes add up across a day change and only a reset clears them: 120 + 30 = 150, reset to 0,
  // then 10, then 10 + 5 = 15 on the next day. The days field rises with a day's first write only,
  // so after the reset it stays 0 until kDay2 makes it 1.
  const Step steps[] = {
      {"first write of the day", kDay1, 120, 0, "t,na,-1,na,120,2026-03-05,1,10.0.0.5:41000"},
      {"second write that day keeps days", kDay1, 30, 0,
       "t,na,-1,na,150,2026-03-05,1,10.0.0.5:41000"},
      {"roll-up reset", kDay1, 0, 1, "t,na,-1,na,0,2026-03-05,0,tbd"},
      {"later write that day: days stay 0", kDay1, 10, 0,
       "t,na,-1,na,10,2026-03-05,0,10.0.0.5:41000"},
      {"first write of the next day", kDay2, 5, 0, "t,na,-1,na,15,2026-03-06,1,10.0.0.5:41000"},
  };
  // The client's port is not part of the name, so connections from one address share a counter.
  // The record itself keeps the full address with its port.
  const fs::path counter = "tarvologs/t-10.0.0.5-write.txt";
  for (const auto& s : steps) {
    if (s.reset == 1) {
      // A reset names the counter file directly and has no client, which is why the record's last
      // field turns into "tbd". Ordinary writes leave the path empty and have it built from topic
      // and client.
      persist::write_usage_write("t", "na", -1, "na", 0, 1, std::nullopt, counter.string(), s.day);
    } else {
      persist::write_usage_write("t", "na", -1, "na", s.bytes, 0, client, "", s.day);
    }
    EXPECT_EQ(slurp(counter), std::string(s.record) + "\n") << s.what;
  }
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-2026-03-05-actwrite.txt"), "1");
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-2026-03-06-actwrite.txt"), "1");
  // One counter plus one marker for each of the two days; the reset adds no file of its own.
  EXPECT_EQ(all_files(logs()).size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat(counter.c_str(), &st), 0);
  // Just the owner's bits are compared, since the umask may clear those of group and others.
  EXPECT_EQ(st.st_mode & 0700, 0700u);  // made 0755 (less the umask)
}

TEST_F(UsageDir, WriteThroughAnAlgorithmServerKeepsItsFields) {
  persist::write_usage_write("algo", "zunda.local", 8443, "predict/v1", 64, 0,
                             std::string("192.168.1.9:5000"), "", kDay1);
  // The slash in "predict/v1" stays as it is, because this field goes into the record and not into
  // the file name.
  EXPECT_EQ(slurp("tarvologs/algo-192.168.1.9-write.txt"),
            "algo,zunda.local,8443,predict/v1,64,2026-03-05,1,192.168.1.9:5000\n");
}

TEST_F(UsageDir, ReadCounterFollowsTheDayRules) {
  const std::optional<std::string> client = "10.0.0.7:1234";
  const fs::path counter = "tarvologs/t-10.0.0.7-read.txt";
  persist::write_usage_read("ConsumerId-ZEK-1", 41, "t", 100, 0, client, "", kDay1);
  EXPECT_EQ(slurp(counter), "ConsumerId-ZEK-1,41,t,100,2026-03-05,1,10.0.0.7:1234\n");
  // The second field is replaced while bytes are added: 100 + 20 = 120. The value 9000000000 does
  // not fit in 32 bits, so it shows that the field is carried at full width.
  persist::write_usage_read("ConsumerId-ZEK-1", 9000000000LL, "t", 20, 0, client, "", kDay1);
  EXPECT_EQ(slurp(counter), "ConsumerId-ZEK-1,9000000000,t,120,2026-03-05,1,10.0.0.7:1234\n");
  persist::write_usage_read("ConsumerId-ZEK-1", 9000000000LL, "t", 0, 1, std::nullopt,
                            counter.string(), kDay1);
  EXPECT_EQ(slurp(counter), "ConsumerId-ZEK-1,9000000000,t,0,2026-03-05,0,tbd\n");
  // The second field drops from 9000000000 to 5, so it holds the latest call's value and not the
  // highest one seen.
  persist::write_usage_read("ConsumerId-ZEK-1", 5, "t", 7, 0, client, "", kDay2);
  EXPECT_EQ(slurp(counter), "ConsumerId-ZEK-1,5,t,7,2026-03-06,1,10.0.0.7:1234\n");
  EXPECT_EQ(slurp("tarvologs/t-10.0.0.7-2026-03-05-actread.txt"), "1");
}

// Names are built from request text: nothing may leave tarvologs, split a
// record or make two (topic, client) pairs share a file; ordinary names stay.
TEST_F(UsageDir, FileNamesFromRequestTextStayInsideTheFolder) {
  struct Case {
    std::string topic;
    std::string address;
    std::string file;  // expected counter file name inside tarvologs
  };
  // A dash is escaped in the address but kept in the topic, which separates "a-b" with "c" from
  // "a" with "b-c". The percent sign is escaped too, so a literal one can't be mistaken for an
  // escape. Of the dots, just one that opens a part is escaped, so "../../escape" becomes
  // "%2E.%2F..%2Fescape" and ordinary names stay readable.
  const Case cases[] = {
      {"orders.eu-west_1", "10.0.0.5:41000", "orders.eu-west_1-10.0.0.5-write.txt"},
      {"t", "[::1]:8080", "t-[-write.txt"},
      {"t", "10.0.0.1, 10.0.0.2", "t-10.0.0.1%2C 10.0.0.2-write.txt"},
      {"../../escape", "10.0.0.5", "%2E.%2F..%2Fescape-10.0.0.5-write.txt"},
      {"t", "../../../tmp/x", "t-%2E.%2F..%2F..%2Ftmp%2Fx-write.txt"},
      {"a\nb,c", "1.2.3.4\r\n", "a%0Ab%2Cc-1.2.3.4%0D%0A-write.txt"},
      {std::string("nul\0x", 5), "1.2.3.4", "nul%00x-1.2.3.4-write.txt"},
      {"a-b", "c", "a-b-c-write.txt"},
      {"a", "b-c", "a-b%2Dc-write.txt"},  // would collide with the line above
      {"50%", "1.2.3.4", "50%25-1.2.3.4-write.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(persist::usage_write_file(c.topic, c.address), fs::path("tarvologs") / c.file)
        << c.topic;
    persist::write_usage_write(c.topic, "na", -1, "na", 10, 0, c.address, "", kDay1);
    const fs::path file = logs() / c.file;
    ASSERT_TRUE(fs::exists(file)) << c.file;
    const std::string text = slurp(file);
    // A single line end and eight fields show that line breaks and commas from the request text
    // are kept out of the record as well as out of the file name.
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(split(text.substr(0, text.size() - 1), ',').size(), 8u) << text;
  }
  // Nothing was written outside the working directory's tarvologs folder.
  for (const auto& f : all_files(root())) {
    EXPECT_TRUE(f.starts_with("work/tarvologs/")) << f;
    // Stricter than the prefix check: a file in a subfolder of tarvologs would fail here.
    EXPECT_EQ(fs::path(f).parent_path(), fs::path("work/tarvologs")) << f;
  }
  // a-b with c and a with b-c kept separate counts.
  EXPECT_EQ(split(slurp(logs() / "a-b-c-write.txt"), ',')[0], "a-b");
  EXPECT_EQ(split(slurp(logs() / "a-b%2Dc-write.txt"), ',')[0], "a");
}

TEST_F(UsageDir, EmptyTopicWritesNothing) {
  persist::write_usage_write("", "na", -1, "na", 10, 0, std::string("10.0.0.5:1"), "", kDay1);
  // Neither a counter nor a day marker may appear.
  EXPECT_TRUE(all_files(logs()).empty());
}

TEST_F(UsageDir, MissingFolderRecordsNothingAndDoesNotThrow) {
  fs::remove_all(logs());
  persist::write_usage_write("t", "na", -1, "na", 10, 0, std::string("10.0.0.5:1"), "", kDay1);
  persist::write_usage_read("c", 1, "t", 10, 0, std::string("10.0.0.5:1"), "", kDay1);
  // The writers must not create the folder themselves, nor fall back to writing in the working
  // directory.
  EXPECT_FALSE(fs::exists(logs()));
  EXPECT_EQ(all_files(root() / "work").size(), 0u);
}

// Damaged counter files: unreadable numbers count as 0, a short line starts
// over with this call's counts, and whatever followed the first line goes.
TEST_F(UsageDir, DamagedCounterFilesStartOverWithoutLosingThisCall) {
  struct Case {
    std::string stored;
    std::string after;
  };
  // Unreadable "abc" counts as 0, so 0 + 10 = 10, while the intact record gives 90 + 10 = 100 and
  // loses the long second line. Lines with too few fields, and the empty file, start again at 10
  // with days 0.
  const Case cases[] = {
      {"t,na,-1,na,abc,2026-03-05,zz,x\nold second line\n",
       "t,na,-1,na,10,2026-03-05,0,10.0.0.5:1\n"},
      {"t,na\n", "t,na,-1,na,10,2026-03-05,0,10.0.0.5:1\n"},
      {"t,na,-1,na\n", "t,na,-1,na,10,2026-03-05,0,10.0.0.5:1\n"},
      {"", "t,na,-1,na,10,2026-03-05,0,10.0.0.5:1\n"},
      {"t,na,-1,na,90,2026-03-05,1,10.0.0.5:1\n" + std::string(10000, 'x') + "\n",
       "t,na,-1,na,100,2026-03-05,1,10.0.0.5:1\n"},
  };
  // The day's marker exists, so days come from the stored record.
  std::ofstream("tarvologs/t-10.0.0.5-2026-03-05-actwrite.txt") << "1";
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the damaged text is on file
    // before the writer opens it.
    std::ofstream("tarvologs/t-10.0.0.5-write.txt", std::ios::trunc) << c.stored;
    persist::write_usage_write("t", "na", -1, "na", 10, 0, std::string("10.0.0.5:1"), "", kDay1);
    EXPECT_EQ(slurp("tarvologs/t-10.0.0.5-write.txt"), c.after) << c.stored;
  }
}

// Request updates racing with roll-up style resets: every byte ends up either
// in the rolled-up sum or still in the file, exactly once.
TEST_F(UsageDir, ConcurrentUpdatesAndResetsLoseAndDoubleNothing) {
  const fs::path counter = "tarvologs/t-10.0.0.5-write.txt";
  constexpr int kThreads = 4;
  constexpr int kWrites = 250;
  std::atomic<bool> done{false};
  std::int64_t rolled_up = 0;
  std::thread roller([&] {
    while (!done) {
      // The guard must span both the read and the reset. Without it, a write landing between them
      // would be zeroed without being summed. The reset runs with the guard held, so any lock
      // write_usage_write takes on this file has to admit the thread that already owns it.
      auto guard = persist::lock_usage_file(counter);
      std::ifstream in(counter);
      auto line = persist::Readln(in);
      // Until a writer has made the file there is no line to read, and the loop simply tries
      // again.
      if (line.ok) {
        rolled_up += std::stoll(split(line.line, ',')[4]);
        persist::write_usage_write("t", "na", -1, "na", 0, 1, std::nullopt, counter.string(),
                                   kDay1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        // One byte per write makes the expected total equal the number of writes, 4 * 250 = 1000.
        persist::write_usage_write("t", "na", -1, "na", 1, 0, std::string("10.0.0.5:1"), "", kDay1);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers are joined. Joining the roller next makes its plain rolled_up sum
  // readable here and leaves the file still for the final read.
  done = true;
  roller.join();
  std::ifstream in(counter);
  const auto line = persist::Readln(in);
  ASSERT_TRUE(line.ok);
  EXPECT_EQ(rolled_up + std::stoll(split(line.line, ',')[4]), kThreads * kWrites);
}

TEST(Readln, ReadsLongLinesAndStripsLineEnds) {
  // Covers a very long line ended by "\r\n", a plain "\n", and a last line with no end at all,
  // which still counts as a line. After that ok turns false, which tells the end of input from an
  // empty line.
  std::istringstream in(std::string(100000, 'a') + "\r\nsecond\nlast");
  auto r = persist::Readln(in);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.line.size(), 100000u);
  EXPECT_EQ(persist::Readln(in).line, "second");
  EXPECT_EQ(persist::Readln(in).line, "last");
  EXPECT_FALSE(persist::Readln(in).ok);
  std::istringstream empty("");
  EXPECT_FALSE(persist::Readln(empty).ok);
}

// The client address over real HTTP on loopback, and a handler's usage
// record landing in the counter file of that client.
TEST_F(UsageDir, ClientAddressOfRealRequestsNamesTheCounterFile) {
  // The service's own server and route table; the handler records usage as
  // the produce handlers do.
  std::mutex seen_lock;
  std::vector<std::string> seen;
  // The route table outlives a test, so it is cleared first. It is cleared again after the server
  // stops, because the handler bound here refers to this function's locals.
  http::unbind_all_routes_for_testing();
  http::bind_route("/producetotopicstream",
                   [&](http::CounterStore&, const http::Request& req, http::Reply&) {
                     {
                       std::lock_guard g(seen_lock);
                       seen.push_back(ReadUserIP(req));
                     }
                     http::Form form;
                     // A failed ASSERT inside the lambda leaves the handler only; the test itself
                     // runs on.
                     ASSERT_FALSE(req.parse_form(form).has_value());
                     persist::record_write_usage(req, std::string(form.first("topic").value_or("")),
                                                 "na", -1, "na", 42);
                   });
  http::CounterStore store;
  http::HttpServer server(store);
  http::ServeOptions options;
  options.host = "127.0.0.1";
  ASSERT_TRUE(server.bind(options).has_value());
  // serve() needs a thread of its own, as the client below calls it from this one. The bind comes
  // first so that port() has a real port to report.
  std::thread serving([&] { (void)server.serve(); });
  const int port = server.port();

  struct Case {
    httplib::Headers headers;
    std::string expect_prefix;
  };
  // X-Real-Ip wins over X-Forwarded-For, whatever the case of the header name, and an empty value
  // falls back to the connection's address. Prefixes are compared because the port of that
  // connection isn't known beforehand.
  const Case cases[] = {
      {{{"X-Real-Ip", "10.0.0.5"}}, "10.0.0.5"},
      {{{"x-real-ip", "10.0.0.6"}, {"X-Forwarded-For", "10.9.9.9"}}, "10.0.0.6"},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1, 10.0.0.2"},
      {{{"X-Real-Ip", ""}}, "127.0.0.1:"},  // remote address and port
      {{{"X-Real-Ip", "../../outside"}}, "../../outside"},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    auto res = client.Get("/producetotopicstream?topic=t", c.headers);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
  }
  // The query is percent-decoded to "../../secret" before it reaches the recorder, which then
  // escapes it again for the file name.
  auto res = client.Get("/producetotopicstream?topic=..%2F..%2Fsecret",
                        httplib::Headers{{"X-Real-Ip", "10.0.0.5"}});
  ASSERT_TRUE(res);
  server.stop();
  serving.join();
  http::unbind_all_routes_for_testing();

  // The extra entry is the separate request above. Each request waits for its reply before the
  // next is sent, so seen[i] belongs to cases[i].
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(seen[i].starts_with(cases[i].expect_prefix)) << seen[i];
  }
  EXPECT_NE(seen[3], "127.0.0.1:0");  // the connection's own port

  // The writers run in tasks of their own: wait for their files.
  const std::string today = persist::usage_today();
  const fs::path expected[] = {
      logs() / "t-10.0.0.5-write.txt",
      logs() / ("t-10.0.0.5-" + today + "-actwrite.txt"),
      logs() / "t-%2E.%2F..%2Foutside-write.txt",
      logs() / "%2E.%2F..%2Fsecret-10.0.0.5-write.txt",
  };
  // One deadline shared by all the files, so a record that never arrives fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const auto& f : expected) {
    // A counter file is complete once its record line has ended.
    while ((!fs::exists(f) ||
            !slurp(f).ends_with(f.string().ends_with("actwrite.txt") ? "1" : "\n")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  EXPECT_EQ(split(slurp(logs() / "t-10.0.0.5-write.txt"), ',')[4], "42");
  for (const auto& f : all_files(root())) {
    EXPECT_EQ(fs::path(f).parent_path(), fs::path("work/tarvologs")) << f;
  }
}

TEST_F(UsageDir, RecordingIsOffWhenTheSettingSaysSo) {
  core::set_setting("WRITETOTARVODB", "0");
  EXPECT_FALSE(persist::usage_recording_on());
  // An empty setting counts as on; of the values tried here, "0" alone switches recording off.
  core::set_setting("WRITETOTARVODB", "");
  EXPECT_TRUE(persist::usage_recording_on());
  core::set_setting("WRITETOTARVODB", "1");
  EXPECT_TRUE(persist::usage_recording_on());
}
