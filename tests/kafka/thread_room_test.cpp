// Kafka clients when the system refuses threads: the client library alone
// (each of a new client's threads refused in turn by the refusing shim this
// program is linked with) fails the making of the client or goes on without
// the refused broker, never ends the process and keeps no descriptors; and
// the room check made before every client, against fixed limits.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/thread_room.hpp"
#include "kafka/topic_admin.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/process_threads.hpp"

extern "C" void tarvo_refuse_kafka_threads(const char* how);
extern "C" long tarvo_kafka_threads_refused();
extern "C" long tarvo_kafka_threads_made();

namespace {

using namespace std::chrono_literals;
namespace kafka = tarvo::kafka;

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

rd_kafka_conf_t* conf_on_s(
    const std::string& group = "",
    const tarvo::test::KafkaListener& listener = tarvo::test::kafka_plain()) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[256];
  auto set = [&](const char* k, const std::string& v) {
    EXPECT_EQ(rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err), RD_KAFKA_CONF_OK) << err;
  };
  set("bootstrap.servers", listener.bootstrap);
  for (const auto& [k, v] : listener.properties) set(k.c_str(), v);
  set("message.timeout.ms", "4000");
  set("enable.metrics.push", "false");
  if (!group.empty()) set("group.id", group);
  return conf;
}

// ---- each kind of client the service makes, each of its threads refused ----

// Runs `body` on a thread of its own and waits for it at most `bound`: a
// client that never returns fails the test program (its thread cannot be
// taken back) instead of holding ctest until its own time-out.
template <class Body>
void within(std::chrono::seconds bound, const std::string& what, Body body) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread t([&] {
    body();
    done.set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s: no end within %lld s (a client that never returns)\n",
                 what.c_str(), static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  t.join();
}

// What the rebalance and error callbacks of a group consumer saw.
struct GroupState {
  bool assigned = false;
  bool unreachable = false;
};

void assign_on_rebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                         rd_kafka_topic_partition_list_t* parts, void* opaque) {
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    rd_kafka_assign(rk, parts);
    static_cast<GroupState*>(opaque)->assigned = true;
  } else {
    rd_kafka_assign(rk, nullptr);
  }
}

void note_unreachable(rd_kafka_t*, int err, const char*, void* opaque) {
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN)
    static_cast<GroupState*>(opaque)->unreachable = true;
}

// A group consumer's life as the service leads it: subscribe to the topic,
// poll (the group's assignment taken at once) until it has a share or
// `wait` is over, then close the group.
void subscribe_poll_close(rd_kafka_t* rk, const std::string& topic, GroupState& state,
                          std::chrono::milliseconds wait, bool until_assigned) {
  rd_kafka_poll_set_consumer(rk);
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_subscribe(rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until &&
         !(until_assigned && (state.assigned || state.unreachable))) {
    if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 50)) rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
}

// A kind of client the service makes: its type, the settings that decide
// which threads it starts (a group id above all), and a use as the service's
// calls make of it.
struct ClientKind {
  const char* name;
  rd_kafka_type_t type;
  bool group;
  // Threads started while the client is made: refused, rd_kafka_new fails.
  int threads_at_making;
  std::vector<std::pair<std::string, std::string>> settings;
  void (*use)(rd_kafka_t*, const std::string& topic, GroupState&);
};

