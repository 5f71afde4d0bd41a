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
//   load_bench caches [calls] [clients] [limit_s]
//                                 /producetotopicbulk with new topic names and producer ids
//                                 (default 100,000 calls from 64 clients, at most 1800 s):
//                                 resident memory every 10,000 calls, flat once the caches
//                                 are full
//   load_bench groups [calls]     concurrent /consumergroupconsumefromtopic of one group on a
//                                 64-partition topic
//   load_bench preprocess [calls] concurrent /preprocessproducetotopicstream with topic id -1
//                                 over a window of 5,000 entity ids
//   load_bench conditions [calls] concurrent /preprocesscustomjson condition calls while the
//                                 test MariaDB server is stopped (SIGSTOP), then resumed
//   load_bench mails [calls]      concurrent /streamcluster with addresses to mail, the mail
//                                 server a loopback port that takes connections and never answers
//   load_bench dblock [calls] [hold_s]
//                                 concurrent group reads (each books its bytes read) while
//                                 this program holds tarvo.db locked for hold_s seconds
//                                 (default 60); then the service is started again and the
//                                 registry must hold every byte
//   load_bench soak [mixed_s] [idle_s]
//                                 mixed produce, window reads, preprocessing, bulk and
//                                 refused calls for mixed_s seconds (default 1200), then
//                                 idle_s seconds (default 600) of nothing: resident memory
//                                 every 30 s, its level after the first mixed minute against
//                                 the level at the end of the idle time (target: within 10 %),
//                                 and every acknowledged produce found on the topic
//   load_bench idle [mixed_s] [idle_s]
//                                 an administration mix from 16 clients (topics created,
//                                 listed, activated, modified, deactivated and deleted,
//                                 statistics) for mixed_s seconds (default 180), then idle_s
//                                 seconds (default 30) of nothing: resident memory every
//                                 5 s of the idle time against its level before the mix
#include <fcntl.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <sys/file.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "../loadavg.hpp"
#include "correlation/three_streams.hpp"
#include "persist/topicactive.hpp"
#include "support/closed_port.hpp"
#include "support/kafka_util.hpp"
#include "support/load_service.hpp"
#include "support/read_topic.hpp"
#include "tarvodb/store.hpp"
#include "tarvodb/tarvodb.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::PeakSampler;
using tarvo::test::TarvoLimits;
using Clock = std::chrono::steady_clock;

using Service = tarvo::test::LoadService;
using tarvo::bench::loadavg;
using tarvo::test::filled_topic;
// Only printed beside the measured peak in report; nothing here enforces it.
constexpr long kBudget = Service::kBudget;

// Records per partition in a reply of /consumefromtopic.
std::size_t partitions_whole(const std::string& body, int rollback, int per_partition) {
  // Parsing with exceptions turned off gives a discarded value for a broken or cut body, which
  // then counts as no whole partition instead of ending the run.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("StreamTopicDetails")) return 0;
  // Offsets go into a set per partition, so a record delivered twice counts once and cannot hide a
  // missing one.
  std::map<int, std::set<long>> got;
  for (const auto& r : doc["StreamTopicDetails"]["TopicReads"])
    got[r["Partition"].get<int>()].insert(r["Offset"].get<long>());
  std::size_t whole = 0;
  // A partition is whole when it has rollback + 1 distinct offsets and the largest is the last one
  // written. With a rollback of 10 and 15 records, that means 11 offsets with 14 as the highest.
  // The check relies on topics whose offsets start at 0, as freshly made ones do.
  for (const auto& [p, offsets] : got)
    if (offsets.size() == static_cast<std::size_t>(rollback + 1) &&
        *offsets.rbegin() == per_partition - 1)
      ++whole;
  return whole;
}

