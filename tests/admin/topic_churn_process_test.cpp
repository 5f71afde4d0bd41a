// Topics deleted and made again while they are in use, through the started
// binary on cluster S: two clients delete and make again two names over and
// over while others write to them one value at a time and in bulk, read their
// newest windows and raise their partition counts. The process lives through
// it, every call is answered within its bound, and SIGTERM afterwards ends
// the process within the bound the operations guide gives, by that signal.
//
// The Kafka client keeps state per topic name and per topic id (metadata
// cache, partitions, fetchers); a name whose id changes under a read or a
// write is what this drives at, on every route that touches the topic.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/settings_table.hpp"
#include "kafka/client_closer.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "support/load_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarvo::test::unique_prefix;

// How long the clients keep at it: the client library of old died within a
// few seconds of such a mix.
constexpr auto kChurn = 25s;
// Every call is answered within this (the slowest routes here wait at most
// 30 s for a send or an administration client, and a read ends after ten idle
// seconds); a call still open after it counts as unanswered.
constexpr int kCallBoundSeconds = 90;
// docs/operations.md, "Signals.": the process ends within this of a SIGTERM,
// whatever replies are open: the producers' delivery time at a stop (the
// default STOPDELIVERYSECONDS, checked below) and the time their lost lines get.
constexpr auto kDefaultStopDelivery = 5s;
constexpr auto kSignalBound = kDefaultStopDelivery + tarvo::kafka::kStopReportTime;

// Calls made, answered (by status) and unanswered (by the client's error),
// per route.
class Tally {
 public:
  void answered(const std::string& route, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[route].statuses[status]++;
    // The kinds of answer, by their start (ids and offsets cut off).
    routes_[route].bodies[body.substr(0, 60)]++;
  }
  void unanswered(const std::string& route, httplib::Error error) {
    std::lock_guard lock(mu_);
    routes_[route].errors[httplib::to_string(error)]++;
    unanswered_++;
  }
  int unanswered() const {
    std::lock_guard lock(mu_);
    return unanswered_;
  }
  std::map<std::string, int> answered_per_route() const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& [route, r] : routes_)
      for (const auto& [status, n] : r.statuses) out[route] += n;
    return out;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    for (const auto& [route, r] : routes_) {
      out << route << ":";
      for (const auto& [status, n] : r.statuses) out << " " << n << "x" << status;
      for (const auto& [error, n] : r.errors) out << " " << n << "x<" << error << ">";
      out << "\n";
      for (const auto& [body, n] : r.bodies) out << "  " << n << "x " << body << "\n";
    }
    return out.str();
  }

 private:
  struct Route {
    std::map<int, int> statuses;
    std::map<std::string, int> errors;
    std::map<std::string, int> bodies;
  };
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  int unanswered_ = 0;
};

// Threads of the process's Kafka clients (librdkafka names them "rdk:...").
int client_threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    if (tarvo::test::slurp(it->path() / "comm").starts_with("rdk:")) n++;
  return n;
}

class TopicChurn : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.served) << service.process->out(); }

  // One call, bounded; its outcome goes to the tally. The body ("" when none came).
  std::string call(const std::string& route, httplib::Params form) {
    auto client = service.client(kCallBoundSeconds);
    const auto r = route == "/consumefromtopic"
                       ? client.Get(route, form, httplib::Headers{}, httplib::Progress{})
                       : client.Post(route, form);
    if (!r) {
      tally.unanswered(route, r.error());
      return "";
    }
    tally.answered(route, r->status, r->body);
    return r->body;
  }

  static httplib::Params topic_details(const std::string& topic, int partitions) {
    return {{"tarvotoken", "ADMINTOKEN"},
            {"topic", topic},
            {"companyname", "acme"},
            {"contactname", "ann"},
            {"contactemail", "ann@acme.example"},
            {"description", "churn"},
            {"location", "lab"},
            {"replicationfactor", "1"},
            {"numpartitions", std::to_string(partitions)},
            {"enabletls", "0"}};
  }

  tarvo::test::LoadService service;
  Tally tally;
};