const ClientKind kClientKinds[] = {
    // The shared producers: a keyed send and its report.
    {"producer",
     RD_KAFKA_PRODUCER,
     false,
     2,
     {{"message.timeout.ms", "4000"}, {"linger.ms", "1"}},
     [](rd_kafka_t* rk, const std::string& topic, GroupState&) {
       rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY("k", 1),
                         RD_KAFKA_V_VALUE((void*)"v", 1), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                         RD_KAFKA_V_END);
       rd_kafka_flush(rk, 5000);
     }},
    // The administration client (a consumer without a group): the cluster's
    // topics, as topic listing and creation ask for them.
    {"admin client",
     RD_KAFKA_CONSUMER,
     false,
     2,
     {{"allow.auto.create.topics", "false"}},
     [](rd_kafka_t* rk, const std::string&, GroupState&) {
       const rd_kafka_metadata_t* md = nullptr;
       if (rd_kafka_metadata(rk, 1, nullptr, &md, 3000) == RD_KAFKA_RESP_ERR_NO_ERROR)
         rd_kafka_metadata_destroy(md);
     }},
    // The partition reader: a partition's offsets, then its messages.
    {"consumer without a group",
     RD_KAFKA_CONSUMER,
     false,
     2,
     {{"enable.partition.eof", "true"}},
     [](rd_kafka_t* rk, const std::string& topic, GroupState&) {
       std::int64_t low = 0, high = 0;
       rd_kafka_query_watermark_offsets(rk, topic.c_str(), 0, &low, &high, 3000);
       rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
       rd_kafka_topic_partition_list_add(list, topic.c_str(), 0)->offset =
           RD_KAFKA_OFFSET_BEGINNING;
       rd_kafka_assign(rk, list);
       rd_kafka_topic_partition_list_destroy(list);
       for (int i = 0; i < 10; i++)
         if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100)) rd_kafka_message_destroy(m);
       rd_kafka_assign(rk, nullptr);
     }},
    // Group creation: joins the new group once and leaves it.
    {"group creation",
     RD_KAFKA_CONSUMER,
     true,
     3,
     {{"heartbeat.interval.ms", "2000"},
      {"session.timeout.ms", "6000"},
      {"max.poll.interval.ms", "6000"},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"}},
     [](rd_kafka_t* rk, const std::string& topic, GroupState& state) {
       subscribe_poll_close(rk, topic, state, 10s, true);
     }},
    // A read through a group: a group session of a bounded time from the
    // oldest offsets.
    {"group read",
     RD_KAFKA_CONSUMER,
     true,
     3,
     {{"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"enable.partition.eof", "false"},
      {"auto.offset.reset", "earliest"}},
     [](rd_kafka_t* rk, const std::string& topic, GroupState& state) {
       subscribe_poll_close(rk, topic, state, 3s, false);
     }},
};

// One client of a kind made, used and closed, with `how` refusing its
// threads (empty: none): its outcome.
struct Outcome {
  bool made = false;
  std::string error;
};

Outcome make_use_close(const ClientKind& kind, const std::string& topic, const std::string& how) {
  rd_kafka_conf_t* conf =
      conf_on_s(kind.group ? tarvo::test::unique_prefix("GroupId-refused") : "");
  char err[512];
  for (const auto& [k, v] : kind.settings)
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err), RD_KAFKA_CONF_OK)
        << err;
  GroupState state;
  rd_kafka_conf_set_opaque(conf, &state);
  if (kind.group) {
    rd_kafka_conf_set_rebalance_cb(conf, assign_on_rebalance);
    rd_kafka_conf_set_error_cb(conf, note_unreachable);
  }
  Outcome out;
  err[0] = '\0';
  if (!how.empty()) tarvo_refuse_kafka_threads(how.c_str());
  rd_kafka_t* rk = rd_kafka_new(kind.type, conf, err, sizeof err);
  if (rk == nullptr) {
    out.error = err;
    rd_kafka_conf_destroy(conf);  // still the caller's
  } else {
    out.made = true;
    kind.use(rk, topic, state);
    rd_kafka_destroy(rk);
  }
  tarvo_refuse_kafka_threads("");
  return out;
}

