// /createtopics and /listtopics against what the cluster itself costs.
//
//   - /createtopics with 100 fresh names over HTTP on loopback, against one
//     in-process CreateTopics request for 100 other fresh names (client
//     opening included on both sides); target: at most 1.5x. The same
//     request followed by the service's wait until every new partition is
//     led (kafka::create_topics) is timed as a third side, so the figures
//     show what that wait costs and what the rest (HTTP, registration) does.
//     The sides take turns; before each timing the broker has taken on the
//     topics made before it (untimed), so no side pays for another's topics.
//   - /listtopics on cluster S holding at least 1,000 topics, against
//     `kcat -L` on the same cluster in the same run; target: at most 2x.
//     Then where the listing's time goes (in process: on a client opened for
//     the listing, on the handles an earlier listing kept, the reply's
//     encoding), and how fast a listing answers once its cluster's broker has
//     gone (a broker of the program's own, ended after two listings) against
//     a cluster that never answered (a closed port).
// Each side runs several times; the medians (and the spread) are printed, and their ratio
// once both sides are seen to give the same (the names on the cluster; the
// same topic names and partition counts as kcat -L -J). The load is printed.
// The topics made here are deleted again at the end.
//
// Needs the test services (scripts/services.sh env) and kcat. A second
// argument "listing" runs the listing part alone.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../loadavg.hpp"
#include "admin/endpoints.hpp"
#include "admin/topics.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/topic_admin.hpp"
#include "support/closed_port.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNames = 100;
int kRuns = 7;  // runs of each side; the first argument sets another
constexpr int kListedTopics = 1000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> fresh_names(const std::string& hint, int n) {
  const std::string p = tarvo::test::unique_prefix(hint);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(p + "-" + std::to_string(i));
  return out;
}

std::unique_ptr<tarvo::kafka::AdminClient> admin_client(const std::string& brokers) {
  auto c = tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(brokers),
                                           *tarvo::kafka::kafkaconfig(0));
  if (!c) {
    std::fprintf(stderr, "cannot open an administration client: %s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// What an expert's program pays to create the names: open a client, send one
// CreateTopics request, take its answer.
double create_in_process(const std::string& brokers, const std::vector<std::string>& names) {
  const auto t = Clock::now();
  auto client = admin_client(brokers);
  char err[512];
  std::vector<rd_kafka_NewTopic_t*> topics;
  for (const auto& n : names)
    topics.push_back(rd_kafka_NewTopic_new(n.c_str(), 1, 1, err, sizeof err));
  rd_kafka_AdminOptions_t* options =
      rd_kafka_AdminOptions_new(client->get(), RD_KAFKA_ADMIN_OP_CREATETOPICS);
  rd_kafka_AdminOptions_set_operation_timeout(options, 30000, err, sizeof err);
  rd_kafka_queue_t* queue = rd_kafka_queue_new(client->get());
  rd_kafka_CreateTopics(client->get(), topics.data(), topics.size(), options, queue);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, 60000);
  std::size_t refused = 0;
  if (ev != nullptr) {
    std::size_t n = 0;
    const rd_kafka_topic_result_t** res =
        rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev), &n);
    for (std::size_t i = 0; i < n; i++)
      refused += rd_kafka_topic_result_error(res[i]) != RD_KAFKA_RESP_ERR_NO_ERROR;
  }
  const bool answered = ev != nullptr;
  if (ev != nullptr) rd_kafka_event_destroy(ev);
  rd_kafka_queue_destroy(queue);
  rd_kafka_AdminOptions_destroy(options);
  for (auto* nt : topics) rd_kafka_NewTopic_destroy(nt);
  client.reset();  // the service closes its client before it replies, too
  const double ms = ms_since(t);
  if (!answered || refused != 0)
    std::fprintf(stderr, "in-process creation: %zu refused%s\n", refused,
                 answered ? "" : ", no answer");
  return ms;
}

// The same request through the service's own call, which then waits until
// every new partition is led.
double create_and_wait(const std::string& brokers, const std::vector<std::string>& names) {
  const auto t = Clock::now();
  auto client = admin_client(brokers);
  std::vector<tarvo::kafka::NewTopicSpec> specs;
  for (const auto& n : names) specs.push_back({n, 1, 1});
  auto outcomes = tarvo::kafka::create_topics(*client, specs);
  client.reset();
  const double ms = ms_since(t);
  for (const auto& o : outcomes)
    if (!o) std::fprintf(stderr, "in-process creation refused: %s\n", o.error().reason.c_str());
  return ms;
}