TEST_F(TopicChurn, ProcessLivesEveryCallIsAnsweredAndSigtermEndsIt) {
  const std::vector<std::string> names{unique_prefix("churn-a"), unique_prefix("churn-b")};
  // The long-lived clients (the shared producers) before any call.
  const int idle_clients = client_threads(service.process->pid());
  for (const auto& name : names) call("/createtopics", topic_details(name, 2));

  // What each kind of client does once, on the name it is handed.
  using Step = std::function<void(const std::string& name, std::mt19937& rng)>;
  const Step remake = [&](const std::string& name, std::mt19937& rng) {
    call("/deletetopics", {{"tarvotoken", "ADMINTOKEN"}, {"topic", name}, {"enabletls", "0"}});
    call("/createtopics", topic_details(name, 1 + static_cast<int>(rng() % 3)));
  };
  const Step produce = [&](const std::string& name, std::mt19937& rng) {
    call("/producetotopic", {{"tarvotoken", "USERTOKEN"},
                             {"topic", name},
                             {"producerid", "p"},
                             {"externalprediction", std::to_string(rng() % 1000)}});
  };
  const Step bulk = [&](const std::string& name, std::mt19937& rng) {
    std::string values;
    for (int i = 0; i < 40; i++) values += (i ? "," : "") + std::to_string(rng() % 1000);
    const std::string body = call("/producetotopicbulk", {{"tarvotoken", "USERTOKEN"},
                                                          {"topic", name},
                                                          {"producerid", "p"},
                                                          {"externalprediction", values},
                                                          {"partitionsize", "10"}});
    // Refused at once while the name is not registered: a short pause keeps
    // these writers from taking the processor the others need.
    if (body.find("not active") != std::string::npos) std::this_thread::sleep_for(5ms);
  };
  const Step consume = [&](const std::string& name, std::mt19937&) {
    call("/consumefromtopic", {{"tarvotoken", "USERTOKEN"},
                               {"topic", name},
                               {"companyname", "acme"},
                               {"rollbackoffsets", "20"},
                               {"topicid", "-999"}});
  };
  const Step raise = [&](const std::string& name, std::mt19937& rng) {
    call("/modifytopicdetails", {{"tarvotoken", "ADMINTOKEN"},
                                 {"topic", name},
                                 {"partition", std::to_string(2 + rng() % 5)},
                                 {"enabletls", "0"}});
  };
  struct Client {
    const Step* step;
    int count;
  };
  const std::vector<Client> mix{
      {&remake, 2}, {&produce, 4}, {&bulk, 3}, {&consume, 5}, {&raise, 2}};

  const auto until = Clock::now() + kChurn;
  {
    std::vector<std::jthread> clients;
    unsigned seed = 1;
    for (const Client& c : mix)
      for (int i = 0; i < c.count; i++, seed++)
        clients.emplace_back([&, step = c.step, seed] {
          std::mt19937 rng(seed);
          // Each client starts on its own name and then takes either.
          for (std::size_t n = seed; Clock::now() < until && !service.process->ended(); n++)
            (*step)(names[(n + rng() % 2) % names.size()], rng);
        });
  }  // every client has had its last answer here (or given up on it)

  ASSERT_FALSE(service.process->ended())
      << "the process died (status " << *service.process->wait(0s) << "):\n"
      << service.process->err().substr(0, 4000) << "\n"
      << tally.summary();
  EXPECT_EQ(tally.unanswered(), 0) << tally.summary();
  // Every kind of call was made and answered, so each route took part.
  const auto answered = tally.answered_per_route();
  for (const char* route : {"/deletetopics", "/createtopics", "/producetotopic",
                            "/producetotopicbulk", "/consumefromtopic", "/modifytopicdetails"})
    EXPECT_GT(answered.count(route) ? answered.at(route) : 0, 0) << route << "\n"
                                                                 << tally.summary();
  // Still serving.
  EXPECT_TRUE(service.process->areyoubusy("127.0.0.1", service.port));
  // Every client the calls made is closed once idle: none is held by something
  // of it that was never given back, so their threads go (idle read clients
  // close after five seconds, the closer's threads after two).
  const auto quiet_by = Clock::now() + 60s;
  int left = client_threads(service.process->pid());
  while (left > idle_clients && Clock::now() < quiet_by) {
    std::this_thread::sleep_for(100ms);
    left = client_threads(service.process->pid());
  }
  EXPECT_LE(left, idle_clients) << "Kafka client threads still there a minute after the calls";

  // The names go; the process then ends by the signal it is sent.
  for (const auto& name : names)
    call("/deletetopics", {{"tarvotoken", "ADMINTOKEN"}, {"topic", name}, {"enabletls", "0"}});
  const auto sent = Clock::now();
  service.process->send(SIGTERM);
  const auto status = service.process->wait(kSignalBound + 5s);
  ASSERT_TRUE(status) << "still running " << kSignalBound.count() + 5 << " s after SIGTERM";
  EXPECT_LE(Clock::now() - sent, kSignalBound);
  EXPECT_EQ(*status, 128 + SIGTERM);
  std::cout << tally.summary();
}

