// The started service under bursts of heavy calls, on loopback against the
// test services. Each run is bounded in calls and time and prints the peak
// threads, descriptors and resident memory of the service, the time back to
// its idle thread count, and whether every call answered whole.
//
//   load_bench reads [calls]      concurrent /consumefromtopic of a 64-partition topic
//   load_bench names [names]      three /streamcorr with that many names (and one with
//                                 that many repeats) on a 100-partition topic at once,
//                                 under a 1024-descriptor limit, beside a /consumefromtopic
//   load_bench threads [calls]    the reads burst with a thread limit that refuses threads
//   load_bench caches [calls]     /producetotopicbulk with random topic names and producer
//                                 ids: resident memory as the calls go on
#include <httplib.h>

#include <cstdio>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "../loadavg.hpp"
#include "support/load_service.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::PeakSampler;
using tarvo::test::TarvoLimits;
using Clock = std::chrono::steady_clock;

using Service = tarvo::test::LoadService;
using tarvo::bench::loadavg;
using tarvo::test::filled_topic;
constexpr long kBudget = Service::kBudget;

// Records per partition in a reply of /consumefromtopic.
std::size_t partitions_whole(const std::string& body, int rollback, int per_partition) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("StreamTopicDetails")) return 0;
  std::map<int, std::set<long>> got;
  for (const auto& r : doc["StreamTopicDetails"]["TopicReads"])
    got[r["Partition"].get<int>()].insert(r["Offset"].get<long>());
  std::size_t whole = 0;
  for (const auto& [p, offsets] : got)
    if (offsets.size() == static_cast<std::size_t>(rollback + 1) &&
        *offsets.rbegin() == per_partition - 1)
      ++whole;
  return whole;
}

void report(const char* run, Service& s, long idle, const PeakSampler& peak, Clock::duration took) {
  const auto back_from = Clock::now();
  const long now = s.threads_down_to(idle + 5, 60s);
  const auto back = Clock::now() - back_from;
  std::printf(
      "%s: idle threads %ld, peak threads %ld (budget of partition reads %ld), peak "
      "descriptors %ld, peak RSS %ld kB, burst %.1f s, back to idle %.2f s (threads "
      "%ld), process %s\n",
      run, idle, peak.threads, kBudget, peak.descriptors, peak.rss_kb,
      std::chrono::duration<double>(took).count(), std::chrono::duration<double>(back).count(), now,
      s.process->ended() ? "ENDED" : "running");
  std::printf("load: %s\n", loadavg().c_str());
}

void reads(int calls, TarvoLimits limits, const char* run) {
  constexpr int kParts = 64, kPer = 15, kRollback = 10;
  const std::string topic = filled_topic("benchreads", kParts, kPer);
  Service s(limits);
  if (limits.thread_room >= 0) {
    // Start-up had room; the burst gets only a few threads more.
    const rlim_t cap = static_cast<rlim_t>(tarvo::test::threads_of_user(tarvo::test::kNobody) + 24);
    const rlimit tight{cap, cap};
    ::prlimit(s.process->pid(), RLIMIT_NPROC, &tight, nullptr);
  }
  const long idle = s.process->threads();
  PeakSampler peak(*s.process);
  const auto started = Clock::now();
  std::vector<std::future<std::pair<int, std::size_t>>> futures;
  for (int i = 0; i < calls; i++)
    futures.push_back(std::async(std::launch::async, [&] {
      auto r = s.client().Get("/consumefromtopic?topic=" + topic +
                              "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=" +
                              std::to_string(kRollback) + "&topicid=-999");
      return std::make_pair(r ? r->status : -1,
                            r ? partitions_whole(r->body, kRollback, kPer) : std::size_t{0});
    }));
  int answered = 0, whole = 0;
  for (auto& f : futures) {
    const auto [status, parts] = f.get();
    answered += status > 0;
    whole += parts == kParts;
  }
  const auto took = Clock::now() - started;
  peak.stop();
  std::printf("%s: %d calls, %d answered, %d with all %d partitions whole\n", run, calls, answered,
              whole, kParts);
  report(run, s, idle, peak, took);
}