double broker_cpu_ms();

// Untimed: until the broker shows every partition of the names led (at most
// a minute), and then until its process has been quiet for a moment (it
// shows a new partition's leader before it has made the partition's files,
// and makes them one after another): the next side starts on a broker that
// has taken the names on.
void settle(const std::string& brokers, const std::vector<std::string>& names) {
  auto client = admin_client(brokers);
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < until) {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(client->get(), 1, nullptr, &md, 30000) != RD_KAFKA_RESP_ERR_NO_ERROR)
      continue;
    std::map<std::string, bool> led;
    for (int i = 0; i < md->topic_cnt; i++) {
      bool all = md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && md->topics[i].partition_cnt > 0;
      for (int p = 0; p < md->topics[i].partition_cnt; p++)
        all = all && md->topics[i].partitions[p].leader >= 0;
      led[md->topics[i].topic] = all;
    }
    rd_kafka_metadata_destroy(md);
    if (std::all_of(names.begin(), names.end(), [&](const std::string& n) { return led[n]; }))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Quiet: under 10% of one core over 300 ms, waited for at most 30 s.
  for (int i = 0; i < 100; i++) {
    const double before = broker_cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (broker_cpu_ms() - before < 30) return;
  }
}

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %.1f ms (%.1f to %.1f)", v[v.size() / 2], v.front(),
                v.back());
  return buf;
}

// Processor time the broker process has used so far (0 when its process
// cannot be read: the figure is then left out).
double broker_cpu_ms() {
  const char* dir = std::getenv("TARVO_SERVICES_DIR");
  if (dir == nullptr) return 0;
  std::ifstream pidf(std::string(dir) + "/kafka/kafka.pid");
  long pid = 0;
  if (!(pidf >> pid) || pid <= 0) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; i++)
    if (i == 14 || i == 15) ticks += std::stod(f);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double kcat_list(const std::string& brokers, std::size_t* bytes) {
  const std::string cmd = "kcat -L -b " + brokers + " 2>/dev/null";
  const auto t = Clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[65536];
  std::size_t n = 0, total = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
  pclose(p);
  if (bytes) *bytes = total;
  return ms_since(t);
}

