// The started binary under concurrent load and under thread and descriptor
// limits: thread and descriptor peaks, whole answers, refusals of oversized
// lists, and work that stops when its client leaves.
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "support/load_service.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::filled_topic;
using tarvo::test::PeakSampler;
using tarvo::test::TarvoLimits;

// One service in its own folder, serving on loopback.
struct Service : tarvo::test::LoadService {
  explicit Service(TarvoLimits limits = {}, const std::string& extra_env = "",
                   std::map<std::string, std::string> process_env = {})
      : LoadService(limits, extra_env, std::move(process_env)) {
    EXPECT_TRUE(served) << process->out() << process->err();
  }
};

// Partition -> offsets of the records of one /consumefromtopic reply.
std::map<int, std::set<std::int64_t>> window_of(const std::string& body) {
  std::map<int, std::set<std::int64_t>> offsets;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("StreamTopicDetails")) return offsets;
  for (const auto& r : doc["StreamTopicDetails"]["TopicReads"])
    offsets[r["Partition"].get<int>()].insert(r["Offset"].get<std::int64_t>());
  return offsets;
}

constexpr int kPartitions = 64;
constexpr int kPerPartition = 15;
constexpr int kRollback = 10;  // the newest 11 of each partition

std::string consume_target(const std::string& topic) {
  return "/consumefromtopic?topic=" + topic + "&companyname=acme&tarvotoken=USERTOKEN" +
         "&rollbackoffsets=" + std::to_string(kRollback) + "&topicid=-999";
}

// True when the reply holds the newest window of every partition.
::testing::AssertionResult whole_window(const std::string& body) {
  const auto offsets = window_of(body);
  if (offsets.size() != static_cast<std::size_t>(kPartitions))
    return ::testing::AssertionFailure()
           << offsets.size() << " partitions in the reply: " << body.substr(0, 300);
  std::set<std::int64_t> newest;
  for (std::int64_t o = kPerPartition - kRollback - 1; o < kPerPartition; o++) newest.insert(o);
  for (const auto& [p, got] : offsets)
    if (got != newest) return ::testing::AssertionFailure() << "partition " << p << " incomplete";
  return ::testing::AssertionSuccess();
}

// Twenty reads of a 64-partition topic at once share the process's budget of
// partition reads: the thread count stays far below one thread (and one
// Kafka client) per partition per call, and every read has its whole window.
TEST(LoadProcess, ConcurrentReadsOfAManyPartitionTopicShareOneBudget) {
  const std::string topic = filled_topic("load64", kPartitions, kPerPartition);
  Service s;
  const long idle = s.process->threads();
  PeakSampler peak(*s.process);
  std::vector<std::future<std::pair<int, std::string>>> calls;
  for (int i = 0; i < 20; i++)
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = s.client().Get(consume_target(topic));
      return std::make_pair(r ? r->status : -1, r ? r->body : std::string());
    }));
  for (auto& c : calls) {
    const auto [status, body] = c.get();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(whole_window(body));
  }
  peak.stop();
  std::printf("idle threads %ld, peak threads %ld, peak descriptors %ld, peak RSS %ld kB\n", idle,
              peak.threads, peak.descriptors, peak.rss_kb);
  EXPECT_LT(peak.threads, 600);
  EXPECT_LE(s.threads_down_to(idle + 5, 30s), idle + 5) << "threads left after the reads";
}

// How the process ended, for failure messages: its exit status or the
// signal that ended it.
std::string how_it_ended(tarvo::test::TarvoProcess& p) {
  const auto status = p.wait(std::chrono::seconds(0));
  if (!status) return "still running";
  if (*status > 128)
    return "ended by signal " + std::to_string(*status - 128) + " (" + strsignal(*status - 128) +
           ")";
  return "exited with status " + std::to_string(*status);
}

// Partitions of one /consumefromstreamtopic reply: its "Dataset_<p>_<offset>" keys.
std::set<int> channel_partitions(const std::string& body) {
  std::set<int> partitions;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("TopicReads")) return partitions;
  for (const auto& [key, value] : doc["TopicReads"].items()) {
    (void)value;
    if (key.starts_with("Dataset_")) partitions.insert(std::stoi(key.substr(8)));
  }
  return partitions;
}