void names(int count) {
  const std::string topic = filled_topic("benchnames", 100, 5);
  Service s(TarvoLimits{.descriptors = 1024});
  const long idle = s.process->threads();
  std::string distinct, repeated;
  for (int i = 0; i < count; i++) {
    distinct += (i ? "," : "") + std::string("s") + std::to_string(i);
    repeated += (i ? "," : "") + std::string("s");
  }
  PeakSampler peak(*s.process);
  const auto started = Clock::now();
  auto corr = [&](const std::string& list) {
    auto r = s.client().Post("/streamcorr", httplib::Params{{"topicname", topic},
                                                            {"topicid", "7"},
                                                            {"streamstojoin", list},
                                                            {"tarvotoken", "USERTOKEN"}});
    return r ? r->status : -1;
  };
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; i++) calls.push_back(std::async(std::launch::async, corr, distinct));
  calls.push_back(std::async(std::launch::async, corr, repeated));
  std::this_thread::sleep_for(1s);
  const auto consume_started = Clock::now();
  auto consume = s.client().Get("/consumefromtopic?topic=" + topic +
                                "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=4"
                                "&topicid=-999");
  const auto consume_took = Clock::now() - consume_started;
  std::printf(
      "names: a /consumefromtopic during the calls: status %d, %zu of 100 partitions "
      "whole, %.1f s\n",
      consume ? consume->status : -1, consume ? partitions_whole(consume->body, 4, 5) : 0,
      std::chrono::duration<double>(consume_took).count());
  int answered = 0;
  for (auto& c : calls) answered += c.get() > 0;
  const auto took = Clock::now() - started;
  peak.stop();
  std::printf(
      "names: %d names x 3 and %d repeats, 4 calls, %d answered; descriptors peak %ld of "
      "1024\n",
      count, count, answered, peak.descriptors);
  report("names", s, idle, peak, took);
}

void caches(int calls) {
  Service s;
  const std::string topic = filled_topic("benchcache", 1, 1);
  std::mt19937_64 rng(42);
  auto random_name = [&] { return "rnd" + std::to_string(rng()); };
  std::vector<long> rss;
  const auto started = Clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  std::mutex mu;
  for (int t = 0; t < 8; t++)
    clients.emplace_back([&] {
      auto c = s.client(60);
      while (true) {
        const int i = next++;
        if (i >= calls) return;
        std::string name, producer;
        {
          std::lock_guard lock(mu);
          name = random_name();
          producer = random_name();
          if (i % (calls / 10) == 0) rss.push_back(s.process->rss_kb());
        }
        (void)c.Post("/producetotopicbulk", httplib::Params{{"topic", name},
                                                            {"producerid", producer},
                                                            {"tarvotoken", "USERTOKEN"},
                                                            {"externalprediction", "1"},
                                                            {"partitionsize", "1"}});
      }
    });
  for (auto& c : clients) c.join();
  rss.push_back(s.process->rss_kb());
  std::printf(
      "caches: %d calls with random topic names and producer ids in %.1f s; RSS kB at "
      "each tenth:",
      calls, std::chrono::duration<double>(Clock::now() - started).count());
  for (long r : rss) std::printf(" %ld", r);
  std::printf("\nload: %s\n", loadavg().c_str());
  (void)topic;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "reads";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  std::printf("load: %s\n", loadavg().c_str());
  if (what == "reads")
    reads(n > 0 ? std::min(n, 400) : 200, {}, "reads");
  else if (what == "threads")
    reads(n > 0 ? std::min(n, 400) : 200, {.thread_room = 400}, "threads");
  else if (what == "names")
    names(n > 0 ? std::min(n, 1000) : 300);
  else if (what == "caches")
    caches(n > 0 ? std::min(n, 200000) : 100000);
  else {
    std::fprintf(stderr, "load_bench reads|threads|names|caches [count]\n");
    return 2;
  }
  return 0;
}
