// /createtopics and /listtopics against what the cluster itself costs.
//
//   - /createtopics with 100 fresh names over HTTP on loopback, against one
//     in-process CreateTopics request for 100 other fresh names (client
//     opening included on both sides); target: at most 1.5x.
//   - /listtopics on cluster S holding at least 1,000 topics, against
//     `kcat -L` on the same cluster in the same run; target: at most 2x.
// Each side runs several times; the medians are printed, and their ratio
// once both sides are seen to give the same (the names on the cluster; the
// same topic names and partition counts as kcat -L -J). The load is printed.
// The topics made here are deleted again at the end.
//
// Needs the test services (scripts/services.sh env) and kcat.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../loadavg.hpp"
#include "admin/endpoints.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "json/json.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/topic_admin.hpp"
#include "support/fixtures.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNames = 100;
constexpr int kRuns = 5;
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

// The whole cluster-side cost of creating the names: open a client, one request.
double create_in_process(const std::string& brokers, const std::vector<std::string>& names) {
  const auto t = Clock::now();
  auto client = admin_client(brokers);
  std::vector<tarvo::kafka::NewTopicSpec> specs;
  for (const auto& n : names) specs.push_back({n, 1, 1});
  auto outcomes = tarvo::kafka::create_topics(*client, specs);
  const double ms = ms_since(t);
  for (const auto& o : outcomes)
    if (!o) std::fprintf(stderr, "in-process creation refused: %s\n", o.error().reason.c_str());
  return ms;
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

using tarvo::bench::loadavg;

}  // namespace

int main() {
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
  std::vector<double> endpoint, in_process;
  std::size_t created_ours = 0, created_theirs = 0, registered = 0;
  std::vector<std::string> ours_names, theirs_names;
  for (int run = 0; run < kRuns; run++) {
    auto a = fresh_names("bc", kNames), b = fresh_names("bi", kNames);
    std::string joined;
    for (const auto& n : a) joined += (joined.empty() ? "" : ",") + n;
    std::size_t bytes = 0;
    std::string body;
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
    in_process.push_back(create_in_process(brokers, b));
    made.insert(made.end(), a.begin(), a.end());
    made.insert(made.end(), b.begin(), b.end());
    for (const auto& n : a) registered += body.find("\"" + n + "\"") != std::string::npos;
    ours_names.insert(ours_names.end(), a.begin(), a.end());
    theirs_names.insert(theirs_names.end(), b.begin(), b.end());
  }
  // Both sides made their names on the cluster; ours also named each in its
  // replies. A loaded broker shows new topics in its metadata late: wait for
  // them (at most a minute).
  for (int waited = 0; waited <= 60; ++waited) {
    const auto on_cluster = kcat_topics(brokers);
    created_ours = created_theirs = 0;
    for (const auto& n : ours_names) created_ours += on_cluster.count(n) == 1;
    for (const auto& n : theirs_names) created_theirs += on_cluster.count(n) == 1;
    if (created_ours == ours_names.size() && created_theirs == theirs_names.size()) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const bool same_creations = created_ours == created_theirs &&
                              created_ours == static_cast<std::size_t>(kNames * kRuns) &&
                              registered == created_ours;
  std::printf("check: on the cluster %zu of ours and %zu of theirs, %zu named in our replies: %s\n",
              created_ours, created_theirs, registered, same_creations ? "same" : "MISMATCH");
  std::printf("/createtopics, %d names (HTTP, creation and registration): median %.1f ms\n", kNames,
              median(endpoint));
  std::printf("one CreateTopics request for %d names in-process:          median %.1f ms\n", kNames,
              median(in_process));
  if (same_creations)
    std::printf("ratio: %.2f (target <= 1.5)\n", median(endpoint) / median(in_process));
  else
    std::printf("no ratio: the two sides did not create the same\n");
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

  // Fill S up to the listing size.
  {
    auto client = admin_client(brokers);
    auto listing = tarvo::kafka::list_topics(*client);
    const int have = listing ? static_cast<int>(listing->size()) : 0;
    if (have < kListedTopics) {
      auto extra = fresh_names("bl", kListedTopics - have);
      std::vector<tarvo::kafka::NewTopicSpec> specs;
      for (const auto& n : extra) specs.push_back({n, 1, 1});
      tarvo::kafka::create_topics(*client, specs);
      made.insert(made.end(), extra.begin(), extra.end());
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the broker's metadata settles
  std::vector<double> listed, kcat;
  std::size_t list_bytes = 0, kcat_bytes = 0;
  post("/listtopics", {{"enabletls", "0"}}, nullptr);  // warm-up
  kcat_list(brokers, nullptr);
  for (int run = 0; run < kRuns; run++) {
    listed.push_back(post("/listtopics", {{"enabletls", "0"}}, &list_bytes));
    kcat.push_back(kcat_list(brokers, &kcat_bytes));
  }
  std::printf("/listtopics (%zu bytes):      median %.1f ms\n", list_bytes, median(listed));
  std::printf("kcat -L (%zu bytes):          median %.1f ms\n", kcat_bytes, median(kcat));
  std::string body;
  post("/listtopics", {{"enabletls", "0"}}, nullptr, &body);
  const auto ours = listed_topics(body), theirs = kcat_topics(brokers);
  std::printf("check: %zu topics listed by us, %zu by kcat, names and partition counts %s\n",
              ours.size(), theirs.size(), ours == theirs ? "same" : "MISMATCH");
  if (ours == theirs)
    std::printf("ratio: %.2f (target <= 2)\n", median(listed) / median(kcat));
  else
    std::printf("no ratio: the listings differ\n");
  std::printf("load after: %s\n", loadavg().c_str());
  {
    // Where the listing's time goes: the metadata request, then the configurations.
    auto client = admin_client(brokers);
    const rd_kafka_metadata_t* md = nullptr;
    auto t = Clock::now();
    rd_kafka_metadata(client->get(), 1, nullptr, &md, 30000);
    const double meta = ms_since(t);
    if (md) rd_kafka_metadata_destroy(md);
    t = Clock::now();
    auto listing = tarvo::kafka::list_topics(*client);
    std::printf("in-process: metadata of all topics %.1f ms; metadata and configurations %.1f ms\n",
                meta, ms_since(t));
  }

  // Leave S as it was.
  {
    auto client = admin_client(brokers);
    for (const auto& n : made) (void)tarvo::kafka::delete_topic(*client, n);
  }
  server.stop();
  serving.join();
  return 0;
}