// Shared last step of the burst runs. The caller passes the thread count it read before the burst,
// has stopped the sampler, and has already taken the burst's duration, so the wait below is not
// part of it.
void report(const char* run, Service& s, long idle, const PeakSampler& peak, Clock::duration took) {
  const auto back_from = Clock::now();
  // The service counts as back at idle once it is within five threads of its starting count, with
  // 60 s as the limit of the wait. The count printed as "threads" is the one this wait returned,
  // so a service that stays high can be told from one that settled.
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

// Serves both the reads and the threads run, which differ only in the limits given to the service.
// Under a thread limit some calls may well be refused, so answered and whole are counted apart:
// the first shows that no caller was left without a reply, the second how many got all the data.
void reads(int calls, TarvoLimits limits, const char* run) {
  // Each call asks for the newest 11 of the 15 records in every partition, 704 records over the 64
  // partitions, so a reply that returns everything or too little is told from the right window.
  constexpr int kParts = 64, kPer = 15, kRollback = 10;
  const std::string topic = filled_topic("benchreads", kParts, kPer);
  Service s(limits);
  // The baseline has to be read before the first call goes out, because report measures the return
  // to idle against it.
  const long idle = s.process->threads();
  PeakSampler peak(*s.process);
  const auto started = Clock::now();
  std::vector<std::future<std::pair<int, std::size_t>>> futures;
  // The async policy gives every call a thread of its own at once. With the default policy a call
  // could be deferred until get() and the burst would turn into calls made one by one. The threads
  // use topic and s by reference, so all futures are collected before the function returns.
  for (int i = 0; i < calls; i++)
    futures.push_back(std::async(std::launch::async, [&] {
      auto r = s.client().Get("/consumefromtopic?topic=" + topic +
                              "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=" +
                              std::to_string(kRollback) + "&topicid=-999");
      // A call without a reply becomes status -1 and zero partitions, which keeps it out of both
      // counts below.
      return std::make_pair(r ? r->status : -1,
                            r ? partitions_whole(r->body, kRollback, kPer) : std::size_t{0});
    }));
  int answered = 0, whole = 0;
  for (auto& f : futures) {
    const auto [status, parts] = f.get();
    // Any HTTP status counts as answered, a refusal included; only a transport failure does not.
    answered += status > 0;
    whole += parts == kParts;
  }
  const auto took = Clock::now() - started;
  peak.stop();
  std::printf("%s: %d calls, %d answered, %d with all %d partitions whole\n", run, calls, answered,
              whole, kParts);
  report(run, s, idle, peak, took);
}

// Puts two endpoints under long stream lists at the same time and checks that an ordinary read
// still gets through. The topic has 100 partitions and the service 1,024 descriptors, so opening
// something per name and partition would not fit: 300 names x 100 partitions is already 30,000.
void names(int count) {
  const std::string topic = filled_topic("benchnames", 100, 5);
  Service s(TarvoLimits{.descriptors = 1024});
  const long idle = s.process->threads();
  // For a count of 3 the lists are "s0,s1,s2" and "s,s,s". The second has the same number of
  // entries but a single distinct name.
  std::string distinct, repeated;
  for (int i = 0; i < count; i++) {
    distinct += (i ? "," : "") + std::string("s") + std::to_string(i);
    repeated += (i ? "," : "") + std::string("s");
  }
  PeakSampler peak(*s.process);
  const auto started = Clock::now();
  // Returns the status, or -1 without a reply. An answer other than 200 is printed with the start
  // of its body, so a refusal can be told from a lost connection in the output.
  auto call = [&](const char* path, const std::string& list) {
    auto r = s.client().Post(path, httplib::Params{{"topicname", topic},
                                                   {"topicid", "7"},
                                                   {"streamstojoin", list},
                                                   {"tarvotoken", "USERTOKEN"}});
    if (r && r->status != 200)
      std::printf("names: %s answered %d %s\n", path, r->status, r->body.substr(0, 200).c_str());
    return r ? r->status : -1;
  };
  std::vector<std::future<int>> calls;
  // Two paths with three distinct lists and one repeated list each make the 8 calls named in the
  // summary line. That number is written out in the text there, so it has to follow any change of
  // these loops.
  for (const char* path : {"/streamcorr", "/nlpsearchanomaly"}) {
    for (int i = 0; i < 3; i++)
      calls.push_back(std::async(std::launch::async, call, path, distinct));
    calls.push_back(std::async(std::launch::async, call, path, repeated));
  }
  // The second of delay lets the eight calls get under way, so that the read below competes with
  // them instead of running first.
  std::this_thread::sleep_for(1s);
  const auto consume_started = Clock::now();
  auto consume = s.client().Get("/consumefromtopic?topic=" + topic +
                                "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=4"
                                "&topicid=-999");
  // The read is timed alone. A rollback of 4 asks for all five records of each partition, which is
  // what partitions_whole(body, 4, 5) expects.
  const auto consume_took = Clock::now() - consume_started;
  std::printf(
      "names: a /consumefromtopic during the calls: status %d, %zu of 100 partitions "
      "whole, %.1f s\n",
      consume ? consume->status : -1, consume ? partitions_whole(consume->body, 4, 5) : 0,
      std::chrono::duration<double>(consume_took).count());
  int answered = 0;
  for (auto& c : calls) answered += c.get() > 0;
  // This duration runs from the first of the eight calls and so contains the one second pause and
  // the read as well.
  const auto took = Clock::now() - started;
  peak.stop();
  std::printf(
      "names: /streamcorr and /nlpsearchanomaly, each %d names x 3 and %d repeats, 8 calls, "
      "%d answered; descriptors peak %ld of 1024\n",
      count, count, answered, peak.descriptors);
  report("names", s, idle, peak, took);
}

// Many /producetotopicbulk calls, each with a topic name and a producer id
// never used before, from `clients` concurrent keep-alive clients: every
// call misses the topic-activity cache and the producer's topic sets and
// adds one entry to each, so once kTopicActiveCacheEntries calls have
// passed all of them are full and only evict. Resident memory is read after
// every `step` answered calls; from the fill on it must stay flat. Bounded
// by `calls` and by `limit` seconds (no new call starts after that).
void caches(int calls, int clients, int limit_s) {
  constexpr int kStep = 10000;
  // The capacity is taken from the service's own constant, so the point from which memory must be
  // flat moves with it. One call adds one entry, hence the capacity is also the number of the call
  // that fills the cache.
  const long fill = static_cast<long>(tarvo::persist::kTopicActiveCacheEntries);
  Service s;
  // One row of the final table. The call count is the key: rows are sorted by it and compared with
  // the fill point.
  struct Sample {
    int calls;
    double seconds;
    long rss_kb, threads;
    std::uintmax_t db_bytes;
    std::string load;
  };
  const auto db = s.dir.path() / "tarvo.db";
  const auto started = Clock::now();
  // Reading the size through the error code form keeps a missing or unreadable registry file from
  // throwing; its size is then shown as 0.
  auto sample = [&](int done) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(db, ec);
    return Sample{done,
                  std::chrono::duration<double>(Clock::now() - started).count(),
                  s.process->rss_kb(),
                  s.process->threads(),
                  ec ? 0 : bytes,
                  loadavg()};
  };
  std::vector<Sample> samples{sample(0)};
  // The deadline is looked at only before a new call is taken, so calls in flight still finish and
  // are counted.
  const auto deadline = started + std::chrono::seconds(limit_s);
  // Two counters are needed because calls end in another order than they start: next hands out the
  // indexes, done counts the finished calls. next can run past the number of calls, as each client
  // takes an index before it finds there is no work left.
  std::atomic<int> next{0}, done{0};
  std::mutex mu;
  std::map<int, int> statuses;
  std::string refused_sample, answer_sample;
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; t++)
    threads.emplace_back([&, t] {
      // A seed made from the client number gives each client its own random sequence, the same on
      // each run.
      std::mt19937_64 rng(0x5eedULL * 1000003ULL + static_cast<unsigned>(t));
      // One kept-alive connection per client, so connection setup does not add to every call and
      // the sampled memory mostly follows the caches.
      auto c = s.client(60);
      c.set_keep_alive(true);
      // Statuses are counted per client and merged once at the end, which spares a lock on each
      // call.
      std::map<int, int> mine;
      while (Clock::now() < deadline) {
        const int i = next++;
        if (i >= calls) break;
        // The call index makes every name new, the random part keeps the
        // names from sharing a long prefix.
        const std::string name = "rnd" + std::to_string(rng() % 1000000) + "x" + std::to_string(i);
        const std::string producer = "p" + std::to_string(rng());
        auto r = c.Post("/producetotopicbulk", httplib::Params{{"topic", name},
                                                               {"producerid", producer},
                                                               {"tarvotoken", "USERTOKEN"},
                                                               {"externalprediction", "1"},
                                                               {"partitionsize", "1"}});
        // Status -1 stands for a call without an answer and shows up under that number in the
        // printed statuses.
        const int status = r ? r->status : -1;
        mine[status]++;
        // The reply to call 0 is kept whatever its status, as a sample of a normal answer. Beyond
        // it only a reply other than 200 is of interest, cut to 300 characters.
        if (i == 0 || (status != 200 && refused_sample.empty())) {
          std::lock_guard lock(mu);
          (i == 0 ? answer_sample : refused_sample) = r ? r->body.substr(0, 300) : "no answer";
        }
        // The increment gives every finished call its own number, so exactly one client meets each
        // multiple of 10,000 and takes that sample.
        const int finished = ++done;
        if (finished % kStep == 0) {
          // The sample reads the service's memory and the file size before the lock is taken, so
          // the other clients are not held up. Two samples can therefore be stored out of order,
          // which the sort after the join puts right.
          Sample at = sample(finished);
          std::lock_guard lock(mu);
          std::printf("caches: %d calls, %.1f s, RSS %ld kB, threads %ld, tarvo.db %ju B\n",
                      at.calls, at.seconds, at.rss_kb, at.threads, at.db_bytes);
          std::fflush(stdout);
          samples.push_back(std::move(at));
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [status, n] : mine) statuses[status] += n;
    });
  for (auto& t : threads) t.join();
  // Adds the end state when the run stopped between two steps. With 25,000 finished calls the rows
  // are 0, 10,000, 20,000 and 25,000; with 20,000 the last row is there already and is not
  // repeated.
  if (done % kStep != 0) samples.push_back(sample(done));
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.calls < b.calls; });

  std::printf(
      "caches: %d of %d calls answered or failed in %.1f s from %d clients, each with a new "
      "topic name and producer id (topic-activity cache holds %ld, fills at call %ld)\n",
      done.load(), calls, samples.back().seconds, clients, fill, fill);
  std::printf("caches: statuses:");
  for (const auto& [status, n] : statuses) std::printf(" %d x%d", status, n);
  std::printf("\ncaches: first answer: %s\n", answer_sample.c_str());
  if (!refused_sample.empty()) std::printf("caches: a failed call: %s\n", refused_sample.c_str());
  std::printf("%8s %9s %10s %8s %13s  %s\n", "calls", "seconds", "RSS kB", "threads", "tarvo.db B",
              "load");
  for (const auto& x : samples)
    std::printf("%8d %9.1f %10ld %8ld %13ju  %s\n", x.calls, x.seconds, x.rss_kb, x.threads,
                x.db_bytes, x.load.c_str());
  // Flat after the fill: every later sample against the first one at or past it.
  const auto first_full = std::find_if(samples.begin(), samples.end(),
                                       [&](const Sample& x) { return x.calls >= fill; });
  // A verdict needs one sample at or past the fill point and at least one more after it. A run cut
  // short by its call or time limit gets this message instead of a figure drawn from a single
  // sample.
  if (first_full == samples.end() || first_full + 1 == samples.end()) {
    std::printf("caches: too few calls after the caches filled to judge\n");
  } else {
    long lo = first_full->rss_kb, hi = first_full->rss_kb;
    for (auto it = first_full; it != samples.end(); ++it) {
      lo = std::min(lo, it->rss_kb);
      hi = std::max(hi, it->rss_kb);
    }
    // Growth compares the last sample with the first full one and can be negative. It is printed
    // for information; the verdict comes from the spread.
    const double growth = 100.0 * static_cast<double>(samples.back().rss_kb - first_full->rss_kb) /
                          static_cast<double>(first_full->rss_kb);
    // The spread covers the whole range after the fill, so a hump that has gone again by the end
    // still counts. For a first sample of 200,000 kB, a range of 198,000 to 206,000 and an end of
    // 204,000, growth is +2.0 % and the spread 8,000 / 198,000 = 4.0 %, which is within 5 % and
    // therefore flat.
    const double spread = 100.0 * static_cast<double>(hi - lo) / static_cast<double>(lo);
    std::printf(
        "caches: after the fill (call %d on): RSS %ld -> %ld kB (%+.1f %%), range %ld..%ld kB "
        "(%.1f %%): %s\n",
        first_full->calls, first_full->rss_kb, samples.back().rss_kb, growth, lo, hi, spread,
        spread <= 5.0 ? "flat" : "NOT flat");
  }
  std::printf("caches: process %s\n", s.process->ended() ? "ENDED" : "running");
  std::printf("load: %s\n", loadavg().c_str());
}

