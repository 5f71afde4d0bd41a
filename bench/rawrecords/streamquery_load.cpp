// /streamquery with 10 conditions x 10 topic ids over a window of 10,000
// preprocessed records, against /consumefromtopic of the same window (the
// read every query pays). Median of 7 alternating runs; target: at most 1.3
// times the read.
//
//   eval "$(scripts/services.sh env)"; build/bench/rawrecords/streamquery_load
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "rawrecords/endpoints.hpp"
#include "streamquery_window.hpp"
#include "streams/endpoints.hpp"
#include "support/fixtures.hpp"
#include "support/load_window.hpp"

using namespace tarvo;
using Clock = std::chrono::steady_clock;
using test::median;
using test::ms_since;

// Everything but the broker side runs in this one process. The window is written before the routes
// are registered and the server is bound, so no timed request overlaps the filling. Each round
// times one read and then one query, so a slow spell of the machine weighs on both medians and
// less on their ratio. A setup failure ends the run with 1.
int main() {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  if (!test::start_load_service()) {
    std::fprintf(stderr, "no producer\n");
    return 1;
  }
  const std::string main_topic = test::unique_prefix("sqbenchmain");
  const std::string out = test::unique_prefix("sqbenchout");
  test::create_topic(main_topic, 1);
  test::create_topic(out, 1);
  if (!test::produce_window(main_topic, bench::kRecords,
                            [&](int i) { return bench::preprocessed_record(main_topic, i); })) {
    std::fprintf(stderr, "cannot write the window\n");
    return 1;
  }
  streams::register_streams_routes();
  rawrecords::register_rawrecords_routes();
  test::LoadServer server;
  if (!server.bound()) return 1;
  httplib::Client client = server.client();
  // The newest record counts too, so rolling back kRecords - 1 = 9,999 offsets covers all 10,000
  // records. The maxrows value of the query is built the same way, which keeps both calls on the
  // same window.
  const std::string consume = "/consumefromtopic?topic=" + main_topic +
                              "&companyname=bench&tarvotoken=bench-token&rollbackoffsets=" +
                              std::to_string(bench::kRecords - 1);
  const httplib::Params params{{"topicname", main_topic},
                               {"topicid", "-1"},
                               {"streamstojoin", "temp,hum"},
                               {"wherecondition", "n/a,(dev"},
                               {"wheresearchkey", "Identifier"},
                               {"preprocessconditions", bench::conditions()},
                               {"maxrows", std::to_string(bench::kRecords - 1)},
                               {"preprocesstopic", out},
                               {"tarvotoken", "bench-token"}};
  std::vector<double> reads, queries;
  std::size_t read_bytes = 0;
  for (int i = 0; i < 7; ++i) {
    auto t = Clock::now();
    auto r = client.Get(consume);
    reads.push_back(ms_since(t));
    if (r) read_bytes = r->body.size();
    t = Clock::now();
    auto q = client.Post("/streamquery", params);
    queries.push_back(ms_since(t));
    // A good query answers 200 with an empty body, since its results go to the output topic. Any
    // other answer is printed, but its time stays in the median, so the ratio means something only
    // when no failure line appears.
    if (!q || q->status != 200 || !q->body.empty())
      std::printf("stream query failed: %s\n", q ? q->body.c_str() : "no reply");
  }
  std::printf("window: %d records, /consumefromtopic reply %zu bytes\n", bench::kRecords,
              read_bytes);
  std::printf("/consumefromtopic median %.1f ms\n", median(reads));
  std::printf("/streamquery (10 conditions x %d ids, 100 records) median %.1f ms, ratio %.2f\n",
              bench::kIds, median(queries), median(queries) / median(reads));
  server.stop();
  kafka::set_main_producers({});
  std::fflush(nullptr);
  // _Exit skips destructors, exit handlers and the flushing of stdio. The server is therefore
  // stopped and the output flushed by hand just before.
  std::_Exit(0);
}
