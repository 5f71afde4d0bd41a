// RTMS window files: names, lines, duplicate removal, locks and the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "anomaly/rtms/files.hpp"
#include "common/split.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"

namespace rtms = tarvo::anomaly::rtms;
namespace fs = std::filesystem;

namespace {

// Builds a result for stream "s" with topic id and uid left at their defaults, which are printed
// as -1. An empty found text gives the no-match form: "na" with zero result and occurrences.
rtms::Rtmsresult result(const std::string& group, const std::string& found) {
  rtms::Rtmsresult r;
  r.entitytopic = "na";
  r.topic = "s";
  r.searchval = group;
  r.searchtermsdash = group;
  r.searchtext = found.empty() ? "na" : found;
  // The comma is deliberate input for window_line, which has to turn it into a space.
  r.datetimes = "Mon, 14 Dec 2026 10:00:00.0000 UTC";
  r.result = found.empty() ? 0 : 1;
  r.occurs = found.empty() ? 0 : 2;
  return r;
}

TEST(RtmsFiles, NamesAndLines) {
  EXPECT_EQ(rtms::replaceallchars("@Disk Full"), "diskfull");
  EXPECT_EQ(rtms::replaceallchars("rgx:ERROR \\d+PANIC"), "rgxerrordpanic");
  // Of this row of punctuation "-", "_", "~" and ";" survive; the rest is dropped, not replaced.
  EXPECT_EQ(rtms::replaceallchars("a-b_c~d;e:,. /+?><{}[]()#%&\\*=|$\"'@!"), "a-b_c~d;e");
  auto r = result("@diskfull", "[Topic=s][MessageFound=(disk, full)][UserSearch=(disk)];");
  // Differs from searchval on purpose: the file name comes from searchval, the last terms column
  // from this field.
  r.searchtermsdash = "@disk:full;x";
  EXPECT_EQ(rtms::window_file("/f", r), "/f/s_diskfull.txt");
  // The ten columns are id, uid, stream, found text, time, result, entity topic, occurrences,
  // terms with ";{s", and the path: the comma inside the braces makes the tenth. A ";" in the
  // terms becomes a space, while the one closing the found block stays.
  EXPECT_EQ(rtms::window_line(r, "/f/s_diskfull.txt"),
            "-1,-1,s,[Topic=s][MessageFound=(disk  full)][UserSearch=(disk)];,Mon  14 Dec 2026 "
            "10:00:00.0000 UTC,1.00,na,2.00,@disk:full x;{s,/f/s_diskfull.txt}\n");
  // Long groups are cut to 50 bytes; groups differing after that share a file.
  const std::string long_group(60, 'a');
  EXPECT_EQ(rtms::window_file("/f", result(long_group, "")),
            rtms::window_file("/f", result(long_group + "b", "")));
  // Once a topic id is set it replaces the search group in the file name.
  r.topicid = 7;
  EXPECT_EQ(rtms::window_file("/f", r), "/f/s_7.txt");
  for (const char* bad : {"", ".", "..", "../x", "a/b"})
    EXPECT_FALSE(rtms::stream_name_allowed(bad));
  // The explicit length keeps the NUL and the "b" after it; a plain literal would end at "a" and
  // test a different name.
  EXPECT_FALSE(rtms::stream_name_allowed(std::string("a\0b", 3)));
  EXPECT_TRUE(rtms::stream_name_allowed(" b"));
}

// Whatever a message, a uid, a time or the terms hold, a result is one line
// of ten columns whose key is its first three columns and first found block.
TEST(RtmsFiles, FieldsWithBreaksCommasAndQuotesStayInTheirColumns) {
  // One value with every character that could break a line or column; each case puts it into a
  // different field. In the found text a ";" is added, since a found block ends with one.
  const std::string nasty = "a,b\r\nc\"d\\e;f\n";
  struct Case {
    const char* field;
    void (*set)(rtms::Rtmsresult&, const std::string&);
  } cases[] = {
      {"found text", [](rtms::Rtmsresult& r, const std::string& v) { r.searchtext = v + ";"; }},
      {"uid", [](rtms::Rtmsresult& r, const std::string& v) { r.mainuid = v; }},
      {"time", [](rtms::Rtmsresult& r, const std::string& v) { r.datetimes = v; }},
      {"entity topic", [](rtms::Rtmsresult& r, const std::string& v) { r.entitytopic = v; }},
      {"terms", [](rtms::Rtmsresult& r, const std::string& v) { r.searchtermsdash = v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = result("@disk", "[Topic=s][MessageFound=(disk)];");
    c.set(r, nasty);
    const std::string line = rtms::window_line(r, "/f/s_disk.txt");
    // The first line feed has to be the last character, which proves there is just one.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    const auto lines = rtms::file_lines(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(tarvo::common::split(lines[0], ',').size(), 10u) << line;
    EXPECT_NE(line.find("\"d\\e"), std::string::npos) << line;  // quotes and backslashes stay
    EXPECT_TRUE(line.ends_with(";{s,/f/s_disk.txt}\n")) << line;
  }
  // A ";" in the uid does not cut the key: two results that differ only in
  // the uid after it are two lines.
  auto a = result("@disk", "[m1];"), b = a;
  a.mainuid = "u;1";
  b.mainuid = "u;2";
  const auto kept = rtms::without_duplicates(
      rtms::file_lines(rtms::window_line(a, "/p") + rtms::window_line(b, "/p")));
  EXPECT_EQ(kept.size(), 2u);
}

TEST(RtmsFiles, DuplicateRemoval) {
  // A and A2 differ in their time alone, as do N1 and N2 below, so these pairs show that the time
  // is not part of the key.
  const std::string A = "-1,-1,s,[Topic=s][MessageFound=(a)];,t1,1.00,na,1.00,a;{s,p}";
  const std::string A2 = "-1,-1,s,[Topic=s][MessageFound=(a)];,t2,1.00,na,1.00,a;{s,p}";
  const std::string B = "-1,-1,s,[Topic=s][MessageFound=(b)];,t1,1.00,na,1.00,a;{s,p}";
  const std::string N1 = "-1,-1,s,na,t1,0.00,na,0.00,a;{s,p}";
  const std::string N2 = "-1,-1,s,na,t2,0.00,na,0.00,a;{s,p}";
  struct Case {
    std::string name;
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"different keys keep their order", {A, B}, {A, B}},
      {"a repeated key keeps the line above", {A, B, A2}, {A, B}},
      {"only no-match lines keep the top one", {N1, N2}, {N1}},
      {"found line and the topmost no-match line", {A, N1, N2}, {A, N1}},
      {"short lines go", {"x", "", A}, {A}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtms::without_duplicates(c.in), c.out);
  }
  // A line with a match is keyed by everything before its first ";". A no-match line is keyed by
  // its "{stream,path}" tail, so one such line is kept however often the search finds nothing.
  EXPECT_EQ(rtms::line_key(N1), "{s,p}");
  EXPECT_EQ(rtms::line_key(A), "-1,-1,s,[Topic=s][MessageFound=(a)]");
}

TEST(RtmsFiles, AppendsMakeTheFolderAndTouchEachFileOnce) {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  rtms::FileOptions opt;
  // This root does not exist, so the files go to ./rawdata under the working directory, which
  // ScopedCwd has moved into dir.
  opt.rawdata = (dir.path() / "absent").string();
  // Three results in two lists name two files: "disk" comes twice but is returned once.
  const auto touched = rtms::writetortmsfiles(
      {{result("disk", "[Topic=s][MessageFound=(disk)];"), result("full", "")},
       {result("disk", "[Topic=s][MessageFound=(disk)];")}},
      opt);
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_EQ(touched[0], "./rawdata/rtms/s_disk.txt");
  struct stat st {};
  ASSERT_EQ(::stat("./rawdata/rtms", &st), 0);
  // The mask keeps the permission bits alone; the new folder is open to its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same first match found again was removed.
  const auto lines = rtms::file_lines(tarvo::test::slurp("./rawdata/rtms/s_disk.txt"));
  EXPECT_EQ(lines.size(), 1u);
  // Entries in the lock table last only as long as a file is in use, so none may remain after the
  // call.
  EXPECT_EQ(rtms::file_lock_entries(), 0u);
  // With the root present, the folder lives under it.
  fs::create_directory(dir.path() / "root");
  opt.rawdata = (dir.path() / "root").string();
  EXPECT_EQ(rtms::rtms_folder(opt), opt.rawdata + "/rtms");
}

TEST(RtmsFiles, ConcurrentRequestsOnOneFileKeepEveryLineWhole) {
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  rtms::FileOptions opt;
  opt.rawdata = (dir.path() / "absent").string();
  for (int round = 0; round < 50; round++) {
    // Goes out of scope at the end of each round, which joins both threads: two calls compete at a
    // time, and rounds never overlap.
    std::vector<std::jthread> requests;
    for (int k = 0; k < 2; k++)
      requests.emplace_back([&, k] {
        // round * 2 + k gives each call its own number from 0 to 99, and the padding makes the
        // lines long, so mixed-up writes would show.
        const std::string found = "[Topic=s][MessageFound=(m" + std::to_string(round * 2 + k) +
                                  std::string(3000, 'x') + ")];";
        rtms::writetortmsfiles({{result("disk", found)}, {result("disk", found)}}, opt);
      });
  }
  const auto lines = rtms::file_lines(tarvo::test::slurp("./rawdata/rtms/s_disk.txt"));
  // 50 rounds of two calls with two equal results each make 200 results, of which 100 have
  // distinct keys.
  ASSERT_EQ(lines.size(), 100u);  // one per distinct first match, duplicates gone
  for (const auto& l : lines) {
    // 29 is the length of the expected tail. Checking both the end and the start of a line shows
    // that it was not cut or joined to another.
    EXPECT_EQ(l.substr(l.size() - 29), "{s,./rawdata/rtms/s_disk.txt}");
    EXPECT_EQ(l.rfind("-1,-1,s,", 0), 0u);
  }
  EXPECT_EQ(rtms::file_lock_entries(), 0u);
}

TEST(RtmsFiles, UnwritablePlacesWriteNothing) {
  // The tests run as root, which writes into read-only folders; a file where
  // the folder or window file should be refuses the same way.
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  rtms::FileOptions opt;
  opt.rawdata = (dir.path() / "absent").string();
  opt.append_pause = std::chrono::milliseconds(1);
  // A plain file named rawdata keeps the folder from being created; the returned list is empty
  // because no file was written.
  tarvo::test::spit("rawdata", "not a folder");
  EXPECT_TRUE(rtms::writetortmsfiles({{result("disk", "")}}, opt).empty());
  fs::remove("rawdata");
  // Now the folders exist, but a directory sits at the window file's own path, so opening it for
  // writing fails.
  fs::create_directories("rawdata/rtms/s_disk.txt");
  EXPECT_TRUE(rtms::writetortmsfiles({{result("disk", "")}}, opt).empty());
  // The lock entries have to be released on the failing paths as well.
  EXPECT_EQ(rtms::file_lock_entries(), 0u);
}

}  // namespace