// `calls` concurrent calls of `call` (status, and whether the answer was the
// expected one); prints the counts, then the peaks and the time back to idle.
void burst(const char* run, Service& s, int calls,
           const std::function<std::pair<int, bool>(int)>& call) {
  // Taken anew for each burst. A second burst on the same service, as in dblock, is thus compared
  // with the thread count it started from.
  const long idle = s.process->threads();
  PeakSampler peak(*s.process);
  const auto started = Clock::now();
  // Every call runs on its own thread, and call is shared by all of them. Whatever the callback
  // changes outside itself must be atomic or locked, as its users below do. All futures are read
  // before the function returns, so references captured by the callback stay valid.
  std::vector<std::future<std::pair<int, bool>>> futures;
  for (int i = 0; i < calls; i++)
    futures.push_back(std::async(std::launch::async, [&, i] { return call(i); }));
  int answered = 0, expected = 0;
  std::map<int, int> statuses;
  for (auto& f : futures) {
    const auto [status, ok] = f.get();
    // The boolean of each call is added up as 0 or 1. Answered needs just an HTTP status, while
    // expected follows the rule of the run that supplied the callback.
    answered += status > 0;
    expected += ok;
    statuses[status]++;
  }
  const auto took = Clock::now() - started;
  peak.stop();
  std::printf("%s: %d calls, %d answered, %d as expected; statuses:", run, calls, answered,
              expected);
  for (const auto& [status, n] : statuses) std::printf(" %d x%d", status, n);
  std::printf("\n");
  report(run, s, idle, peak, took);
}

// Sets status on every path: the HTTP status, or -1 with an empty body when no reply came. Several
// endpoints answer success with an empty body, so a caller has to look at the status too before it
// takes an empty string for success.
std::string posted(const Service& s, const std::string& path, const httplib::Params& params,
                   int* status) {
  auto r = s.client().Post(path, params);
  *status = r ? r->status : -1;
  return r ? r->body : std::string();
}

// A topic of kParts partitions with kPer records in each, a consumer group
// reading it and one subscribed consumer.
struct GroupSetup {
  // The group is kept as the plain name; requests that want its id put "GroupId-" in front. The
  // consumer is the id the service returned on subscribing.
  std::string topic, group, consumer;
};
// The steps build on each other: the topic is created through the service, records are written
// straight to the broker, then the group is made on the topic and a consumer subscribed to the
// group. Only the last reply is checked, because it carries the consumer id the runs need. If it
// is missing, all three replies are printed and the caller gets nullopt.
std::optional<GroupSetup> group_setup(const Service& s, const char* run, int parts, int per) {
  const std::string topic = tarvo::test::unique_prefix("benchgroup");
  int status = 0;
  const std::string created = posted(s, "/createtopics",
                                     {{"topic", topic},
                                      {"numpartitions", std::to_string(parts)},
                                      {"replicationfactor", "1"},
                                      {"location", "l"},
                                      {"companyname", "c"},
                                      {"contactname", "n"},
                                      {"contactemail", "e@x.y"},
                                      {"description", "d"},
                                      {"tarvotoken", "ADMINTOKEN"}},
                                     &status);
  for (int p = 0; p < parts; p++) {
    std::vector<std::string> values;
    for (int n = 0; n < per; n++)
      values.push_back(R"({"Topic":")" + topic + R"(","n":)" + std::to_string(n) + "}");
    // Each partition is written by name, so every one holds exactly the same number of records.
    tarvo::streams::testutil::produce(topic, p, values);
  }
  const std::string group = topic + "-g";
  const std::string made = posted(s, "/createconsumergroup",
                                  {{"groupname", group},
                                   {"topic", topic},
                                   {"companyname", "acme"},
                                   {"contactname", "ann"},
                                   {"contactemail", "a@b.c"},
                                   {"location", "lab"},
                                   {"description", "reads"},
                                   {"tarvotoken", "ADMINTOKEN"}},
                                  &status);
  const auto sub = nlohmann::json::parse(posted(s, "/subscribeconsumer",
                                                {{"companyname", "acme"},
                                                 {"contactname", "bob"},
                                                 {"contactemail", "b@c.d"},
                                                 {"location", "oslo"},
                                                 {"description", "d"},
                                                 {"topic", topic},
                                                 {"groupid", "GroupId-" + group},
                                                 {"tarvotoken", "ADMINTOKEN"}},
                                                &status),
                                         nullptr, false);
  // A reply that is not JSON parses to a discarded value, which is no object, so it takes this
  // path together with error replies.
  if (!sub.is_object() || !sub.contains("Consumerid")) {
    std::printf("%s: setting up failed: %s / %s / %s\n", run, created.c_str(), made.c_str(),
                sub.dump().c_str());
    return std::nullopt;
  }
  return GroupSetup{topic, group, sub["Consumerid"].get<std::string>()};
}

