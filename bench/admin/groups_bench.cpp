// Group reads and subscriptions against what the cluster and the registry
// themselves cost.
//
//   - The shortest `delay` at which one group read collects all of the newest
//     1,000 messages of each of 8 partitions, against `kcat -G` joining a new
//     group and consuming the same 8,000 messages in the same run; target: at
//     most 1.2x kcat's time.
//   - 1,000 /subscribeconsumer calls over HTTP on loopback, against 1,000
//     direct registry subscriptions (operation 5) in-process, each side in a
//     fresh registry; target: at most 1.5x.
// Each side runs several times; the medians and their ratio are printed.
//
// Needs the test services (scripts/services.sh env) and kcat.
#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/endpoints.hpp"
#include "admin/groups.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "kafka/topic_admin.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// These constants set both the load and the pass mark: fill_topic writes 8 x 1000 = 8,000 messages
// and shortest_delay accepts a read only once it counts that many entries, so changing one here
// moves both together.
constexpr int kPartitions = 8;
constexpr int kPerPartition = 1000;
constexpr int kSubscriptions = 1000;
constexpr int kRuns = 3;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes its vector by value, so sorting leaves the caller's run order alone. With kRuns = 3 it
// returns index 1, the middle value; an even count would give the upper of the two middle ones,
// and an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Names the partition for each message, so each partition gets exactly kPerPartition of them
// rather than whatever a partitioner would choose. A full local queue is drained by polling and
// the same message is tried again.
void fill_topic(const std::string& brokers, const std::string& topic) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", brokers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "20", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  for (int p = 0; p < kPartitions; p++)
    for (int i = 0; i < kPerPartition; i++) {
      // The value lives for one pass of the loop while librdkafka sends later, hence the copy flag
      // below. It must not contain the key "Createunixtime", which group_read counts to tell
      // entries apart.
      const std::string v = R"({"n":)" + std::to_string(i) + R"(,"Topic":"bench","value":12.5})";
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  // Producing only queues messages; the flush waits up to 60 s for delivery, and destroying the
  // handle before it would drop what is still queued.
  rd_kafka_flush(rk, 60000);
  rd_kafka_destroy(rk);
}

// Entries of one group read with the given delay.
std::size_t group_read(const std::string& topic, const std::string& group, int delay) {
  tarvo::admin::GroupReadRequest r;
  r.groupid = group;
  r.topic = topic;
  r.rollback = kPerPartition - 1;  // the newest 1,000 of each partition
  r.delay = delay;
  r.companyname = "bench";
  r.consumerid = "ConsumerId-bench";
  auto out = tarvo::admin::read_through_group(r);
  // A failed read counts as no entries, so shortest_delay treats it like a delay that was too
  // short and tries a longer one.
  if (!out) return 0;
  // Entries end with "Createunixtime":<digits>}.
  std::size_t n = 0;
  for (auto at = out->reply.find("\"Createunixtime\""); at != std::string::npos;
       at = out->reply.find("\"Createunixtime\"", at + 1))
    n++;
  return n;
}

// The shortest delay (to 10 ms) at which a read collects every message.
int shortest_delay(const std::string& topic, const std::string& group) {
  const std::size_t all = static_cast<std::size_t>(kPartitions) * kPerPartition;
  int hi = 50;
  while (group_read(topic, group, hi) < all) {
    hi *= 2;
    // The last delay tried is 51,200 ms, since the next doubling passes the limit; -1 means that
    // no read was complete.
    if (hi > 60000) return -1;
  }
  // When 50 ms already passes, 25 is taken as the lower end without being tried, so the result
  // never drops below 31.
  int lo = hi / 2;
  while (hi - lo > 10) {
    const int mid = (lo + hi) / 2;
    if (group_read(topic, group, mid) >= all)
      hi = mid;
    else
      lo = mid;
  }
  // The upper end is returned because a read at exactly that delay has collected everything.
  return hi;
}

// Times the whole kcat process, from its start through the group join to its exit at the end of
// the partitions. It gives -1, with *lines untouched, when the pipe cannot be opened.
double kcat_group(const std::string& brokers, const std::string& topic, const std::string& group,
                  std::size_t* lines) {
  const std::string cmd = "kcat -b " + brokers + " -G " + group +
                          " -X auto.offset.reset=earliest -e -q " + topic + " 2>/dev/null";
  const auto t = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[65536];
  std::size_t n = 0, count = 0;
  // Each message is printed on its own line and the values hold no newline, so newlines count
  // messages even where a buffer ends in the middle of one.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    count += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  pclose(p);
  if (lines) *lines = count;
  return ms_since(t);
}

// Only the email changes with i, following the same m<i>@x pattern as the HTTP calls, so both
// sides subscribe the same series of distinct contacts.
std::string subscription_args(int i) {
  return R"({"Brokerhost":"h","Brokerport":9092,"Created":"2026-12-14T10:00:00Z","Companyname":"c",)"
         R"("Contactname":"n","Contactemail":"m)" +
         std::to_string(i) +
         R"(@x","Location":"l","Description":"d","Algotopic":"bench-topic","Groupid":"",)"
         R"("Grouptopic":"","Producerid":""})";
}