std::string stream_target(const std::string& topic) {
  return "/consumefromstreamtopic?topic=" + topic +
         "&companyname=acme&tarvotoken=USERTOKEN&protocol=tcp&delay=1";
}

// What one call of a burst got.
struct Outcome {
  int status = -1;
  bool whole = false;
  bool refused = false;  // any error object
  std::string body;
};

// A burst of twenty calls at once: window reads, and every fourth a
// single-topic channel read.
std::vector<Outcome> burst(const tarvo::test::LoadService& s, const std::string& topic) {
  std::vector<std::future<Outcome>> calls;
  for (int i = 0; i < 20; i++)
    calls.push_back(std::async(std::launch::async, [&, i] {
      Outcome o;
      auto r = s.client().Get(i % 4 == 3 ? stream_target(topic) : consume_target(topic));
      if (!r) return o;
      o.status = r->status;
      o.body = r->body;
      const auto doc = nlohmann::json::parse(r->body, nullptr, false);
      o.refused = doc.is_object() && doc.size() == 1 && doc.contains("ERROR");
      o.whole = i % 4 == 3 ? channel_partitions(r->body).size() == kPartitions
                           : static_cast<bool>(whole_window(r->body));
      return o;
    }));
  std::vector<Outcome> outcomes;
  for (auto& c : calls) outcomes.push_back(c.get());
  return outcomes;
}

// The room a thread limit leaves the service in the next test: the idle
// service (about 15 threads) and one read of a many-partition topic (a worker
// and a Kafka client of three threads for each of the LoadService::kBudget
// partition reads that run at once: about 65 more), with some to spare, but
// far from what twenty reads at once would like (about 150).
constexpr long kRoomForOneRead = 100;

// Under a thread limit (an ordinary account's `ulimit -u`) with room for one
// read but not for twenty, a burst of reads cannot all have the threads they
// would like: every call still answers, either with its whole window or with
// an error object (the partitions could not be counted, or a partition could
// not be read) -- never part of a window, or none, as if it were all of it.
// The process does not end. Once the burst is over its threads come back
// (connection threads leave after ten seconds without a connection, idle
// Kafka clients after five), and a read then has its whole window again.
// Until then the room may still be taken, so a read may be refused: what is
// waited for is the threads, not a time a busy machine stretches.
// Window reads and single-topic channel reads both.
TEST(LoadProcess, UnderAThreadLimitEveryCallAnswersWholeOrWithAnError) {
  const std::string topic = filled_topic("loadlimit", kPartitions, kPerPartition);
  Service s(TarvoLimits{.thread_room = kRoomForOneRead});
  ASSERT_FALSE(s.process->ended()) << s.process->out() << s.process->err();
  // Run as another user, it still has the Kafka client it was built with.
  EXPECT_NE(s.process->out().find(std::string("Kafka client librdkafka ") + rd_kafka_version_str()),
            std::string::npos)
      << s.process->out().substr(0, 2000);
  const long idle = s.process->threads();
  const std::string not_whole =
      R"({"ERROR":"Not every partition could be read: no window is returned."})";
  PeakSampler peak(*s.process);
  const std::vector<Outcome> outcomes = burst(s, topic);
  int answered = 0, whole = 0, refused = 0, not_whole_windows = 0;
  for (const Outcome& o : outcomes) {
    answered += o.status == 200;
    whole += o.whole;
    refused += o.refused;
    not_whole_windows += o.body == not_whole;
    EXPECT_TRUE(o.whole || o.refused) << "neither whole nor refused: " << o.body.substr(0, 300);
  }
  peak.stop();
  const auto burst_over = std::chrono::steady_clock::now();
  std::printf(
      "under the limit: %d of 20 answered, %d whole, %d error objects (%d for partitions "
      "not read), idle threads %ld, peak threads %ld\n",
      answered, whole, refused, not_whole_windows, idle, peak.threads);
  EXPECT_EQ(answered, 20);
  ASSERT_FALSE(s.process->ended()) << "the process " << how_it_ended(*s.process) << "\n"
                                   << s.process->err();
  // The bound is generous: it ends a wait for threads that never leave.
  const long after = s.threads_down_to(idle, 120s);
  std::printf("threads back to %ld after %lld ms\n", after,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - burst_over)
                                         .count()));
  ASSERT_LE(after, idle) << "threads left after the burst";
  auto busy = s.client(10).Get("/areyoubusy");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 200);
  auto again = s.client().Get(consume_target(topic));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_TRUE(whole_window(again->body));
  EXPECT_FALSE(s.process->ended());
}