// All calls use one consumer id in one group and so compete for the same 64 partitions. No single
// reply is expected to be whole, and the run counts records over all calls instead.
void groups(int calls) {
  Service s;
  const auto setup = group_setup(s, "groups", 64, 15);
  if (!setup) return;
  const std::string topic = setup->topic, group = setup->group;
  const std::string consumer = setup->consumer;
  std::atomic<long> records{0};
  burst("groups", s, calls, [&](int) {
    int st = 0;
    const std::string body = posted(s, "/consumergroupconsumefromtopic",
                                    {{"groupid", "GroupId-" + group},
                                     {"topic", topic},
                                     {"companyname", "acme"},
                                     {"consumerid", consumer},
                                     {"delay", "3000"},
                                     {"rollbackoffset", "10"},
                                     {"tarvotoken", "USERTOKEN"}},
                                    &st);
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    // A JSON object with TopicReads or with ERROR is as expected here. A member that got no share
    // may be turned away with an error; what would be wrong is no reply or one that is not JSON.
    // Records are added only for real reads.
    const bool read = doc.is_object() && doc.contains("TopicReads");
    if (read) records += static_cast<long>(doc["TopicReads"].size());
    return std::make_pair(st, read || (doc.is_object() && doc.contains("ERROR")));
  });
  std::printf(
      "groups: %ld records gathered over all calls (each call is one member of the "
      "same group, so the partitions are shared out among the calls)\n",
      records.load());
}

// The registry file held by another process (this one) for hold_s seconds
// while `calls` group reads come in, each booking its bytes read to the
// consumer: every call answers, the usage file keeps every byte meanwhile,
// and the service started again in the same folder rolls them all into the
// registry at start-up, none lost.
void dblock(int calls, int hold_s) {
  // The service has to be up and the group set up before the registry is locked, since creating
  // and subscribing write to it.
  Service s;
  const auto setup = group_setup(s, "dblock", 4, 5);
  if (!setup) return;
  const std::filesystem::path db = s.dir.path() / "tarvo.db";
  // flock belongs to this open description of the file, so the lock lasts until the releaser
  // unlocks it or closes the descriptor. It is advisory and stops only those who also ask for the
  // lock.
  const int fd = ::open(db.c_str(), O_RDWR);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    std::printf("dblock: could not lock %s\n", db.c_str());
    return;
  }
  const auto locked_at = Clock::now();
  // The lock is released by a separate thread at a fixed moment, counted from when it was taken.
  // The burst can thus outlast the hold, and calls waiting for the lock get to finish instead of
  // leaving this program waiting for them forever.
  std::jthread releaser([&] {
    std::this_thread::sleep_until(locked_at + std::chrono::seconds(hold_s));
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
  // Adds up over both bursts and is never reset, because the usage file and the registry are
  // compared with the total.
  std::atomic<long long> bytes{0};
  std::atomic<int> during{0};
  std::atomic<int> locked{0};
  std::mutex mu;
  double last_answer = 0;
  // One group read that also records when its answer came. It is used for both bursts, so the two
  // differ only in whether the lock is held.
  const auto group_call = [&](int) {
    int st = 0;
    const std::string body = posted(s, "/consumergroupconsumefromtopic",
                                    {{"groupid", "GroupId-" + setup->group},
                                     {"topic", setup->topic},
                                     {"companyname", "acme"},
                                     {"consumerid", setup->consumer},
                                     {"delay", "300"},
                                     {"rollbackoffset", "2"},
                                     {"tarvotoken", "USERTOKEN"}},
                                    &st);
    const double at = std::chrono::duration<double>(Clock::now() - locked_at).count();
    {
      std::lock_guard lock(mu);
      last_answer = std::max(last_answer, at);
    }
    // Only answers that came before the planned release count as given under the lock. During the
    // second burst the hold time is over, so the number no longer changes.
    if (at < hold_s) ++during;
    // The whole body is compared, so any other error stays out of this count and shows only as a
    // call that was not as expected.
    if (body == R"({"ERROR":"Database seems to be locked"})") ++locked;
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    // A reply with BytesRead is a completed read, and its figure is what the service should have
    // booked for the consumer. Adding it up here gives a total independent of the service's own
    // records.
    const bool read = doc.is_object() && doc.contains("BytesRead");
    if (read) bytes += doc["BytesRead"].get<long long>();
    return std::make_pair(st, read);
  };
  burst("dblock", s, calls, group_call);
  // Waits until the lock is really gone before the second burst. If the calls are done after 5 s
  // of a 60 s hold, this takes the other 55 s.
  releaser.join();
  std::printf(
      "dblock: lock held %d s; %d calls answered while it was held (%d with the locked-store "
      "error), the last %.1f s after it was taken; %lld bytes read in all\n",
      hold_s, during.load(), locked.load(), last_answer, bytes.load());
  // The same calls once the lock is free: they read and book their bytes.
  burst("dblock after release", s, calls, group_call);
  std::printf("dblock: %lld bytes read in all after the release\n", bytes.load());
  // The usage file (named by the topic) holds every call's bytes until the
  // next roll-up; the usage queue may take a moment to write the last ones.
  auto in_file = [&] {
    // Adds up the booked bytes of every usage file of this topic, recognised by the topic at the
    // start of the name and "-read.txt" at its end. Only the first line of each file is read.
    long long sum = 0;
    for (const auto& f : std::filesystem::directory_iterator(s.dir.path() / "tarvologs")) {
      const std::string name = f.path().filename().string();
      if (!name.starts_with(setup->topic) || !name.ends_with("-read.txt")) continue;
      std::ifstream in(f.path());
      std::string line;
      std::getline(in, line);
      std::vector<std::string> fields;
      // Splits the line at its commas. On the last field find returns npos, and substr stops at
      // the end of the string, so the remainder is taken whole. A line "a,b,c,120" gives four
      // fields, and the fourth, 120, is the byte count; shorter lines are left out.
      for (std::size_t at = 0;;) {
        const auto comma = line.find(',', at);
        fields.push_back(line.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      if (fields.size() > 3) sum += std::atoll(fields[3].c_str());
    }
    return sum;
  };
  // The file is read again every 100 ms for up to 10 s and the loop stops as soon as the sums
  // agree, so a slow writer is not reported as a loss.
  long long kept = in_file();
  for (const auto until = Clock::now() + 10s; kept != bytes.load() && Clock::now() < until;
       kept = in_file())
    std::this_thread::sleep_for(100ms);
  std::printf("dblock: usage file after the burst: %lld bytes (%s)\n", kept,
              kept == bytes.load() ? "all of them" : "NOT all of them");
  // A restart rolls the file up at once (the next hourly pass would too).
  s.process->send(SIGTERM);
  // The old process must have ended before the new one starts, because both use the same port and
  // the same folder. Keeping the folder is the point of the restart: the new process finds the
  // registry and the usage file left by the first.
  s.process->wait(60s);
  s.process.emplace(TARVO_BINARY, s.dir.path(),
                    std::vector<std::string>{"127.0.0.1", std::to_string(s.port)});
  s.process->serving(120s);
  std::optional<std::string> kb;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    // The store is opened afresh on each try and closed at the end of the if, before the pause, so
    // this program does not keep the registry from the service that is writing to it. The loop
    // ends with the first value found or after 60 s.
    if (auto store = tarvo::tarvodb::StoreFile::open(db.string())) {
      (void)store->read(
          [&](tarvo::tarvodb::Txn& t) { kb = t.get(setup->consumer, "Bytesread(Kb)"); });
    }
    if (kb) break;
    std::this_thread::sleep_for(500ms);
  }
  // The registry counts in units of 1,000 bytes. 12,340 bytes are expected as 12.34, and a stored
  // 12.3 is 0.04 away and passes. A value rounded to one decimal is off by 0.05 at most, which the
  // limit of 0.06 lets through. When no value is there at all, nothing is lost only if no call
  // read anything.
  const double expected_kb = static_cast<double>(bytes.load()) / 1000.0;
  // A call refused for the lock read nothing and booked nothing.
  const bool none_lost =
      kb ? std::abs(std::atof(kb->c_str()) - expected_kb) < 0.06 : bytes.load() == 0;
  std::printf("dblock: registry after the restart: Bytesread(Kb) %s, expected %.1f (%s)\n",
              kb.value_or("missing").c_str(), expected_kb, none_lost ? "none lost" : "LOST");
  std::printf("load: %s\n", loadavg().c_str());
}

// The window holds one record for each of 5,000 ids, so a call has as many entities as records,
// and all calls read the same window and write to the same output topic.
void preprocess(int calls) {
  constexpr int kIds = 5000;
  const std::string main_topic = tarvo::test::unique_prefix("benchppmain");
  const std::string out = tarvo::test::unique_prefix("benchppout");
  tarvo::test::create_topic(main_topic, 1);
  tarvo::test::create_topic(out, 1);
  std::vector<std::string> window;
  for (int i = 0; i < kIds; i++)
    window.push_back(
        "{\"hyperprediction\":\"" + std::to_string(20 + i % 7) + "\",\"Maintopic\":\"" +
        main_topic + "\",\"Topic\":\"topicid" + std::to_string(i) +
        "_temp\",\"Type\":\"External\",\"ProducerId\":\"ProducerId-bench\",\"TimeStamp\":"
        "\"2024-03-05 10:00:00\",\"Unixtime\":" +
        std::to_string(1709632800000000000LL + i * 1000000LL) +
        ",\"kafkakey\":\"ZEK-0123456789abcdefghij0123456789\",\"Identifier\":\"dev\"}");
  // The window is stored before the service starts, so neither the idle count nor the peaks
  // include the filling.
  tarvo::streams::testutil::produce(main_topic, 0, window);
  Service s;
  burst("preprocess", s, calls, [&](int) {
    int st = 0;
    const std::string body = posted(s, "/preprocessproducetotopicstream",
                                    {{"topicname", main_topic},
                                     {"topicid", "-1"},
                                     {"streamstojoin", "temp"},
                                     {"preprocesslogic", "max"},
                                     {"maxrows", std::to_string(kIds - 1)},
                                     {"preprocesstopic", out},
                                     {"tarvotoken", "USERTOKEN"}},
                                    &st);
    // Success is a 200 with an empty body. Checking only the body would not do, because posted
    // also returns an empty string when no reply came.
    return std::make_pair(st, st == 200 && body.empty());
  });
}

// Stops the test MariaDB server for the life of the object.
class PausedMariadb {
 public:
  // The process id comes from the file the test services write. If the variable or the file is
  // missing the id stays 0, and if the signal fails it is set back to 0; in both cases paused() is
  // false and nothing needs to be resumed.
  PausedMariadb() {
    const char* dir = std::getenv("TARVO_SERVICES_DIR");
    std::ifstream in(std::string(dir ? dir : "") + "/mariadb/mariadbd.real.pid");
    in >> pid_;
    if (pid_ > 0 && ::kill(pid_, SIGSTOP) != 0) pid_ = 0;
  }
  // Leaving the scope on any path wakes the server again, so a run that ends early does not leave
  // it frozen for other tests.
  ~PausedMariadb() { resume(); }
  // May be called more than once: the id is cleared after the first signal. The check for a
  // positive id matters, since kill with 0 would signal this program's own process group.
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }
  bool paused() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

void conditions(int calls) {
  const auto m = tarvo::test::mysql_settings();
  const std::string source = tarvo::test::unique_prefix("benchcondsrc");
  const std::string out = tarvo::test::unique_prefix("benchcondout");
  tarvo::test::create_topic(source, 1);
  tarvo::test::create_topic(out, 1);
  std::vector<std::string> values;
  for (int i = 0; i < 20; i++)
    values.push_back(R"({"device":"d)" + std::to_string(i % 4) + R"(","temp":)" +
                     std::to_string(20 + i) + R"(,"ts":"2024-05-01 10:00:00","id":")" +
                     std::to_string(i) + R"("})");
  // Twenty records of four devices, d0 to d3, with temperatures 20 to 39, so the limit of 22 in
  // the condition has values on both sides.
  tarvo::streams::testutil::produce(source, 0, values);
  Service s({}, "MYSQLHOSTNAME=" + m.host + ":" + std::to_string(m.port) + "\nMYSQLUSER=" + m.user +
                    "\nMYSQLPASS=" + m.password + "\nMYSQLDB=" +
                    tarvo::test::unique_prefix("benchqel") + "\nMYSQLDRIVERNAME=mysql\n");
  // The same parameters serve the first call and the burst. What the burst meets is therefore the
  // stopped server and not a request the service has not handled before.
  const httplib::Params params{
      {"topicname", source},
      {"jsoncriteria",
       "uid=device,filter:allrecords~subtopics=temp~values=temp~identifiers=device~"
       "datetime=ts~msgid=id"},
      {"preprocessconditions",
       "custom:temp~condition:greaterthan,22~toplevelarray:~returnarray:~customattrs:~"
       "customarray:~chatgpt:"},
      {"preprocesstopic", out},
      {"maxrows", "100"},
      {"tarvotoken", "USERTOKEN"}};
  // One call with the server up makes the database and its table.
  int st = 0;
  const std::string first = posted(s, "/preprocesscustomjson", params, &st);
  std::printf("conditions: first call with the server up: status %d, body '%s'\n", st,
              first.c_str());
  // Stopped only now, after the first call has used the database. SIGSTOP leaves the server's
  // sockets open, so its clients meet silence and not a refused connection.
  PausedMariadb paused;
  std::printf("conditions: MariaDB %s\n", paused.paused() ? "stopped" : "NOT stopped");
  const auto resume_at = Clock::now() + 60s;
  // Wakes the server after 60 s even while the burst is still waiting on it, or within about 100
  // ms of the stop request if the burst ends sooner. The thread is declared after the paused
  // object and is joined before that object is destroyed, so its reference to it stays valid.
  std::jthread resumer([&](std::stop_token stop) {
    while (!stop.stop_requested() && Clock::now() < resume_at) std::this_thread::sleep_for(100ms);
    paused.resume();
  });
  std::mutex mu;
  std::map<std::string, int> replies;
  burst("conditions", s, calls, [&](int) {
    int code = 0;
    const std::string body = posted(s, "/preprocesscustomjson", params, &code);
    std::lock_guard lock(mu);
    // Replies are grouped by their first 70 characters, which puts the same error with different
    // details on one line. The map is shared by all calls and needs the lock.
    replies[body.substr(0, 70)]++;
    // Every HTTP answer is as expected in this run: with the database silent the question is
    // whether callers get a reply at all. The grouped replies show what they were told.
    return std::make_pair(code, code > 0);
  });
  for (const auto& [body, n] : replies) std::printf("conditions: %d x '%s'\n", n, body.c_str());
  resumer.request_stop();
}