// Every kind of client the service makes (producer, administration client,
// partition reader, group creation, group read) has each of the threads it
// starts refused in turn: the main thread, the internal broker's, a group's
// coordinator's, the bootstrap broker's, the brokers' it learns, and one past
// its last. A thread refused while the client is made fails the making with
// a reason naming the thread and the refusal's own cause, and the
// configuration stays the caller's; a later one leaves a client that fails
// or waits for what needed the refused thread. Whichever, the client returns
// from its making, its use and its close within a bound, nothing ends the
// process, and once it is gone its threads and descriptors are what they
// were.
TEST(LibraryThreadRefusal, EachKindOfClientHasEachOfItsThreadsRefusedInTurn) {
  const std::string topic = tarvo::test::unique_prefix("refused");
  tarvo::test::create_topic(topic, 1);
  const long fds_before = open_descriptors();
  const long threads_before = tarvo::test::thread_count();
  for (const ClientKind& kind : kClientKinds) {
    // The threads this kind starts in a life without refusals.
    const long made_before = tarvo_kafka_threads_made();
    within(120s, std::string(kind.name) + ", no thread refused", [&] {
      const Outcome o = make_use_close(kind, topic, "");
      EXPECT_TRUE(o.made) << kind.name << ": " << o.error;
    });
    const long threads = tarvo_kafka_threads_made() - made_before;
    EXPECT_GT(threads, kind.threads_at_making) << kind.name;
    for (long nth = 1; nth <= threads + 1; nth++) {
      const std::string what = std::string(kind.name) + ", thread " + std::to_string(nth) + " of " +
                               std::to_string(threads) + " refused";
      SCOPED_TRACE(what);
      const long refused_before = tarvo_kafka_threads_refused();
      Outcome o;
      within(120s, what, [&] { o = make_use_close(kind, topic, "nth:" + std::to_string(nth)); });
      std::printf("%s: %s\n", what.c_str(), o.made ? "made" : ("not made: " + o.error).c_str());
      if (nth <= kind.threads_at_making) {
        EXPECT_FALSE(o.made) << "made without one of the threads it starts at its making";
        EXPECT_NE(o.error.find("thread"), std::string::npos) << o.error;
        // The shim refuses as the system does, with EAGAIN.
        EXPECT_NE(o.error.find(std::strerror(EAGAIN)), std::string::npos) << o.error;
      }
      if (nth <= kind.threads_at_making + 1) {
        EXPECT_EQ(tarvo_kafka_threads_refused(), refused_before + 1) << "no thread was refused";
      }
      EXPECT_EQ(open_descriptors(), fds_before) << "descriptors kept";
      EXPECT_LE(tarvo::test::thread_count_down_to(threads_before, 10s), threads_before)
          << "threads kept";
    }
  }
}

// Group consumers with their threads refused at random, as under a thread
// limit other processes share: each returns from its making, its use and its
// close, and keeps nothing once gone.
TEST(LibraryThreadRefusal, GroupConsumersWithThreadsRefusedAtRandomReturn) {
  const std::string topic = tarvo::test::unique_prefix("refused");
  tarvo::test::create_topic(topic, 1);
  const long fds_before = open_descriptors();
  const long threads_before = tarvo::test::thread_count();
  const ClientKind& creation = kClientKinds[3];
  ASSERT_TRUE(creation.group);
  constexpr int kRounds = 24;
  int failed = 0;
  for (int seed = 1; seed <= kRounds; seed++) {
    const std::string how = "random:15:" + std::to_string(seed);
    Outcome o;
    within(120s, std::string(creation.name) + ", threads refused " + how,
           [&] { o = make_use_close(creation, topic, how); });
    failed += o.made ? 0 : 1;
  }
  std::printf("%d of %d group consumers not made\n", failed, kRounds);
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors kept";
  EXPECT_LE(tarvo::test::thread_count_down_to(threads_before, 10s), threads_before);
}

// Many clients refused their main or internal broker's thread, one after
// another, as a long-lived process under a thread limit meets it, on plain,
// TLS and SASL listeners (whose TLS context and login state the failed client
// made for itself): none is made, none keeps a descriptor (the broker's
// wake-up pipe) or a thread, and the configuration is the caller's to free.
TEST(LibraryThreadRefusal, RefusedClientsKeepNothing) {
  const tarvo::test::KafkaListener listeners[] = {tarvo::test::kafka_plain(),
                                                  tarvo::test::kafka_ssl(),
                                                  tarvo::test::kafka_sasl("SCRAM-SHA-512")};
  const long fds_before = open_descriptors();
  const long threads_before = tarvo::test::thread_count();
  for (int i = 0; i < 60; i++) {
    rd_kafka_conf_t* conf = conf_on_s("", listeners[i % 3]);
    tarvo_refuse_kafka_threads(i % 4 < 2 ? "nth:2" : "nth:1");
    char err[512] = "";
    rd_kafka_t* rk =
        rd_kafka_new(i % 2 ? RD_KAFKA_PRODUCER : RD_KAFKA_CONSUMER, conf, err, sizeof err);
    ASSERT_EQ(rk, nullptr) << "made without its " << (i % 4 < 2 ? "internal broker" : "main")
                           << " thread, round " << i;
    rd_kafka_conf_destroy(conf);
  }
  tarvo_refuse_kafka_threads("");
  EXPECT_EQ(open_descriptors(), fds_before);
  EXPECT_LE(tarvo::test::thread_count_down_to(threads_before, 10s), threads_before);
}

