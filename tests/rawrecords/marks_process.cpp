// A process of its own that runs the custom-JSON condition branch over a
// window on a test database, for the tests that show marks written by one
// process suppressing hits in another.
//
// Arguments: host:port user database output_topic window_file condition
// (the password comes in TARVO_TEST_MYSQL_PASSWORD). Prints "SENT <n>", the
// number of hit records handed to its sink; exit status 0 when the driver ran.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/logline.hpp"
#include "rawrecords/customjson_driver.hpp"

namespace {

class CountingSink : public tarvo::preprocess::RecordSink {
 public:
  tarvo::preprocess::SinkResult send(const std::string&, const std::string&,
                                     const std::string&) override {
    std::lock_guard lock(mu);
    ++sent;
    return {"", "0", std::to_string(sent)};
  }
  void send_array(const std::string&, const std::vector<std::string>&, const std::string&,
                  std::int64_t) override {}
  std::mutex mu;
  int sent = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  tarvo::core::set_tarvodebug("0");
  tarvo::persist::MysqlConfig config;
  config.hostname = argv[1];
  config.user = argv[2];
  const char* password = std::getenv("TARVO_TEST_MYSQL_PASSWORD");
  config.password = password != nullptr ? password : "";
  config.database = argv[3];
  config.drivername = "mysql";
  std::ifstream in(argv[5]);
  std::stringstream window;
  window << in.rdbuf();

  tarvo::rawrecords::CustomJsonRequest r;
  r.myjson = window.str();
  r.jsoncriteria =
      "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~datetime=ts~"
      "msgid=id";
  r.maintopic = argv[4];
  r.condition = argv[6];
  r.rawtopic = r.mainsourcetopic = "raw";
  auto sink = std::make_shared<CountingSink>();
  tarvo::rawrecords::CustomJsonServices s;
  s.sink = sink;
  s.mysql = config;
  s.env = tarvo::preprocess::RecordEnv::system();
  s.TARVODEBUG = "0";
  s.cluster = "S:9092";
  s.now = [] { return std::chrono::system_clock::now(); };
  s.wait = true;
  const auto done = tarvo::rawrecords::parsecustomjson(r, s);
  std::printf("SENT %d\n", sink->sent);
  return done ? 0 : 1;
}