// The silent port is made before the service, because its number goes into the settings, and it is
// destroyed after it, so mail connections have a peer for as long as the service runs.
void mails(int calls) {
  tarvo::test::SilentPort smtp;
  Service s({}, "MAILSERVER=127.0.0.1\nMAILPORT=" + std::to_string(smtp.port()) +
                    "\nFROMADDR=tarvo@example.test\n");
  // Correlation pairs of three streams, as /streamcluster reads them.
  const std::string main_topic = tarvo::test::unique_prefix("benchmailmain");
  const std::string pairs = tarvo::test::unique_prefix("benchmailpairs");
  const std::string corr = tarvo::test::unique_prefix("benchmailcorr");
  const std::string out = tarvo::test::unique_prefix("benchmailout");
  for (const auto& t : {main_topic, pairs, corr, out}) tarvo::test::create_topic(t, 1);
  // The clusters need correlation pairs as input, so three streams are produced and /streamcorr
  // turns them into pair messages on the topic that all /streamcluster calls read later.
  tarvo::correlation::testing_streams::produce_three_streams(main_topic);
  int status = 0;
  posted(s, "/streamcorr",
         {{"topicname", main_topic},
          {"topicid", "7"},
          {"streamstojoin", "a,b,c"},
          {"preprocesstopic", corr},
          {"writecorrstotopic", pairs},
          {"tarvotoken", "USERTOKEN"}},
         &status);
  // The number of pair messages is printed with the status of /streamcorr. Should it be 0, the
  // later calls had nothing to cluster and the burst says little about mailing.
  const auto pair_messages = tarvo::test::read_topic(pairs, 12, std::chrono::seconds(60)).size();
  std::printf("mails: /streamcorr %d, %zu pair messages to cluster\n", status, pair_messages);
  std::string addresses;
  for (int i = 0; i < 25; i++) addresses += (i ? "," : "") + ("a" + std::to_string(i) + "@x.y");
  // Every call may mail (no minimum time between mails): each one's round
  // meets the silent server.
  burst("mails", s, calls, [&](int) {
    int st = 0;
    const std::string body = posted(s, "/streamcluster",
                                    {{"topicname", pairs},
                                     {"preprocesstopic", out},
                                     {"numclusters", "2"},
                                     {"minimumsubjects", "1"},
                                     {"description", "pumps"},
                                     {"companyname", "Acme"},
                                     {"sendalertemailsto", addresses},
                                     {"emailfrequencyinseconds", "0"},
                                     {"tarvotoken", "USERTOKEN"}},
                                    &st);
    // The body is searched for ERROR as well, since a failed clustering can be reported in the
    // text of a 200 answer.
    return std::make_pair(st, st == 200 && body.find("ERROR") == std::string::npos);
  });
  // The rounds in flight: the service serves meanwhile.
  int busy = 0;
  // Asked after burst has returned, and so after its wait for the threads to go down. Mail rounds
  // still open against the silent port at this moment must not keep a simple request waiting.
  const auto asked = Clock::now();
  auto r = s.client(30).Get("/areyoubusy");
  busy = r ? r->status : -1;
  std::printf("mails: /areyoubusy during the rounds: %d in %.2f s\n", busy,
              std::chrono::duration<double>(Clock::now() - asked).count());
}