// A consumer of a group with the library's own defaults (client metrics
// pushed, whose histograms are made after the coordinator): its refused
// coordinator thread fails the making with the refusal's own cause, not
// whatever a later call left in errno.
TEST(LibraryThreadRefusal, ARefusedCoordinatorThreadNamesItsOwnCause) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char err[512] = "";
  ASSERT_EQ(rd_kafka_conf_set(conf, "bootstrap.servers",
                              tarvo::test::kafka_plain().bootstrap.c_str(), err, sizeof err),
            RD_KAFKA_CONF_OK);
  ASSERT_EQ(
      rd_kafka_conf_set(conf, "group.id", tarvo::test::unique_prefix("GroupId-refused").c_str(),
                        err, sizeof err),
      RD_KAFKA_CONF_OK);
  tarvo_refuse_kafka_threads("nth:1");
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  tarvo_refuse_kafka_threads("");
  EXPECT_EQ(rk, nullptr);
  EXPECT_EQ(std::string(err),
            "Failed to create group coordinator thread: " + std::string(std::strerror(EAGAIN)) +
                " (" + std::to_string(EAGAIN) + ")");
  if (rk != nullptr)
    rd_kafka_destroy(rk);
  else
    rd_kafka_conf_destroy(conf);
}

// ---- the service's clients, a broker connection's thread refused ------------

class BrokerThreadRefused : public testing::Test {
 protected:
  static void SetUpTestSuite() { kafka::make_startup_kafka_configs(); }
  void TearDown() override { tarvo_refuse_kafka_threads(""); }

  const std::vector<std::string> brokers_ = {tarvo::test::kafka_plain().bootstrap};
  const kafka::KafkaConfig& config_ = *kafka::kafkaconfig(0);
};

using tarvo::test::eventually;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The only bootstrap broker's thread refused (the client's third: after its
// main and internal threads): the opening fails naming the refusal and its
// cause, not the library's "No brokers configured", which points at the
// configuration.
TEST_F(BrokerThreadRefused, TheBootstrapBrokersRefusalIsNamed) {
  const long refused_before = tarvo_kafka_threads_refused();
  tarvo_refuse_kafka_threads("nth:3");
  auto client = kafka::AdminClient::open_checked(brokers_, config_);
  ASSERT_FALSE(client) << "opened without its bootstrap broker's thread";
  EXPECT_EQ(tarvo_kafka_threads_refused(), refused_before + 1);
  EXPECT_EQ(client.error().message, "the system refused a thread for the broker connection (" +
                                        std::string(std::strerror(EAGAIN)) + ")");
}

// The broker the client learns is refused its thread (the fourth): the
// cluster's controller, on a cluster of one node. The client is made (its
// bootstrap connection answered) and knows it has no way to the controller;
// a client that got its threads knows it has one.
TEST_F(BrokerThreadRefused, AClientKnowsItsControllersThreadWasRefused) {
  auto whole = kafka::AdminClient::open_checked(brokers_, config_);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_FALSE(kafka::controller_thread_refused((*whole)->get()));
  const long refused_before = tarvo_kafka_threads_refused();
  tarvo_refuse_kafka_threads("nth:4");
  auto client = kafka::AdminClient::open_checked(brokers_, config_);
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(eventually([&] { return tarvo_kafka_threads_refused() > refused_before; }, 10s))
      << "the learned broker's thread was never asked for";
  EXPECT_TRUE(eventually([&] { return kafka::controller_thread_refused((*client)->get()); }, 10s));
}