// Topic name -> partition count as kcat -L -J reports the cluster.
std::map<std::string, std::size_t> kcat_topics(const std::string& brokers) {
  std::string text;
  if (FILE* p = popen(("kcat -L -J -b " + brokers + " 2>/dev/null").c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    pclose(p);
  }
  std::map<std::string, std::size_t> out;
  auto doc = tarvo::json::parse(text);
  if (!doc || !doc->contains("topics")) return out;
  for (const auto& t : (*doc)["topics"])
    out[t.value("topic", std::string())] = t.contains("partitions") ? t["partitions"].size() : 0;
  return out;
}

// The same from a /listtopics reply.
std::map<std::string, std::size_t> listed_topics(const std::string& body) {
  std::map<std::string, std::size_t> out;
  auto doc = tarvo::json::parse(body);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    out[it.key()] = static_cast<std::size_t>(it->value("NumPartitions", 0.0));
  return out;
}

// tests/support/local_kafka.sh <cmd> <dir>: its last output line (the
// bootstrap address after "up"), empty when it failed.
std::string local_kafka(const std::string& cmd, const std::string& dir) {
  const std::string line = "TARVO_OWNER_PID=" + std::to_string(::getpid()) + " " +
                           std::string(TARVO_SOURCE_DIR) + "/tests/support/local_kafka.sh " + cmd +
                           " " + dir + " 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out = buf;
  if (pclose(p) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Deletes the topics made here, a hundred names per request: the broker
// then removes them in few steps.
void delete_made(const std::string& brokers, const std::vector<std::string>& made) {
  auto client = admin_client(brokers);
  for (std::size_t from = 0; from < made.size(); from += 100) {
    std::vector<rd_kafka_DeleteTopic_t*> doomed;
    for (std::size_t i = from; i < std::min(made.size(), from + 100); i++)
      doomed.push_back(rd_kafka_DeleteTopic_new(made[i].c_str()));
    rd_kafka_queue_t* queue = rd_kafka_queue_new(client->get());
    rd_kafka_DeleteTopics(client->get(), doomed.data(), doomed.size(), nullptr, queue);
    if (rd_kafka_event_t* ev = rd_kafka_queue_poll(queue, 60000)) rd_kafka_event_destroy(ev);
    rd_kafka_queue_destroy(queue);
    for (auto* d : doomed) rd_kafka_DeleteTopic_destroy(d);
  }
}

using tarvo::bench::loadavg;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) kRuns = std::atoi(argv[1]);
  const bool listing_only = argc > 2 && std::string(argv[2]) == "listing";
  const std::string brokers = tarvo::test::kafka_plain().bootstrap;
  tarvo::test::TempDir dir;
  tarvo::test::ScopedCwd cwd(dir.path());
  std::ofstream("admin.tok") << "ADMINTOKEN";
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", brokers);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::core::set_setting("TARVODEBUG", "0");
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_log_sink(
      [](std::string_view) {});  // the per-topic lines are not what is measured
  tarvo::kafka::make_startup_kafka_configs();

  tarvo::http::CounterStore store;
  tarvo::admin::register_admin_routes();
  tarvo::http::HttpServer server(store);
  tarvo::http::ServeOptions o;
  o.host = "127.0.0.1";
  if (!server.bind(o)) return 1;
  std::thread serving([&] { (void)server.serve(); });
  auto post = [&](const std::string& path, httplib::Params params, std::size_t* bytes,
                  std::string* body = nullptr) {
    httplib::Client c("127.0.0.1", server.port());
    c.set_read_timeout(300, 0);
    params.emplace("tarvotoken", "ADMINTOKEN");
    const auto t = Clock::now();
    auto r = c.Post(path.c_str(), params);
    const double ms = ms_since(t);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s failed\n", path.c_str());
      return -1.0;
    }
    if (bytes) *bytes = r->body.size();
    if (body) *body = r->body;
    return ms;
  };

  std::printf("load before: %s\n", loadavg().c_str());
  std::vector<std::string> made;
  // Fill S up to the listing size. Topics deleted just before (an earlier
  // run's) can still be listed for a while: count again once the broker has
  // settled, and fill up again while short.
  for (int fill = 0; fill < 5; fill++) {
    const int have = static_cast<int>(kcat_topics(brokers).size());
    if (have >= kListedTopics) break;
    auto client = admin_client(brokers);
    auto extra = fresh_names("bl", kListedTopics - have);
    std::vector<tarvo::kafka::NewTopicSpec> specs;
    for (const auto& n : extra) specs.push_back({n, 1, 1});
    tarvo::kafka::create_topics(*client, specs);
    made.insert(made.end(), extra.begin(), extra.end());
    settle(brokers, extra);
  }
  std::vector<double> listed, kcat, service_call;
  std::size_t list_bytes = 0, kcat_bytes = 0;
  post("/listtopics", {{"enabletls", "0"}}, nullptr);  // warm-up
  kcat_list(brokers, nullptr);
  double broker_ours = 0, broker_kcat = 0;
  // A third turn: the service's listing call and the reply's encoding in
  // process, so what the HTTP request adds shows beside it.
  const auto listing_config = tarvo::kafka::kafkaconfig(0);
  const auto listing_brokers = tarvo::kafka::split_brokers(brokers);
  for (int run = 0; run < kRuns; run++) {
    double cpu = broker_cpu_ms();
    listed.push_back(post("/listtopics", {{"enabletls", "0"}}, &list_bytes));
    broker_ours += broker_cpu_ms() - cpu;
    cpu = broker_cpu_ms();
    kcat.push_back(kcat_list(brokers, &kcat_bytes));
    broker_kcat += broker_cpu_ms() - cpu;
    const auto t = Clock::now();
    if (auto l = tarvo::kafka::list_cluster_topics(listing_brokers, *listing_config))
      (void)tarvo::admin::encode_topic_listing(*l);
    service_call.push_back(ms_since(t));
  }
  std::printf("/listtopics (%zu bytes):      %s\n", list_bytes, spread(listed).c_str());
  std::printf("kcat -L (%zu bytes):          %s\n", kcat_bytes, spread(kcat).c_str());
  std::printf("the same listing in process:  %s\n", spread(service_call).c_str());
  if (broker_ours > 0)
    std::printf("broker processor time per call: /listtopics %.1f ms, kcat -L %.1f ms\n",
                broker_ours / kRuns, broker_kcat / kRuns);
  std::string listing_body;
  post("/listtopics", {{"enabletls", "0"}}, nullptr, &listing_body);
  const auto ours = listed_topics(listing_body), theirs = kcat_topics(brokers);
  std::printf("check: %zu topics listed by us, %zu by kcat, names and partition counts %s\n",
              ours.size(), theirs.size(), ours == theirs ? "same" : "MISMATCH");
  if (ours == theirs)
    std::printf("ratio: %.2f (target <= 2)\n", median(listed) / median(kcat));
  else
    std::printf("no ratio: the listings differ\n");
  {
    // Where the listing's time goes (medians of the runs, the two ways taking
    // turns): on a client opened for the listing, its opening, the metadata
    // request and the whole listing with its close; on the handles an earlier
    // listing kept (as the service lists); the reply's encoding.
    std::vector<double> opened, meta, whole, kept, encoded;
    const auto config = tarvo::kafka::kafkaconfig(0);
    const auto broker_list = tarvo::kafka::split_brokers(brokers);
    std::size_t kept_topics = 0;
    for (int run = 0; run < kRuns; run++) {
      auto t = Clock::now();
      auto client = admin_client(brokers);
      opened.push_back(ms_since(t));
      const rd_kafka_metadata_t* md = nullptr;
      t = Clock::now();
      rd_kafka_metadata(client->get(), 1, nullptr, &md, 30000);
      meta.push_back(ms_since(t));
      if (md) rd_kafka_metadata_destroy(md);
      t = Clock::now();
      auto listing = tarvo::kafka::list_topics(*client);
      client.reset();
      whole.push_back(ms_since(t) + opened.back());
      t = Clock::now();
      auto on_kept = tarvo::kafka::list_cluster_topics(broker_list, *config);
      kept.push_back(ms_since(t));
      if (on_kept) {
        kept_topics = on_kept->size();
        t = Clock::now();
        const std::string reply = tarvo::admin::encode_topic_listing(*on_kept);
        encoded.push_back(ms_since(t));
      }
    }
    std::printf(
        "in-process, a client opened for the listing: opening %.1f ms; metadata of all topics "
        "%.1f ms; the whole listing with opening and close %.1f ms\n",
        median(opened), median(meta), median(whole));
    if (!encoded.empty())
      std::printf(
          "in-process on kept handles (as the service lists), %zu topics: %.1f ms; encoding the "
          "reply %.2f ms\n",
          kept_topics, median(kept), median(encoded));
  }
  {
    // A listing whose cluster's broker has gone: a broker of the program's
    // own, listed twice (its handles kept), then ended at once. Against it, a
    // cluster that never answered (a closed port, a client opened anew).
    tarvo::test::TempDir own;
    const std::string at = local_kafka("up", (own.path() / "kafka").string());
    if (at.empty()) {
      std::fprintf(stderr, "no broker of its own: the broker-down figure is left out\n");
    } else {
      const std::string host = at.substr(0, at.find(':')), port = at.substr(at.find(':') + 1);
      std::string body;
      post("/listtopics", {{"enabletls", "0"}, {"brokerhost", host}, {"brokerport", port}},
           nullptr);
      post("/listtopics", {{"enabletls", "0"}, {"brokerhost", host}, {"brokerport", port}},
           nullptr);
      local_kafka("crash", (own.path() / "kafka").string());
      const double gone =
          post("/listtopics", {{"enabletls", "0"}, {"brokerhost", host}, {"brokerport", port}},
               nullptr, &body);
      std::string closed_body;
      const double closed = post("/listtopics",
                                 {{"enabletls", "0"},
                                  {"brokerhost", "127.0.0.1"},
                                  {"brokerport", std::to_string(tarvo::test::closed_port())}},
                                 nullptr, &closed_body);
      std::printf(
          "broker gone after two listings: answered in %.0f ms (%s); a closed port: %.0f ms "
          "(%s)\n",
          gone, body.c_str(), closed, closed_body.c_str());
    }
  }
  if (listing_only) {
    std::printf("load after: %s\n", loadavg().c_str());
    delete_made(brokers, made);
    server.stop();
    serving.join();
    return 0;
  }

  // Then the creations, on a cluster holding the listed topics.
  std::vector<double> endpoint, in_process, waited;
  std::size_t created_ours = 0, created_theirs = 0, created_waited = 0, registered = 0;
  std::vector<std::string> ours_names, theirs_names, waited_names;
  for (int run = 0; run < kRuns; run++) {
    auto a = fresh_names("bc", kNames), b = fresh_names("bi", kNames),
         c = fresh_names("bw", kNames);
    std::string joined;
    for (const auto& n : a) joined += (joined.empty() ? "" : ",") + n;
    std::size_t bytes = 0;
    std::string body;
    // The order of the sides turns with each run.
    for (int side = 0; side < 3; side++) {
      switch ((side + run) % 3) {
        case 0:
          endpoint.push_back(post("/createtopics",
                                  {{"topic", joined},
                                   {"location", "l"},
                                   {"companyname", "c"},
                                   {"contactname", "n"},
                                   {"contactemail", "e"},
                                   {"description", "d"},
                                   {"replicationfactor", "1"},
                                   {"numpartitions", "1"},
                                   {"enabletls", "0"}},
                                  &bytes, &body));
          settle(brokers, a);
          break;
        case 1:
          in_process.push_back(create_in_process(brokers, b));
          settle(brokers, b);
          break;
        default:
          waited.push_back(create_and_wait(brokers, c));
          settle(brokers, c);
          break;
      }
    }
    std::printf(
        "run %d: /createtopics %.1f ms, CreateTopics %.1f ms, with the leader wait %.1f ms; "
        "load %s\n",
        run + 1, endpoint.back(), in_process.back(), waited.back(), loadavg().c_str());
    made.insert(made.end(), a.begin(), a.end());
    made.insert(made.end(), b.begin(), b.end());
    made.insert(made.end(), c.begin(), c.end());
    for (const auto& n : a) registered += body.find("\"" + n + "\"") != std::string::npos;
    ours_names.insert(ours_names.end(), a.begin(), a.end());
    theirs_names.insert(theirs_names.end(), b.begin(), b.end());
    waited_names.insert(waited_names.end(), c.begin(), c.end());
  }
  // Every side made its names on the cluster; ours also named each in its
  // replies. A loaded broker shows new topics in its metadata late: wait for
  // them (at most a minute).
  for (int waits = 0; waits <= 60; ++waits) {
    const auto on_cluster = kcat_topics(brokers);
    created_ours = created_theirs = created_waited = 0;
    for (const auto& n : ours_names) created_ours += on_cluster.count(n) == 1;
    for (const auto& n : theirs_names) created_theirs += on_cluster.count(n) == 1;
    for (const auto& n : waited_names) created_waited += on_cluster.count(n) == 1;
    if (created_ours == ours_names.size() && created_theirs == theirs_names.size() &&
        created_waited == waited_names.size())
      break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool same_creations = created_ours == created_theirs && created_ours == created_waited &&
                              created_ours == static_cast<std::size_t>(kNames * kRuns) &&
                              registered == created_ours;
  std::printf(
      "check: on the cluster %zu of ours, %zu of the request alone, %zu of the request with the "
      "leader wait; %zu named in our replies: %s\n",
      created_ours, created_theirs, created_waited, registered,
      same_creations ? "same" : "MISMATCH");
  std::printf("/createtopics, %d names (HTTP, creation, leader wait, registration): %s\n", kNames,
              spread(endpoint).c_str());
  std::printf("one CreateTopics request for %d names in-process:                %s\n", kNames,
              spread(in_process).c_str());
  std::printf("the same request with the leader wait (kafka::create_topics):   %s\n",
              spread(waited).c_str());
  if (same_creations) {
    std::printf("ratio: %.2f against the request alone (target <= 1.5)\n",
                median(endpoint) / median(in_process));
    std::printf("ratio: %.2f against the request with the leader wait\n",
                median(endpoint) / median(waited));
  } else {
    std::printf("no ratio: the sides did not create the same\n");
  }
  {
    // What the registrations alone cost: the store serves one operation at a time.
    auto names = fresh_names("br", kNames);
    const auto t = Clock::now();
    for (const auto& n : names)
      tarvo::tarvodb::Opendb(
          "tarvo.db", n, 51,
          R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})");
    std::printf("%d registrations alone, one after another:              %.1f ms\n", kNames,
                ms_since(t));
    std::vector<tarvo::tarvodb::BatchItem> items;
    for (const auto& n : fresh_names("bt", kNames))
      items.push_back(
          {n, R"({"Companyname":"c","Contactname":"n","Location":"l","Description":"d"})"});
    const auto b = Clock::now();
    tarvo::tarvodb::Opendb_batch("tarvo.db", 51, items);
    std::printf("%d registrations in one transaction (as /createtopics now): %.1f ms\n", kNames,
                ms_since(b));
  }

  std::printf("load after: %s\n", loadavg().c_str());

  // Leave S as it was.
  delete_made(brokers, made);
  server.stop();
  serving.join();
  return 0;
}