// Writes count records to each of the topic's partitions, record(p, i) each,
// and waits until all are stored.
void fill(const std::string& topic, int partitions, int count,
          const std::function<std::string(int, int)>& record) {
  char err[512];
  // A successful rd_kafka_new takes over the configuration, so it is not freed here.
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", tarvo::test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  for (int p = 0; p < partitions; p++)
    for (int i = 0; i < count; i++) {
      // The value lives only for this pass of the loop while sending is asynchronous, so the
      // message is queued with the copy flag. Without it the library would read freed memory.
      const std::string v = record(p, i);
      // A full local queue is not an error but a sign to wait: polling for up to 10 ms handles
      // finished deliveries and makes room, then the same record is tried again. Any other result
      // ends the loop.
      while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(p),
                               RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                               RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                               RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL)
        rd_kafka_poll(rk, 10);
    }
  // Messages still in the queue are dropped when the producer is destroyed, so the flush has to
  // come first. It waits 60 s at most.
  rd_kafka_flush(rk, 60000);
  rd_kafka_destroy(rk);
}

// Messages on a topic: the sum of its partitions' newest offsets.
long long messages_on(const std::string& topic, int partitions) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", tarvo::test::kafka_plain().bootstrap.c_str(), err,
                    sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  // The newest offset equals the number of messages only on a topic filled from offset 0 by plain
  // producers, as the uniquely named ones here are. Three partitions at 40, 35 and 25 make 100.
  long long sum = 0;
  for (int p = 0; p < partitions; p++) {
    int64_t lo = 0, hi = 0;
    // A partition that cannot be queried within 10 s adds nothing, so the total comes out too low
    // and the comparison in soak reports a difference.
    if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 10000) == 0) sum += hi;
  }
  rd_kafka_destroy(rk);
  return sum;
}