// The database name is relative, so the caller has to enter its fresh directory first.
void register_topic() {
  tarvo::tarvodb::Opendb(
      "tarvo.db", "bench-topic", 51,
      R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d","Algotopic":"bench-topic"})");
}

}  // namespace

int main() {
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::ofstream("admin.tok") << "ADMINTOKEN";
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", brokers);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_setting("WRITETOTARVODB", "0");
  tarvo::core::set_tarvodebug("0");
  // Log lines are dropped so that writing them does not add to the measured times.
  tarvo::core::set_log_sink([](std::string_view) {});
  tarvo::kafka::make_startup_kafka_configs();

  // ---- group read against kcat -G ----
  const std::string topic = tarvo::test::unique_prefix("gb");
  tarvo::test::create_topic(topic, kPartitions);
  fill_topic(brokers, topic);
  std::vector<double> ours, theirs, whole;
  std::size_t kcat_lines = 0;
  for (int run = 0; run < kRuns; run++) {
    // A new group for each run, here and for kcat: auto.offset.reset=earliest applies only while a
    // group has no committed offsets.
    const std::string group = "GroupId-" + topic + "-ours" + std::to_string(run);
    const int delay = shortest_delay(topic, group);
    ours.push_back(delay);
    // The whole call at that delay: partition count, start offsets, join, read, leave.
    const auto t = Clock::now();
    group_read(topic, group, delay);
    whole.push_back(ms_since(t));
    theirs.push_back(
        kcat_group(brokers, topic, topic + "-kcat" + std::to_string(run), &kcat_lines));
  }
  std::printf("group read, shortest delay for %d x %d messages: median %.0f ms\n", kPartitions,
              kPerPartition, median(ours));
  // The line count is that of the last run; anything but 8,000 means the two sides did not read
  // the same messages.
  std::printf("kcat -G, new group, same messages (%zu lines):   median %.1f ms\n", kcat_lines,
              median(theirs));
  std::printf("ratio: %.2f (target <= 1.2)\n", median(ours) / median(theirs));
  std::printf("the whole read call at that delay:                median %.1f ms (ratio %.2f)\n",
              median(whole), median(whole) / median(theirs));

  // ---- subscriptions against direct operation-5 calls ----
  tarvo::http::CounterStore store;
  tarvo::admin::register_admin_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  // Started after bind, so the port is already known when the clients ask for it.
  std::thread serving([&] { (void)server.serve(); });
  std::vector<double> endpoint, direct;
  for (int run = 0; run < kRuns; run++) {
    {
      tarvo::test::TempDir d;
      // The working directory belongs to the whole process, so the server thread moves to the
      // fresh one as well; the token file is therefore written again here.
      tarvo::test::ScopedCwd c(d.path());
      std::ofstream("admin.tok") << "ADMINTOKEN";
      register_topic();
      // One kept-alive client serves the whole loop, which keeps repeated connection set-up out of
      // the figure.
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      const auto t = Clock::now();
      for (int i = 0; i < kSubscriptions; i++) {
        auto r = client.Post("/subscribeconsumer",
                             httplib::Params{{"tarvotoken", "ADMINTOKEN"},
                                             {"companyname", "c"},
                                             {"contactname", "n"},
                                             {"contactemail", "m" + std::to_string(i) + "@x"},
                                             {"location", "l"},
                                             {"description", "d"},
                                             {"topic", "bench-topic"}});
        if (!r || r->body.find("ConsumerId-") == std::string::npos) {
          std::fprintf(stderr, "subscription %d failed: %s\n", i, r ? r->body.c_str() : "");
          return 1;
        }
      }
      endpoint.push_back(ms_since(t));
    }
    {
      tarvo::test::TempDir d;
      tarvo::test::ScopedCwd c(d.path());
      register_topic();
      // As on the HTTP side, the clock starts after the topic is registered, so only the
      // subscriptions are timed.
      const auto t = Clock::now();
      for (int i = 0; i < kSubscriptions; i++)
        tarvo::tarvodb::Opendb("tarvo.db", "m", 5, subscription_args(i));
      direct.push_back(ms_since(t));
    }
  }
  std::printf("%d /subscribeconsumer calls (HTTP):     median %.1f ms\n", kSubscriptions,
              median(endpoint));
  std::printf("%d operation-5 calls in-process:        median %.1f ms\n", kSubscriptions,
              median(direct));
  std::printf("ratio: %.2f (target <= 1.5)\n", median(endpoint) / median(direct));
  // Stopping comes before the join, which waits for serve() to return.
  server.stop();
  serving.join();

  // Clean-up is best effort: a failure to connect or delete does not change the exit code.
  auto client = tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(brokers),
                                                *tarvo::kafka::kafkaconfig(0));
  if (client) (void)tarvo::kafka::delete_topic(**client, topic);
  return 0;
}
