// A process of its own that assigns entity ids on a test database, for the
// tests that need a second service on one database.
//
// Arguments: host:port user database first last start_at_ms [bootstrap topic]
// (the password comes in TARVO_TEST_MYSQL_PASSWORD). It assigns ids to the
// uids c<first>..c<last> from a window of their records or, with a topic, to
// the entities of that topic's newest window read through the window reader
// (before the start time), starting at the wall clock time start_at_ms (so two
// processes ask at the same moment), and prints one "ID <uid> <id>" line per
// uid (log lines go to the same output); exit status 0 when every uid got an
// id and there were last - first + 1 of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kafka/kafkaconfig.hpp"
#include "rawrecords/entityids.hpp"
#include "streams/window_reader.hpp"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) return 2;
  tarvo::persist::MysqlConfig config;
  config.hostname = argv[1];
  config.user = argv[2];
  const char* password = std::getenv("TARVO_TEST_MYSQL_PASSWORD");
  config.password = password != nullptr ? password : "";
  config.database = argv[3];
  config.drivername = "mysql";
  const int first = std::atoi(argv[4]);
  const int last = std::atoi(argv[5]);
  const auto start_at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(argv[6])));

  std::string window;
  if (argc == 9) {
    tarvo::kafka::make_startup_kafka_configs();
    const auto details = tarvo::streams::consumetopicstream(-1, {argv[8]}, argv[7], 0, 100, 1000, 4,
                                                            -999, {}, {""}, "");
    window = tarvo::streams::Preprocessdata(details.text);
  } else {
    std::string records;
    for (int i = first; i <= last; ++i) {
      if (!records.empty()) records += ",";
      records +=
          R"({"resourceType":"Observation","subject":{"reference":"c)" + std::to_string(i) + "\"}}";
    }
    window = R"({"Preprocessdata":[{"StreamTopicDetails":{"Topic":"s","TopicReads":[)" + records +
             "]}}]}";
  }
  std::this_thread::sleep_until(start_at);
  const auto r = tarvo::rawrecords::getqelid(
      {.myjson = window,
       .filter = "uid=subject.reference,filter:resourceType=Observation",
       .usemysql = 1,
       .mysql = &config});
  if (!r.ids) return 1;
  for (const auto& uid : r.uniquedsns) {
    const auto id = r.ids->find(uid);
    if (id == r.ids->end()) return 1;
    std::printf("ID %s %lld\n", uid.c_str(), static_cast<long long>(id->second));
  }
  return static_cast<int>(r.ids->size()) == last - first + 1 ? 0 : 1;
}