// Fills its topics, starts the service, lets nine client threads mix their calls, then stops them
// and watches the idle service. The verdicts compare the memory after the idle time with the level
// early in the mix, and the acknowledged produce calls with the messages found on their topic.
void soak(int mixed_seconds, int idle_seconds) {
  constexpr int kReadParts = 8, kReadPer = 1000, kIds = 10, kPreRecords = 10000;
  constexpr int kProduceParts = 3, kBulkValues = 20000;
  // Each kind of call has its own topic. The produce check depends on this, as it takes every
  // message on the produced topic for one acknowledged call of the four produce clients.
  const std::string window = tarvo::test::unique_prefix("soakwin");
  const std::string pre_in = tarvo::test::unique_prefix("soakprein");
  const std::string pre_out = tarvo::test::unique_prefix("soakpreout");
  const std::string produced = tarvo::test::unique_prefix("soakprod");
  const std::string bulk = tarvo::test::unique_prefix("soakbulk");
  tarvo::test::create_topic(window, kReadParts);
  tarvo::test::create_topic(pre_in, 1);
  tarvo::test::create_topic(pre_out, 1);
  tarvo::test::create_topic(produced, kProduceParts);
  tarvo::test::create_topic(bulk, 3);
  // Every record is padded to exactly 200 bytes: the text so far, the filler, and two characters
  // that close the string and the object. The text before the filler may be 198 bytes at most,
  // because the unsigned subtraction would wrap around beyond that.
  fill(window, kReadParts, kReadPer, [&](int p, int i) {
    std::string v = R"({"Topic":")" + window + R"(","Unixtime":)" +
                    std::to_string(1700000000000000000LL + p * 100000LL + i) + R"(,"n":)" +
                    std::to_string(i) + R"(,"pad":")";
    return v + std::string(200 - v.size() - 2, 'x') + "\"}";
  });
  fill(pre_in, 1, kPreRecords, [&](int, int i) {
    // Values run from 20.0 to 119.9 in steps of 0.1, and the records are dealt round robin over
    // ten ids, 1,000 for each.
    const double v = 20 + (i * 37 % 1000) / 10.0;
    return "{\"hyperprediction\":\"" + std::to_string(v) + "\",\"Maintopic\":\"" + pre_in +
           "\",\"Topic\":\"topicid" + std::to_string(i % kIds) +
           "_temp\",\"Type\":\"External\",\"ProducerId\":\"ProducerId-soak\",\"TimeStamp\":"
           "\"2024-03-05 10:00:00\",\"Unixtime\":" +
           std::to_string(1709632800000000000LL + i * 1000000LL) +
           ",\"kafkakey\":\"ZEK-0123456789abcdefghij0123456789\",\"Identifier\":\"dev\"}";
  });
  Service s;
  // The bulk calls name a producer id the registry knows. The registry file
  // is locked for each operation, so it can be written beside the service.
  std::string producer_id;
  {
    // The registry is opened by its bare file name, so the working directory moves to the
    // service's folder for this one call. That directory belongs to the whole process, which is
    // why this happens before any client thread exists and is undone right after.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(s.dir.path());
    producer_id = tarvo::tarvodb::Opendb("tarvo.db", bulk, 51,
                                         R"({"Companyname":"c","Contactname":"n","Location":"l",)"
                                         R"("Description":"d"})")
                      .text();
    std::filesystem::current_path(cwd);
  }
  // The list is built once and only read by the bulk client. It counts 0 to 96 over and over until
  // it has 20,000 values.
  std::string bulk_values;
  for (int i = 0; i < kBulkValues; i++) bulk_values += (i ? "," : "") + std::to_string(i % 97);

  // The one signal that ends all clients. Each looks at it before its next call, so a call under
  // way is completed and counted.
  std::atomic<bool> mixing{true};
  std::atomic<long> produce_ok{0}, produce_failed{0}, reads_whole{0}, reads_bad{0}, pre_ok{0},
      pre_bad{0}, bulk_ok{0}, bulk_bad{0}, refused{0};
  std::vector<std::thread> clients;
  // Produce: one value per call on a new connection each, as callers do.
  for (int t = 0; t < 4; t++)
    clients.emplace_back([&, t] {
      // The value sent is the client's running number, a dot and the client's index, such as 17.2
      // for call 17 of client 2.
      long i = 0;
      while (mixing) {
        auto r = s.client(60).Post(
            "/producetotopic",
            httplib::Params{{"tarvotoken", "USERTOKEN"},
                            {"topic", produced},
                            {"producerid", "ProducerId-" + std::to_string(t)},
                            {"topicid", "5"},
                            {"identifier", "soak"},
                            {"externalprediction", std::to_string(i++) + "." + std::to_string(t)}});
        (r && r->status == 200 && r->body.empty() ? produce_ok : produce_failed)++;
        // The short pause limits how fast new connections are opened, as every pass makes a new
        // client.
        std::this_thread::sleep_for(2ms);
      }
    });
  // Window reads: 8 partitions x 1,000 records.
  for (int t = 0; t < 2; t++)
    clients.emplace_back([&] {
      while (mixing) {
        auto r = s.client(120).Get("/consumefromtopic?topic=" + window +
                                   "&companyname=acme&tarvotoken=USERTOKEN&rollbackoffsets=" +
                                   std::to_string(kReadPer - 1) + "&topicid=-999");
        // Besides the status, all 8 partitions must have their full 1,000 records. A reply that
        // was cut short under load therefore counts as bad although it says 200.
        const bool whole = r && r->status == 200 &&
                           partitions_whole(r->body, kReadPer - 1, kReadPer) ==
                               static_cast<std::size_t>(kReadParts);
        (whole ? reads_whole : reads_bad)++;
        std::this_thread::sleep_for(200ms);
      }
    });
  // Preprocessing of a 10,000-record window of ten ids.
  clients.emplace_back([&] {
    while (mixing) {
      auto r = s.client(120).Post("/preprocessproducetotopicstream",
                                  httplib::Params{{"topicname", pre_in},
                                                  {"topicid", "-1"},
                                                  {"streamstojoin", "temp"},
                                                  {"preprocesslogic", "max"},
                                                  {"maxrows", std::to_string(kPreRecords - 1)},
                                                  {"preprocesstopic", pre_out},
                                                  {"tarvotoken", "USERTOKEN"}});
      (r && r->status == 200 ? pre_ok : pre_bad)++;
      std::this_thread::sleep_for(500ms);
    }
  });
  // Bulk: 20,000 values a call.
  clients.emplace_back([&] {
    while (mixing) {
      auto r = s.client(300).Post("/producetotopicbulk",
                                  "topic=" + bulk + "&producerid=" + producer_id +
                                      "&partitionsize=100&tarvotoken=USERTOKEN"
                                      "&externalprediction=" +
                                      bulk_values,
                                  "application/x-www-form-urlencoded");
      (r && r->status == 200 ? bulk_ok : bulk_bad)++;
      std::this_thread::sleep_for(1s);
    }
  });
  // Refused calls: wrong token, unknown topic, an oversized and a broken form.
  clients.emplace_back([&] {
    // A fixed seed repeats the same unknown topic names on every run, while within a run the names
    // keep changing, so entries kept per unknown name would show up as growth.
    std::mt19937_64 rng(7);
    const std::string junk(200000, 'q');
    long i = 0;
    while (mixing) {
      auto c = s.client(60);
      // The four kinds take strict turns, so each gets a quarter of the calls. The replies are
      // ignored on purpose: the aim is to see whether bad input leaves memory behind, not what it
      // is told.
      switch (i++ % 4) {
        case 0:
          (void)c.Get("/consumefromtopic?topic=" + window + "&tarvotoken=WRONG&rollbackoffsets=9");
          break;
        case 1:
          (void)c.Get("/consumefromtopic?topic=nosuch" + std::to_string(rng()) +
                      "&tarvotoken=USERTOKEN&rollbackoffsets=9");
          break;
        // This call names the topic of the produce check with a valid token. If the service
        // accepted the 200,000 characters, the extra message would make the check below report a
        // difference.
        case 2:
          (void)c.Post("/producetotopic",
                       "tarvotoken=USERTOKEN&topic=" + produced + "&externalprediction=" + junk,
                       "application/x-www-form-urlencoded");
          break;
        default:
          (void)c.Post("/producetotopicbulk", "tarvotoken=USERTOKEN&topicid=abc&%zz=" + junk,
                       "application/x-www-form-urlencoded");
      }
      // Counts calls sent, whatever came back.
      refused++;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::printf("soak: %d s mixed, then %d s idle; load at start: %s\n", mixed_seconds, idle_seconds,
              loadavg().c_str());
  const auto started = Clock::now();
  long after_first_minute = -1, peak = 0;
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  // Prints one line, raises the peak and returns the memory it read. It runs on the main thread
  // alone, so the peak needs no lock; spikes between two samples are not seen.
  auto sample = [&](const char* phase) {
    const long rss = s.process->rss_kb();
    peak = std::max(peak, rss);
    std::printf("  %6.0f s %-5s RSS %7ld kB, threads %3ld, load %s\n", elapsed(), phase, rss,
                s.process->threads(), loadavg().c_str());
    std::fflush(stdout);
    return rss;
  };
  // The comparison starts from a warmed up service and not from a fresh one, whose memory still
  // has to grow. If the mix is shorter than a minute, the level at its end is used.
  const int first = std::min(60, mixed_seconds);
  std::this_thread::sleep_for(std::chrono::seconds(first));
  after_first_minute = sample("mixed");
  // The times are counted from the start and not from the previous sample, so slow sampling does
  // not add up. A mix of 1,200 s is sampled at 60, 90 and so on up to 1,200.
  for (int t = first + 30; t <= mixed_seconds; t += 30) {
    std::this_thread::sleep_until(started + std::chrono::seconds(t));
    sample("mixed");
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(mixed_seconds));
  // The flag is cleared and every client joined before the next sample. The end of the mix is thus
  // measured with no call in flight, and the counters no longer change.
  mixing = false;
  for (auto& c : clients) c.join();
  const long end_of_mixed = sample("mixed");
  const auto idle_started = Clock::now();
  for (int t = 30; t <= idle_seconds; t += 30) {
    std::this_thread::sleep_until(idle_started + std::chrono::seconds(t));
    sample("idle");
  }
  // The idle time is passed in steps of 30 s, so this level belongs to the last whole step: for 45
  // s it is read at 30.
  const long end_of_idle = s.process->rss_kb();
  // Asked only after all clients have been joined, since a produce call still running could store
  // its message after the count. Fewer messages than acknowledgements mean a loss; more mean that
  // a call was stored but not acknowledged to its client.
  const long long on_topic = messages_on(produced, kProduceParts);
  std::printf(
      "calls: produce %ld acknowledged (%ld failed), window reads %ld whole (%ld not), "
      "preprocessing %ld (%ld failed), bulk %ld (%ld failed), refused-input calls %ld\n",
      produce_ok.load(), produce_failed.load(), reads_whole.load(), reads_bad.load(), pre_ok.load(),
      pre_bad.load(), bulk_ok.load(), bulk_bad.load(), refused.load());
  std::printf("produce check: acknowledged %ld, on the topic %lld: %s\n", produce_ok.load(),
              on_topic, on_topic == produce_ok.load() ? "equal" : "DIFFERENT");
  // With 150,000 kB after the first minute and 159,000 kB at the end the ratio is 1.06, and the
  // target is met.
  const double ratio = static_cast<double>(end_of_idle) / static_cast<double>(after_first_minute);
  std::printf(
      "RSS after the first mixed minute %ld kB, peak %ld kB, end of mixed %ld kB, end of idle "
      "%ld kB: ratio %.3f (target <= 1.10: %s); process %s\n",
      after_first_minute, peak, end_of_mixed, end_of_idle, ratio, ratio <= 1.10 ? "met" : "MISSED",
      s.process->ended() ? "ENDED" : "running");
  std::printf("load: %s\n", loadavg().c_str());
}

// Compares memory before the administration mix with memory after a quiet spell. Each client
// creates and deletes its own topics, so the registry ends about as it began and what remains is
// what the process itself holds on to.
void idle(int mixed_seconds, int idle_seconds) {
  constexpr int kClients = 16;
  Service s;
  const std::string prefix = tarvo::test::unique_prefix("idlemix");
  std::atomic<bool> mixing{true};
  std::atomic<long> calls{0}, failed{0};
  // Adds the administrator's token to the caller's parameters, which are passed by value so that
  // each call changes its own copy. Only a 200 counts as a call; everything else, no reply
  // included, goes to failed.
  auto call = [&](const char* path, httplib::Params params) {
    params.emplace("tarvotoken", "ADMINTOKEN");
    auto r = s.client(120).Post(path, params);
    (r && r->status == 200 ? calls : failed)++;
  };
  // The reference level is read before any client thread is started.
  const long before = s.process->rss_kb();
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; t++)
    clients.emplace_back([&, t] {
      // Client and pass number are both part of the topic name, so no two clients work on the same
      // topic and a name is never used again.
      for (long i = 0; mixing; i++) {
        const std::string topic = prefix + "-" + std::to_string(t) + "-" + std::to_string(i);
        call("/createtopics", {{"topic", topic},
                               {"numpartitions", "1"},
                               {"replicationfactor", "1"},
                               {"companyname", "c"},
                               {"contactname", "n"},
                               {"contactemail", "e@x.y"},
                               {"description", "d"},
                               {"location", "l"}});
        // Listing is repeated because it is the call whose reply grows with the registry. Only
        // this loop stops early when the mix ends; the steps after it still run, so the last pass
        // also deletes its topic.
        for (int k = 0; k < 4 && mixing; k++) call("/listtopics", {});
        call("/activatetopic", {{"topic", topic}});
        call("/modifytopicdetails", {{"topic", topic}, {"description", "d2"}, {"location", "l2"}});
        call("/deactivatetopic", {{"topic", topic}});
        call("/tarvostats", {});
        call("/deletetopics", {{"topic", topic}});
      }
    });
  std::printf("idle: %d clients, %d s of administration calls, then %d s idle; load at start: %s\n",
              kClients, mixed_seconds, idle_seconds, loadavg().c_str());
  std::printf("  RSS before the mix %ld kB\n", before);
  const auto started = Clock::now();
  long peak = before;
  // The mix lasts as long as this loop: it is worked off in steps of 10 s, so 185 s end at 180.
  // The peak is the highest of these samples and the end level is added when it is printed.
  for (int t = 10; t <= mixed_seconds; t += 10) {
    std::this_thread::sleep_until(started + std::chrono::seconds(t));
    peak = std::max(peak, s.process->rss_kb());
  }
  // Clients finish their current pass before the join returns, and only then is the end level
  // read, so the idle phase starts without calls in flight.
  mixing = false;
  for (auto& c : clients) c.join();
  const long end_of_mix = s.process->rss_kb();
  std::printf("  mix over: %ld calls answered 200 (%ld not), RSS peak %ld kB, at its end %ld kB\n",
              calls.load(), failed.load(), std::max(peak, end_of_mix), end_of_mix);
  const auto idle_started = Clock::now();
  // Starts at the end level and is replaced by each sample, so the summary always shows the latest
  // reading.
  long last = end_of_mix;
  for (int t = 5; t <= idle_seconds; t += 5) {
    std::this_thread::sleep_until(idle_started + std::chrono::seconds(t));
    last = s.process->rss_kb();
    std::printf("  idle %3d s: RSS %7ld kB\n", t, last);
    std::fflush(stdout);
  }
  std::printf(
      "RSS before %ld kB, end of mix %ld kB, after %d s idle %ld kB (%+ld kB over before); "
      "process %s; load %s\n",
      before, end_of_mix, idle_seconds, last, last - before,
      s.process->ended() ? "ENDED" : "running", loadavg().c_str());
}

}  // namespace