// The bound above and the closer's figures are the ones the operations guide gives.
TEST(TopicChurnGuide, SignalBoundAndCloserFiguresAreTheGuides) {
  const std::string guide =
      tarvo::test::slurp(std::filesystem::path(TARVO_SOURCE_DIR) / "docs" / "operations.md");
  std::string flat;
  for (char c : guide)
    if (!(std::isspace(static_cast<unsigned char>(c)) && !flat.empty() && flat.back() == ' '))
      flat += std::isspace(static_cast<unsigned char>(c)) ? ' ' : c;
  EXPECT_NE(flat.find("within " + std::to_string(kSignalBound.count()) +
                      " seconds of the signal with the default `STOPDELIVERYSECONDS`"),
            std::string::npos);
  // The supervisor's grace the guide asks for: at least that bound, and it
  // advises one longer than it.
  EXPECT_NE(flat.find("must be at least that bound"), std::string::npos);
  EXPECT_NE(flat.find("longer than that bound: `STOPDELIVERYSECONDS` plus 10 s (" +
                      std::to_string(kDefaultStopDelivery.count() + 10) + " s with the default)"),
            std::string::npos);
  const auto* stop_delivery = tarvo::core::find_setting("STOPDELIVERYSECONDS");
  ASSERT_NE(stop_delivery, nullptr);
  EXPECT_EQ(stop_delivery->fallback, std::to_string(kDefaultStopDelivery.count()));
  EXPECT_NE(flat.find("within `STOPDELIVERYSECONDS` plus " +
                      std::to_string(tarvo::kafka::kStopReportTime.count()) + " s"),
            std::string::npos);
  // The closer's figures, as the guide words them.
  const char* const words[] = {"zero", "one",   "two",   "three", "four", "five",
                               "six",  "seven", "eight", "nine",  "ten"};
  static_assert(tarvo::kafka::kMaxCloserThreads <= 10 &&
                tarvo::kafka::kCloserIdle.count() <= 10000);
  EXPECT_NE(flat.find(std::string("by at most ") + words[tarvo::kafka::kMaxCloserThreads] +
                      " closer threads, which leave after " +
                      words[tarvo::kafka::kCloserIdle.count() / 1000] + " idle seconds"),
            std::string::npos);
  static_assert(tarvo::kafka::kCloserRetryMax.count() % 1000 == 0 &&
                tarvo::kafka::kCloserRetryMax.count() <= 10000);
  EXPECT_NE(flat.find("for a closer thread again after " +
                      std::to_string(tarvo::kafka::kCloserRetryFirst.count()) +
                      " ms, doubling the pause up to " +
                      words[tarvo::kafka::kCloserRetryMax.count() / 1000] + " second"),
            std::string::npos);
}

}  // namespace