// The real user of a running process (its "Uid:" line).
uid_t uid_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::stoul(line.substr(4)));
  return 0;
}

// Short-lived processes of one user beside the service, as other programs
// of the same account run on a shared machine: `processes` at a time, each
// holding up to `max_threads` threads for a moment and then ending, so the
// room the account's thread limit leaves the service comes and goes.
class SameUserProcesses {
 public:
  SameUserProcesses(uid_t uid, int processes, int max_threads, unsigned seed)
      : thread_([=, this] { run(uid, processes, max_threads, seed); }) {}
  ~SameUserProcesses() {
    stop_ = true;
    thread_.join();
  }
  long started() const { return started_.load(); }

 private:
  static void* hold(void* ms) {
    ::usleep(static_cast<useconds_t>(*static_cast<int*>(ms)) * 1000);
    return nullptr;
  }
  // In the forked child: only calls that are safe after a fork.
  [[noreturn]] static void child(uid_t uid, int threads, int ms) {
    if (::setgid(tarvo::test::kNobody) != 0 || ::setuid(uid) != 0) ::_exit(1);
    pthread_t held[64];
    int made = 0;
    for (int i = 0; i < threads && i < 64; i++)
      if (::pthread_create(&held[made], nullptr, hold, &ms) == 0) made++;
    hold(&ms);
    for (int i = 0; i < made; i++) ::pthread_join(held[i], nullptr);
    ::_exit(0);
  }
  void run(uid_t uid, int processes, int max_threads, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<pid_t> live;
    while (!stop_) {
      std::erase_if(live, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
      while (static_cast<int>(live.size()) < processes) {
        const int threads = static_cast<int>(random() % (max_threads + 1));
        const int ms = 20 + static_cast<int>(random() % 300);
        const pid_t pid = ::fork();
        if (pid == 0) child(uid, threads, ms);
        if (pid < 0) break;
        live.push_back(pid);
        started_++;
      }
      std::this_thread::sleep_for(5ms);
    }
    for (pid_t pid : live) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> started_{0};
  std::thread thread_;
};

// Bursts of calls, one after another, against a service whose Kafka client
// is short of threads: the process never ends, and every call answers, with
// its whole window or with an error object.
void bursts_never_end_the_process(Service& s, const std::string& topic, int bursts,
                                  const std::string& setting) {
  int whole = 0, refused = 0;
  std::map<std::string, int> errors;
  for (int b = 0; b < bursts; b++) {
    const std::vector<Outcome> outcomes = burst(s, topic);
    for (std::size_t i = 0; i < outcomes.size(); i++) {
      const Outcome& o = outcomes[i];
      whole += o.whole;
      refused += o.refused;
      if (o.refused) errors[o.body.substr(0, 160)]++;
      EXPECT_TRUE(o.status == 200 && (o.whole || o.refused))
          << setting << ", burst " << b << ", call " << i << ": status " << o.status
          << ", neither whole nor an error object: " << o.body.substr(0, 300) << "; the process "
          << how_it_ended(*s.process);
    }
    ASSERT_FALSE(s.process->ended())
        << setting << ": the process " << how_it_ended(*s.process) << " in burst " << b << "\n"
        << s.process->err().substr(0, 2000);
  }
  std::printf("%s: %d bursts of 20 calls, %d whole, %d error objects\n", setting.c_str(), bursts,
              whole, refused);
  for (const auto& [error, n] : errors) std::printf("  %d x %s\n", n, error.c_str());
}

constexpr int kBursts = 8;

// The thread limit of the test above, from a little above the idle service
// to room for one read, with other processes of the same user beside the
// service taking and giving back the room: bursts of calls in a loop. Room
// checked before a Kafka client is made can still be taken by another
// process before the client starts its threads; the client then fails the
// call that needed it, never the process.
TEST(LoadProcess, UnderAThreadLimitBesideOtherProcessesOfTheUserTheProcessNeverEnds) {
  const std::string topic = filled_topic("loadchurn", kPartitions, kPerPartition);
  for (long room : {40L, 70L, kRoomForOneRead}) {
    Service s(TarvoLimits{.thread_room = room});
    ASSERT_FALSE(s.process->ended()) << s.process->out() << s.process->err();
    const uid_t uid = uid_of(s.process->pid());
    ASSERT_NE(uid, 0u) << "the service runs as root: no limit binds it";
    const unsigned seed = static_cast<unsigned>(::getpid() + room);
    SameUserProcesses others(uid, 4, 12, seed);
    bursts_never_end_the_process(s, topic, kBursts / 2,
                                 "room " + std::to_string(room) +
                                     ", four processes of the user beside it, seed " +
                                     std::to_string(seed));
    std::printf("%ld processes of the user started beside the service\n", others.started());
  }
}

// The Kafka client's threads refused at random (a shim preloaded into the
// service refuses each thread made from librdkafka with a fixed chance), with
// no limit: the same bursts, the same answers, and the process never ends.
TEST(LoadProcess, KafkaThreadsRefusedAtRandomNeverEndTheProcess) {
#ifndef TARVO_REFUSE_SHIM
  GTEST_SKIP() << "no refusing shim in this build (sanitizers intercept threads themselves)";
#else
  const std::string topic = filled_topic("loadrefuse", kPartitions, kPerPartition);
  // A reproduction may ask for another chance or seed through the same
  // variable in the test's own environment.
  const char* asked = std::getenv("TARVO_REFUSE_KAFKA_THREADS");
  const std::string how = asked != nullptr && *asked != '\0'
                              ? std::string(asked)
                              : "random:40:" + std::to_string(::getpid());
  Service s(TarvoLimits{}, "",
            {{"LD_PRELOAD", TARVO_REFUSE_SHIM}, {"TARVO_REFUSE_KAFKA_THREADS", how}});
  ASSERT_FALSE(s.process->ended()) << how_it_ended(*s.process) << s.process->err();
  bursts_never_end_the_process(s, topic, kBursts, "Kafka threads refused " + how);
  // The service still serves whole windows once threads are to be had again.
  auto r = s.client(10).Get("/areyoubusy");
  ASSERT_TRUE(r) << how_it_ended(*s.process);
  EXPECT_EQ(r->status, 200);
#endif
}

// A group consumer's threads refused one at a time while /createconsumergroup
// makes it (the shim preloaded into the service refuses the N-th Kafka thread
// made from the moment the test asks, after start-up's own clients): the
// group's coordinator thread, the client's main thread, its internal broker's
// thread, and then its bootstrap broker's. Each call answers within a bound,
// naming the refused thread while the client is being made ("Creating
// topic:" and the client's reason) and creating the group once the client
// is made, and the process serves the next call with no thread kept. A
// client whose making waited for ever on its own threads left the call
// without an answer, and its threads in the process.
TEST(LoadProcess, AGroupConsumersThreadsRefusedInTurnLeaveGroupCreationAnswering) {
#ifndef TARVO_REFUSE_SHIM
  GTEST_SKIP() << "no refusing shim in this build (sanitizers intercept threads themselves)";
#else
  tarvo::test::TempDir asks;
  const auto ask = asks.path() / "refuse";
  Service s(
      TarvoLimits{}, "",
      {{"LD_PRELOAD", TARVO_REFUSE_SHIM}, {"TARVO_REFUSE_KAFKA_THREADS", "file:" + ask.string()}});
  ASSERT_FALSE(s.process->ended()) << how_it_ended(*s.process) << s.process->err();
  const std::string topic = tarvo::test::unique_prefix("refgroup");
  const std::string form = "application/x-www-form-urlencoded";
  auto made = s.client(60).Post("/createtopics",
                                "tarvotoken=ADMINTOKEN&numpartitions=1&replicationfactor=1"
                                "&companyname=acme&contactname=Ann&contactemail=ann@example.com"
                                "&location=lab&description=d&topic=" +
                                    topic,
                                form);
  ASSERT_TRUE(made) << how_it_ended(*s.process);
  ASSERT_NE(made->body.find("\"Topic\":\"" + topic + "\""), std::string::npos) << made->body;
  std::this_thread::sleep_for(1s);  // the topic call's client closed
  const long idle = s.process->threads();
  const struct {
    int nth;
    const char* reply;  // a part of it
  } cases[] = {
      {1, "Creating topic:Failed to create group coordinator thread: "},
      {2, "Creating topic:Failed to create thread: "},
      {3, "Creating topic:Failed to create internal broker thread: "},
      {4, "\"Status\":\"Group created\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("the group consumer's thread " + std::to_string(c.nth) + " refused");
    {  // Whole before the shim reads it.
      std::ofstream(asks.path() / "next") << "nth:" << c.nth << "\n";
      std::filesystem::rename(asks.path() / "next", ask);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = s.client(90).Post("/createconsumergroup",
                               "tarvotoken=ADMINTOKEN&companyname=acme&topic=" + topic +
                                   "&groupname=" + topic + "_" + std::to_string(c.nth),
                               form);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r) << "no answer within 90 s; the process " << how_it_ended(*s.process);
    std::printf("thread %d refused: answered in %.1f s: %s\n", c.nth, seconds, r->body.c_str());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.reply), std::string::npos) << r->body;
    EXPECT_FALSE(std::filesystem::exists(ask)) << "the call made no Kafka thread";
    ASSERT_FALSE(s.process->ended()) << how_it_ended(*s.process) << s.process->err();
    EXPECT_LE(s.threads_down_to(idle, 30s), idle) << "the group consumer's threads kept";
  }
#endif
}

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The topic calls' Kafka clients have a later thread refused (the shim
// preloaded into the service refuses the N-th Kafka thread made from the
// moment the test asks), leaving a client whose only way to the cluster's
// controller was the refused broker connection. /listtopics, its clients'
// threads refused in turn from the third (the administration client's
// bootstrap broker's) to the tenth (past its first leased connection's),
// either lists or fails at once (it waited out the requests' 30 s before),
// with its reply as it was and an ERROR line that names the refusal.
// /createtopics whose administration client is refused its fourth thread
// (the broker it learns, this cluster's controller) fails at once too (it
// waited out the request's 30 s before), keeps its reply, and its line names
// the refusal after the cluster's words.
TEST(LoadProcess, TopicCallsWithoutTheirControllersThreadNameTheRefusal) {
#ifndef TARVO_REFUSE_SHIM
  GTEST_SKIP() << "no refusing shim in this build (sanitizers intercept threads themselves)";
#else
  tarvo::test::TempDir asks;
  const auto ask = asks.path() / "refuse";
  Service s(
      TarvoLimits{}, "",
      {{"LD_PRELOAD", TARVO_REFUSE_SHIM}, {"TARVO_REFUSE_KAFKA_THREADS", "file:" + ask.string()}});
  ASSERT_FALSE(s.process->ended()) << how_it_ended(*s.process) << s.process->err();
  auto refuse = [&](int nth) {  // whole before the shim reads it
    std::ofstream(asks.path() / "next") << "nth:" << nth << "\n";
    std::filesystem::rename(asks.path() / "next", ask);
  };
  const std::string refusal = " - the system refused a thread for the broker connection (" +
                              std::string(std::strerror(EAGAIN)) + ")";
  const std::string form = "application/x-www-form-urlencoded";
  auto create = [&](const std::string& topic) {
    return s.client(90).Post("/createtopics",
                             "tarvotoken=ADMINTOKEN&numpartitions=1&replicationfactor=1"
                             "&companyname=acme&contactname=Ann&contactemail=ann@example.com"
                             "&location=lab&description=d&topic=" +
                                 topic,
                             form);
  };
  const std::string made = tarvo::test::unique_prefix("refctl");
  auto first = create(made);  // what the first call opens lazily is open from now on
  ASSERT_TRUE(first) << how_it_ended(*s.process);
  ASSERT_NE(first->body.find("\"Topic\":\"" + made + "\""), std::string::npos) << first->body;

  int failed = 0;
  for (int nth = 3; nth <= 10; nth++) {
    SCOPED_TRACE("the listing's Kafka thread " + std::to_string(nth) + " refused");
    const long threads_before = s.process->threads();
    refuse(nth);
    const std::string before = s.process->out() + s.process->err();
    const auto start = std::chrono::steady_clock::now();
    auto r = s.client(90).Post("/listtopics", "tarvotoken=ADMINTOKEN&enabletls=0", form);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r) << "no answer within 90 s; the process " << how_it_ended(*s.process);
    std::printf("thread %d refused: answered in %.1f s: %s\n", nth, seconds,
                r->body.substr(0, 120).c_str());
    EXPECT_LT(seconds, 10.0) << "waited for a controller it had no way to";
    // The next listing makes its clients anew: the handles this one keeps for
    // a few seconds (and their threads) are gone first.
    EXPECT_LE(s.threads_down_to(threads_before, 30s), threads_before);
    const auto doc = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r->body;
    if (!doc.contains("ERROR")) continue;
    failed++;
    const std::string reply = doc["ERROR"].get<std::string>();
    // The reply as before; the line: "listtopics " + the reply + the refusal.
    EXPECT_TRUE(reply == "Cannot connect to Kafka cluster administrator" ||
                reply ==
                    "Cannot list topics on cluster - Failed while waiting for controller: "
                    "Local: Timed out")
        << reply;
    const std::string line = "listtopics " + reply + refusal;
    const std::size_t lines_before = occurrences(before, line);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (occurrences(s.process->out() + s.process->err(), line) <= lines_before &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_GT(occurrences(s.process->out() + s.process->err(), line), lines_before)
        << "no line \"" << line << "\"";
  }
  EXPECT_GT(failed, 0) << "no refused thread failed a listing";

  const std::string topic = tarvo::test::unique_prefix("refctl");
  refuse(4);
  const auto start = std::chrono::steady_clock::now();
  auto r = create(topic);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r) << "no answer within 90 s; the process " << how_it_ended(*s.process);
  std::printf("creation's thread 4 refused: answered in %.1f s\n", seconds);
  // It waited out the request's 30 s before.
  EXPECT_LT(seconds, 10.0) << "waited for a controller it had no way to";
  EXPECT_NE(r->body.find("Cannot create topic " + topic +
                         ": Failed while waiting for controller: Local: Timed out"),
            std::string::npos)
      << r->body;
  EXPECT_TRUE(s.process->wait_for_output("createtopicsfast - " + topic +
                                             " - Failed while waiting for controller: Local: "
                                             "Timed out" +
                                             refusal,
                                         10s))
      << s.process->out();
  ASSERT_FALSE(s.process->ended()) << how_it_ended(*s.process) << s.process->err();
#endif
}