// A listing's clients (its own, and the connections it leases for the
// topics' settings) each have a later thread refused in turn (past the first
// client's main and internal threads): a listing either answers, or fails
// naming the refusal, and ends long before the requests' time-out
// (kafka::kAdminTimeout), which it waited out in full when a connection's way
// to the controller was refused.
TEST_F(BrokerThreadRefused, AListingWithoutItsWayToTheControllerEndsNamingTheRefusal) {
  kafka::kafka_handles().clear();
  const long made_before = tarvo_kafka_threads_made();
  auto whole = kafka::list_cluster_topics(brokers_, config_);
  ASSERT_TRUE(whole) << whole.error().error.message;
  const long threads = tarvo_kafka_threads_made() - made_before;
  int failed = 0;
  for (long nth = 3; nth <= threads; nth++) {
    SCOPED_TRACE("thread " + std::to_string(nth) + " of " + std::to_string(threads) + " refused");
    kafka::kafka_handles().clear();  // every connection made anew
    tarvo_refuse_kafka_threads(("nth:" + std::to_string(nth)).c_str());
    const auto start = std::chrono::steady_clock::now();
    auto listing = kafka::list_cluster_topics(brokers_, config_);
    const double took = seconds_since(start);
    tarvo_refuse_kafka_threads("");
    std::printf("thread %ld refused: %s in %.1f s\n", nth,
                listing ? "listed"
                        : (listing.error().error.message + " - " + listing.error().cause).c_str(),
                took);
    EXPECT_LT(took, 10.0) << "waited for a controller it had no way to";
    if (listing) continue;
    failed++;
    const std::string named =
        listing.error().reached ? listing.error().cause : listing.error().error.message;
    EXPECT_EQ(named, kafka::broker_thread_refused());
  }
  EXPECT_GT(failed, 0) << "no refused thread failed a listing: none was a later one";
}

// ---- the room check ---------------------------------------------------------

struct Limits {
  long process_limit = -1;  // -1: none binds
  long user_threads = 0;
  std::vector<std::pair<std::string, std::string>>
      groups;  // pids.max, pids.current; innermost first
};

class ThreadRoomTest : public testing::Test {
 protected:
  void TearDown() override { kafka::set_thread_room_sources_for_testing(std::nullopt); }

  void use_limits(const Limits& l) {
    kafka::ThreadRoomSources s;
    int i = 0;
    for (const auto& [max, current] : l.groups) {
      auto folder = dir_.path() / ("g" + std::to_string(i++));
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "pids.max") << max << "\n";
      std::ofstream(folder / "pids.current") << current << "\n";
      s.pid_groups.push_back(folder);
    }
    s.user_threads = [this] { return user_threads_; };
    s.own_threads = [this] { return own_threads_; };
    s.process_limit = [l] { return l.process_limit; };
    user_threads_ = l.user_threads;
    kafka::set_thread_room_sources_for_testing(s);
  }

  tarvo::test::TempDir dir_;
  long user_threads_ = 0;
  long own_threads_ = 10;
};

// The tightest of the user's limit and the groups' limits decides; a group
// without a limit ("max") and a limit that does not bind count for nothing.
// A client on one broker needs 4 threads, on three 8; the margin is 8 more.
TEST_F(ThreadRoomTest, TheTightestLimitDecides) {
  struct Case {
    const char* name;
    Limits limits;
    std::size_t brokers;
    bool fits;
    const char* names;  // in the refusal
  } cases[] = {
      {"no limit at all", {}, 1, true, ""},
      {"the user's limit with room", {.process_limit = 100, .user_threads = 80}, 1, true, ""},
      {"the user's limit exactly met", {.process_limit = 100, .user_threads = 88}, 1, true, ""},
      {"one thread short",
       {.process_limit = 100, .user_threads = 89},
       1,
       false,
       "11 threads free under the user's thread limit of 100, 12 needed"},
      {"three brokers need more",
       {.process_limit = 100, .user_threads = 85},
       3,
       false,
       "15 threads free under the user's thread limit of 100, 16 needed"},
      {"over the limit already",
       {.process_limit = 100, .user_threads = 130},
       1,
       false,
       "0 threads free under the user's thread limit of 100"},
      {"a group without a limit", {.groups = {{"max", "5000"}}}, 1, true, ""},
      {"a group's limit",
       {.groups = {{"50", "45"}}},
       1,
       false,
       "5 threads free under the control group's pids limit of 50"},
      {"the parent group is tighter",
       {.groups = {{"max", "40"}, {"60", "55"}}},
       1,
       false,
       "5 threads free under the control group's pids limit of 60"},
      {"the group is tighter than the user",
       {.process_limit = 1000, .user_threads = 10, .groups = {{"100", "95"}}},
       1,
       false,
       "control group's pids limit of 100"},
      {"the user is tighter than the group",
       {.process_limit = 100, .user_threads = 95, .groups = {{"1000", "10"}}},
       1,
       false,
       "user's thread limit of 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_limits(c.limits);
    auto r = kafka::check_thread_room(c.brokers);
    EXPECT_EQ(r.has_value(), c.fits) << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, kafka::ErrorKind::kClientFailed);
      EXPECT_NE(r.error().message.find("not enough thread room"), std::string::npos);
      EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
    }
  }
}

