// What the load benchmarks on cluster S share: the service's settings and
// start-up producers, one window of records written in bulk, the service's
// routes on a loopback port, and medians.
//
// Header-only: a benchmark that includes it links the libraries whose routes
// it serves (tarvo_http among them) besides tarvo_test_support.
#pragma once

#include <httplib.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logline.hpp"
#include "core/settings.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "kafka/kafkaproducer/kafkastartup.hpp"
#include "support/fixtures.hpp"

namespace tarvo::test {

// The token every load request carries.
inline constexpr const char* kLoadToken = "bench-token";

// In the current (scratch) working folder: quiet log lines, the token file,
// cluster S's plain listener, and the start-up configurations and producers.
// False when the producers do not open.
inline bool start_load_service() {
  tarvo::core::set_tarvodebug("0");
  tarvo::core::set_setting("TARVODEBUG", "0");
  std::ofstream("user.tok") << kLoadToken;
  tarvo::core::set_setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS", kafka_plain().bootstrap);
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::kafka::make_startup_kafka_configs();
  return tarvo::kafka::open_startup_producers();
}

// Writes record(0) .. record(count - 1), in order, to partition 0 of topic on
// cluster S in bulk (the client batches them; a full queue waits for room),
// and waits until every one is stored.
inline bool produce_window(const std::string& topic, int count,
                           const std::function<std::string(int)>& record) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", kafka_plain().bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "linger.ms", "5", err, sizeof err);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    const std::string v = record(i);
    while (rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(0),
                             RD_KAFKA_V_VALUE(const_cast<char*>(v.data()), v.size()),
                             RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_END) == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      rd_kafka_poll(rk, 10);
    }
  }
  const bool ok = rd_kafka_flush(rk, 60000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  rd_kafka_destroy(rk);
  return ok;
}

// The registered routes served on a loopback port for the life of the object,
// with a client whose reads may take five minutes.
class LoadServer {
 public:
  LoadServer() : server_(store_) {
    tarvo::http::ServeOptions o;
    o.host = "127.0.0.1";
    bound_ = server_.bind(o).has_value();
    if (bound_) serving_ = std::thread([this] { (void)server_.serve(); });
  }
  ~LoadServer() { stop(); }
  void stop() {
    if (!serving_.joinable()) return;
    server_.stop();
    serving_.join();
  }
  LoadServer(const LoadServer&) = delete;
  LoadServer& operator=(const LoadServer&) = delete;

  bool bound() const { return bound_; }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_.port());
    c.set_read_timeout(300, 0);
    return c;
  }

 private:
  tarvo::http::CounterStore store_;
  tarvo::http::HttpServer server_;
  bool bound_ = false;
  std::thread serving_;
};

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The value at quantile q (0..1) of the samples, nearest rank below.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace tarvo::test