// A limit below the threads the service needs to serve at all (its
// background loops, its signal watcher, one connection thread; its Kafka
// clients are refused for want of room before that): start-up says that the
// service cannot start and why, and the process ends with a non-zero status
// of its own, not by an abort.
TEST(LoadProcess, BelowItsIdleThreadCountTheServiceSaysItCannotStart) {
  for (long room : {0L, 2L, 4L}) {
    SCOPED_TRACE("room " + std::to_string(room));
    tarvo::test::TempDir dir;
    std::ofstream(dir.path() / "tarvo.env")
        << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::kafka_plain().bootstrap << "\n"
        << "TARVODEBUG=0\nONPREM=1\n";
    tarvo::test::TarvoProcess p(TARVO_BINARY, dir.path(),
                                {"127.0.0.1", std::to_string(tarvo::test::free_port())}, {},
                                TarvoLimits{.thread_room = room});
    const auto status = p.wait(120s);
    ASSERT_TRUE(status) << "still running below its idle thread count\n" << p.out();
    EXPECT_TRUE(*status != 0 && *status < 128) << how_it_ended(p) << "\n" << p.err();
    EXPECT_NE(p.err().find("TARVO cannot start"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("refused a thread"), std::string::npos) << p.err();
  }
}

// Stream-name lists: more distinct names than one read may name are refused
// with a 400 naming the count; repeats are read once; an alert list longer
// than 25 addresses is refused as well.
TEST(LoadProcess, StreamAndAddressListsAreBoundedAndRepeatsReadOnce) {
  const std::string topic = filled_topic("loadnames", 4, 5);
  Service s;
  auto names = [](int n, bool same) {
    std::string list;
    for (int i = 0; i < n; i++)
      list += (i ? "," : "") + (same ? std::string("s") : "s" + std::to_string(i));
    return list;
  };
  struct Case {
    const char* path;
    httplib::Params params;
    int status;
    std::string body_part;
  } cases[] = {
      {"/streamcorr",
       {{"topicname", topic}, {"topicid", "7"}, {"streamstojoin", names(1001, false)}},
       400,
       "streamstojoin names 1001 streams, more than 1000"},
      // Case and blanks do not make a name new.
      {"/streamcorr",
       {{"topicname", topic}, {"topicid", "7"}, {"streamstojoin", names(1000, false) + ", S1 ,s2"}},
       200,
       ""},
      {"/nlpsearchanomaly",
       {{"topicname", topic}, {"topicid", "7"}, {"streamstojoin", names(1500, false)}},
       400,
       "streamstojoin names 1500 streams, more than 1000"},
      {"/streamcorr",
       {{"topicname", topic}, {"topicid", "7"}, {"streamstojoin", names(300, true)}},
       200,
       ""},
      {"/streamcluster",
       {{"topicname", topic}, {"sendalertemailsto", names(26, false)}},
       400,
       "sendalertemailsto lists more than 25 addresses"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + std::to_string(c.status));
    c.params.emplace("tarvotoken", "USERTOKEN");
    c.params.emplace("companyname", "acme");
    auto r = s.client().Post(c.path, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (!c.body_part.empty()) {
      EXPECT_NE(r->body.find(c.body_part), std::string::npos) << r->body;
    }
  }
  EXPECT_FALSE(s.process->ended());
}

// A client that leaves in the middle of a long read: the rest of its partition
// reads are passed over, its threads are freed within seconds, and the
// service goes on serving.
TEST(LoadProcess, AClientThatLeavesFreesItsWork) {
  const std::string topic = filled_topic("loadleave", kPartitions, kPerPartition);
  Service s;
  const long idle = s.process->threads();
  std::string list;
  for (int i = 0; i < 1000; i++) list += (i ? "," : "") + std::string("s") + std::to_string(i);
  const auto started = std::chrono::steady_clock::now();
  {
    auto c = s.client(3);  // gives up after three seconds and closes
    auto r = c.Post("/streamcorr", httplib::Params{{"topicname", topic},
                                                   {"topicid", "7"},
                                                   {"streamstojoin", list},
                                                   {"tarvotoken", "USERTOKEN"}});
    EXPECT_FALSE(r) << "the whole read took under three seconds: nothing to cut short";
  }
  const long after = s.threads_down_to(idle + 5, 30s);
  const auto freed = std::chrono::steady_clock::now() - started;
  std::printf(
      "idle threads %ld, threads after leaving %ld, freed after %lld ms\n", idle, after,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(freed).count()));
  EXPECT_LE(after, idle + 5);
  // 64,000 partition reads would take minutes; the cut-short call ends in seconds.
  EXPECT_LT(freed, 30s);
  auto r = s.client().Get(consume_target(topic));
  ASSERT_TRUE(r);
  EXPECT_TRUE(whole_window(r->body));
}

}  // namespace