// The user's threads are counted once for a short while; threads this
// process starts meanwhile still count at once, and a count of other
// processes' threads is taken anew once the while is over.
TEST_F(ThreadRoomTest, TheUsersCountIsCarriedForwardByOwnThreads) {
  use_limits({.process_limit = 100, .user_threads = 80});
  EXPECT_TRUE(kafka::check_thread_room(1));
  own_threads_ += 10;  // this process started ten threads: 90 now
  EXPECT_FALSE(kafka::check_thread_room(1));
  own_threads_ -= 10;
  user_threads_ = 95;  // another process of the user took them
  EXPECT_TRUE(kafka::check_thread_room(1)) << "counted anew before its time";
  std::this_thread::sleep_for(kafka::kUserCountLife + 50ms);
  EXPECT_FALSE(kafka::check_thread_room(1)) << "the other process's threads never counted";
}

// When a check under a process limit counts the user's threads (a read of
// every process's status file): never while the machine's threads, which
// include the user's, leave room with a band to spare; else anew when there
// is no count yet, or when the last count is older than its life: short while
// the estimate (others at the count plus this process's threads now) leaves
// less than the threads needed plus the band, long otherwise.
TEST(ThreadRoomCount, WhenTheUsersThreadsAreCounted) {
  using kafka::UserCount;
  struct Case {
    const char* name;
    kafka::UserCountFacts facts;
    UserCount plan;
  } cases[] = {
      {"an ordinary account's limit on a busy machine",
       {.limit = 63000, .needed = 12, .machine_threads = 2500},
       UserCount::kNotNeeded},
      {"a limit of 4096 with the machine far below it",
       {.limit = 4096, .needed = 12, .machine_threads = 2500},
       UserCount::kNotNeeded},
      {"the machine just fits with the band",
       {.limit = 1000, .needed = 12, .machine_threads = 863},
       UserCount::kNotNeeded},
      {"one thread more on the machine and no count yet",
       {.limit = 1000, .needed = 12, .machine_threads = 864},
       UserCount::kAnew},
      {"the machine's threads unknown, no count yet",
       {.limit = 63000, .needed = 12},
       UserCount::kAnew},
      {"far from the limit: a count a second old serves",
       {.limit = 4096,
        .needed = 12,
        .own_threads = 50,
        .others_at_count = 100,
        .count_age = std::chrono::seconds(1)},
       UserCount::kLast},
      {"far from the limit: a count past its long life",
       {.limit = 4096,
        .needed = 12,
        .own_threads = 50,
        .others_at_count = 100,
        .count_age = kafka::kFarCountLife},
       UserCount::kAnew},
      {"the band's edge, not near",
       {.limit = 4096,
        .needed = 12,
        .own_threads = 72,
        .others_at_count = 3500,
        .count_age = std::chrono::seconds(1)},
       UserCount::kLast},
      {"one thread more of this process makes it near",
       {.limit = 4096,
        .needed = 12,
        .own_threads = 73,
        .others_at_count = 3500,
        .count_age = std::chrono::seconds(1)},
       UserCount::kAnew},
      {"near: a fresh count serves",
       {.limit = 4096,
        .needed = 12,
        .own_threads = 73,
        .others_at_count = 3500,
        .count_age = std::chrono::milliseconds(100)},
       UserCount::kLast},
      {"a small limit is near with a few threads in use",
       {.limit = 100,
        .needed = 12,
        .own_threads = 10,
        .others_at_count = 20,
        .count_age = kafka::kUserCountLife},
       UserCount::kAnew},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kafka::plan_user_count(c.facts), c.plan);
  }
  EXPECT_EQ(kafka::near_band(100), kafka::kNearBand);
  EXPECT_EQ(kafka::near_band(4096), 512);
}