// Picks the run by its first argument, reads when there is none. Each run starts its own service
// and prints its findings; a named run that returns gives exit code 0 whatever it found, so the
// verdicts must be read from the output. Only an unknown name gives 2.
int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "reads";
  // atoi turns a missing or non-numeric count into 0, and every branch takes 0 or less as its
  // default. Most counts are capped at 400 because burst and reads start one thread of this
  // program for each call.
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  std::printf("load: %s\n", loadavg().c_str());
  if (what == "reads")
    reads(n > 0 ? std::min(n, 400) : 200, {}, "reads");
  else if (what == "threads")
    // Room for the idle service (about 15 threads) and a few more: the limit
    // is set as the process starts, since a root without CAP_SYS_RESOURCE may
    // not change another user's limits afterwards.
    reads(n > 0 ? std::min(n, 400) : 200, {.thread_room = 40}, "threads");
  else if (what == "names")
    names(n > 0 ? std::min(n, 1000) : 300);
  else if (what == "caches")
    caches(n > 0 ? std::min(n, 200000) : 100000,
           argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 256) : 64,
           argc > 4 ? std::clamp(std::atoi(argv[4]), 10, 7200) : 1800);
  else if (what == "groups")
    groups(n > 0 ? std::min(n, 400) : 200);
  else if (what == "preprocess")
    preprocess(n > 0 ? std::min(n, 400) : 200);
  else if (what == "conditions")
    conditions(n > 0 ? std::min(n, 400) : 200);
  else if (what == "mails")
    mails(n > 0 ? std::min(n, 400) : 200);
  else if (what == "dblock")
    dblock(n > 0 ? std::min(n, 400) : 100, argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 600) : 60);
  else if (what == "soak")
    soak(n > 0 ? n : 1200, argc > 3 ? std::atoi(argv[3]) : 600);
  else if (what == "idle")
    idle(n > 0 ? n : 180, argc > 3 ? std::clamp(std::atoi(argv[3]), 5, 600) : 30);
  else {
    std::fprintf(stderr,
                 "load_bench reads|threads|names|caches|groups|preprocess|conditions|mails "
                 "[count] | caches [calls] [clients] [limit_s] | dblock [count] [hold_s] | soak "
                 "[mixed_s] [idle_s] | idle [mixed_s] [idle_s]\n");
    return 2;
  }
  return 0;
}
