// Reading the service's log lines in tests, through the log module's sink
// (nothing is redirected at the file-descriptor level, so output of other
// libraries never mixes in, and a failing test cannot leave stdout captured).
//
//   tarvo::test::LogCapture log;            // lines go here until `log` ends
//   do_something();
//   EXPECT_NE(log.text().find("ERROR [x"), std::string::npos) << log.text();
//
//   std::string out = tarvo::test::captured([&] { do_something(); });
//
// text() is what standard output would have shown: every line with its "\n";
// lines() are the printed lines without their line ends (a plain text of
// several lines stays one entry). Lines that a log gate holds back are not
// printed and so not captured.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

class LogCapture {
 public:
  LogCapture();   // installs the capturing sink
  ~LogCapture();  // puts back the sink that was there before
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  std::vector<std::string> lines() const;
  bool contains(std::string_view part) const;
  // The text so far, and starts afresh.
  std::string take();

 private:
  struct State;
  std::shared_ptr<State> state_;
  struct Previous;
  std::unique_ptr<Previous> previous_;
};

// What the body logged.
template <typename F>
std::string captured(F&& body) {
  LogCapture capture;
  body();
  return capture.text();
}

// A capture that spans statements without a scope: start, then stop returns
// the text logged in between. Starting again drops an unfinished capture.
void start_log_capture();
std::string stop_log_capture();

// What the body wrote to the process's standard output (file descriptor 1),
// for the few texts that are not log lines (usage, banners). Log lines are
// there only while no sink is installed.
std::string standard_output_of(const std::function<void()>& body);
// The same for standard error (file descriptor 2), where librdkafka's own
// warnings go when a handle has no log callback.
std::string standard_error_of(const std::function<void()>& body);

}  // namespace tarvo::test