// An account far below its limit on a machine that fits under it is never
// counted, however many clients are checked; its room is the machine's.
TEST_F(ThreadRoomTest, AnAccountFarBelowItsLimitIsNeverCounted) {
  std::atomic<int> counts{0};
  kafka::ThreadRoomSources s;
  s.user_threads = [&] {
    counts++;
    return 50L;
  };
  s.own_threads = [] { return 10L; };
  s.process_limit = [] { return 4096L; };
  s.machine_threads = [] { return 2000L; };
  kafka::set_thread_room_sources_for_testing(s);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(kafka::check_thread_room(1));
  EXPECT_EQ(counts.load(), 0);
  EXPECT_EQ(kafka::thread_room().free, 4096 - 2000);
  // The machine filling up brings the count back.
  s.machine_threads = [] { return 4000L; };
  kafka::set_thread_room_sources_for_testing(s);
  EXPECT_TRUE(kafka::check_thread_room(1));
  EXPECT_EQ(counts.load(), 1);
}

// A count in progress holds no other check: they use the last count, and
// only one count runs at a time. Every wait here is on what the threads do,
// bounded: a check held by the count fails the test instead of hanging it.
TEST_F(ThreadRoomTest, ACountHoldsNoOtherCheck) {
  constexpr auto kBound = 10s;
  std::mutex mu;
  std::condition_variable cv;
  bool slow = false, release = false;
  int in_count = 0, most_at_once = 0, answered = 0;
  kafka::ThreadRoomSources s;
  s.user_threads = [&] {
    std::unique_lock lock(mu);
    most_at_once = std::max(most_at_once, ++in_count);
    cv.notify_all();
    if (slow) cv.wait(lock, [&] { return release; });
    --in_count;
    return 80L;
  };
  s.own_threads = [] { return 10L; };
  s.process_limit = [] { return 100L; };
  kafka::set_thread_room_sources_for_testing(s);
  ASSERT_TRUE(kafka::check_thread_room(1));  // the first count
  {
    std::lock_guard lock(mu);
    slow = true;
  }
  // The first count must be old enough for the next check to count anew.
  std::this_thread::sleep_for(kafka::kUserCountLife + 50ms);
  std::thread counter([] { (void)kafka::check_thread_room(1); });  // counts, and is held
  std::vector<std::thread> others;
  bool counting = false, all_answered = false;
  {
    std::unique_lock lock(mu);
    counting = cv.wait_for(lock, kBound, [&] { return in_count == 1; });
  }
  if (counting) {
    for (int i = 0; i < 4; i++)
      others.emplace_back([&] {
        const bool fits = kafka::check_thread_room(1).has_value();
        std::lock_guard lock(mu);
        answered += fits ? 1 : 0;
        cv.notify_all();
      });
    std::unique_lock lock(mu);
    all_answered = cv.wait_for(lock, kBound, [&] { return answered == 4; });
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : others) t.join();
  counter.join();
  ASSERT_TRUE(counting) << "the counting check never began its count";
  EXPECT_TRUE(all_answered) << "checks waited for the count in progress";
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(most_at_once, 1);
}

// A refused client is not made, says why, and leaves its configuration to
// the caller (destroyed here once: a second owner would free it twice).
TEST_F(ThreadRoomTest, ARefusedHandleSaysWhyAndKeepsTheConfiguration) {
  use_limits({.process_limit = 50, .user_threads = 49});
  rd_kafka_conf_t* conf = conf_on_s();
  char err[512] = "";
  rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  EXPECT_EQ(rk, nullptr);
  EXPECT_NE(std::string(err).find("not enough thread room"), std::string::npos) << err;
  rd_kafka_conf_destroy(conf);
  // With room again, a client is made on the same kind of configuration.
  use_limits({});
  conf = conf_on_s();
  rk = kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  ASSERT_NE(rk, nullptr) << err;
  rd_kafka_destroy(rk);
}

// This machine's own sources: the count of the user's threads includes this
// process's, and a check costs little next to the client it guards.
TEST(ThreadRoomSystem, TheUsersThreadsIncludeThisProcess) {
  const auto s = kafka::system_thread_room_sources();
  const long own = s.own_threads();
  EXPECT_EQ(own, tarvo::test::thread_count());
  EXPECT_GE(s.user_threads(), own);
}

}  // namespace
