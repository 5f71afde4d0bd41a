// librdkafka handles made from a configuration snapshot.
//
// A handle is opened on a broker list and a snapshot of a `KafkaConfig`, then
// checked: the opening only succeeds once the cluster answered a metadata
// request, and fails fast when every broker refuses the connection, the TLS
// handshake or the login (librdkafka itself would keep retrying for ever).
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/client_closer.hpp"
#include "kafka/error.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/thread_room.hpp"  // every handle is made through new_rd_handle

namespace tarvo::kafka {

// Splits a broker text at commas ("h1:9092,h2:9092"), dropping empty pieces.
std::vector<std::string> split_brokers(const std::string& brokers);
std::string join_brokers(const std::vector<std::string>& brokers);

// A broker connection whose thread the system refused, in the words of the
// service's replies and lines: the client library adds a broker only with
// its thread, and says no more than "Unable to create broker thread". The
// cause is the one a refused thread has (the C library gives EAGAIN for a
// thread limit or a lack of memory, and nothing else for the library's
// threads, which ask for no special attributes).
std::string broker_thread_refused();

// What librdkafka reported about a handle's connections (its error callback).
// A refused broker thread is named as such: when it was the only bootstrap
// broker's, the library then reports every broker down ("No brokers
// configured"), which would point at the configuration: the refusal, which
// left the client no way to the cluster, is the reason given.
class HandleErrors {
 public:
  void record(rd_kafka_resp_err_t err, const char* reason);
  // The reason the brokers cannot be used, or "" while there is hope.
  std::string fatal() const;
  std::string last() const;
  // Whether librdkafka reported every broker down at `since` or later. It
  // says so again and again while none can be reached, so a wait that began
  // before such a report knows the cluster is gone now, not some time ago.
  bool all_down_reported_since(std::chrono::steady_clock::time_point since) const;

 private:
  mutable std::mutex mu_;
  bool thread_refused_ = false;
  std::string last_;
  std::string fatal_;
  std::string down_;
  std::optional<std::chrono::steady_clock::time_point> down_since_;
  std::optional<std::chrono::steady_clock::time_point> last_down_;
};

// How long every broker may stay unreachable before an opening gives up.
inline constexpr std::chrono::milliseconds kAllDownGrace{1500};

// Hands the handle to the closer (kafka/client_closer.hpp): its owner never
// waits for the destroy.
struct RdKafkaDeleter {
  void operator()(rd_kafka_t* rk) const { close_in_background(rk); }
};
using RdKafkaPtr = std::unique_ptr<rd_kafka_t, RdKafkaDeleter>;

struct RdConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
using RdConfPtr = std::unique_ptr<rd_kafka_conf_t, RdConfDeleter>;

// Sets the handle's broker list: the one place a request's brokerhost and
// brokerport (or the bootstrap setting) reach the client library. A list
// holding a control character (a byte below 0x20, or 0x7f) names no broker and
// is refused at once (kUnreachable): handed on as a C string a NUL would cut
// the list short, an empty list waits out the whole connect time-out, and no
// host name holds such a byte.
std::expected<void, Error> set_broker_list(rd_kafka_conf_t* conf, const std::string& brokers);

// Settings every handle of this process gets, whatever its configuration says:
// no client metrics pushed to the brokers. With pushing on, destroying a handle
// that has not finished the brokers' metrics hand-shake waits a whole second,
// which every short-lived read handle would add to its request. The handle
// also notes the nodes it made a broker connection for (see
// controller_thread_refused).
void set_handle_defaults(rd_kafka_conf_t* conf);

// True when the handle (made from a configuration given set_handle_defaults)
// has no way to the cluster's controller because the system refused a
// broker connection's thread: it knows the controller but never had a
// connection to it (the library learns the brokers before the controller's
// id, and adds each learned broker unless the system refuses its thread), or
// it never had a broker connection at all (the bootstrap brokers' threads,
// started while the handle is made, all refused). A request for the
// controller (a creation, a topic's settings) then waits in vain until its
// time-out: the library adds no broker again before its next full metadata
// refresh, minutes later.
bool controller_thread_refused(rd_kafka_t* rk);

// A librdkafka configuration from properties plus the broker list (and the
// handle defaults); the error names the property librdkafka refused (values are
// never quoted: they may be secrets). kSettingRefused or kNoBrokers.
std::expected<RdConfPtr, Error> make_rd_conf_checked(const KafkaProperties& properties,
                                                     const std::vector<std::string>& brokers);
std::expected<RdConfPtr, std::string> make_rd_conf(const KafkaProperties& properties,
                                                   const std::vector<std::string>& brokers);

// Waits until the cluster answers a metadata request. serve_queue: poll the
// handle's main queue meanwhile (handles without a poll thread of their own).
// kUnreachable (the brokers' reason) or kTimedOut.
std::expected<void, Error> wait_for_cluster_checked(rd_kafka_t* rk, const HandleErrors& errors,
                                                    bool serve_queue,
                                                    std::chrono::milliseconds timeout);
std::expected<void, std::string> wait_for_cluster(rd_kafka_t* rk, const HandleErrors& errors,
                                                  bool serve_queue,
                                                  std::chrono::milliseconds timeout);

// How long an opening waits for the cluster before giving up.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// The first pause before a client connects to a broker again, for the
// clients of reads and administration calls. A new client drops its
// bootstrap connection once it has learnt the brokers' ids, and its next
// connection waits half of this pause first (the library's limit on
// connections made in a row): with the library's 100 ms, every new client
// waited about 50 ms before its first answer. The pause still doubles on
// each failed attempt, up to the library's own maximum.
inline constexpr std::string_view kReconnectBackoffMs = "20";

// The client properties an administration client of a configuration is
// opened with (handles leased for its requests are made with the same).
KafkaProperties admin_properties(const KafkaConfig& config);

// How many administration clients this process has made (each costs a new
// connection to the cluster): benchmarks and tests count them per call.
std::size_t admin_clients_made();

// A cluster administration client: one handle for metadata and topic creation,
// opened for one call and closed after it.
class AdminClient {
 public:
  // `wait`: how long the opening waits for the cluster's first answer.
  static std::expected<std::unique_ptr<AdminClient>, Error> open_checked(
      const std::vector<std::string>& brokers, const KafkaConfig& config,
      std::chrono::milliseconds wait = kConnectTimeout);
  static std::expected<std::unique_ptr<AdminClient>, std::string> open(
      const std::vector<std::string>& brokers, const KafkaConfig& config,
      std::chrono::milliseconds wait = kConnectTimeout);
  // Another client of the same settings on these brokers: new connections,
  // for a request that the first client's connections would hold up.
  static std::expected<std::unique_ptr<AdminClient>, Error> open_like(
      const AdminClient& other, const std::vector<std::string>& brokers,
      std::chrono::milliseconds wait);
  rd_kafka_t* get() const { return rk_.get(); }
  const HandleErrors& errors() const { return *errors_; }
  // The brokers and client properties the handle was opened with: a call that
  // spreads its requests over more connections opens them alike.
  const std::vector<std::string>& brokers() const { return brokers_; }
  const KafkaProperties& properties() const { return properties_; }

 private:
  std::unique_ptr<HandleErrors> errors_;
  RdKafkaPtr rk_;
  std::vector<std::string> brokers_;
  KafkaProperties properties_;
  static std::expected<std::unique_ptr<AdminClient>, Error> open_with(
      const KafkaProperties& props, const std::vector<std::string>& brokers,
      std::chrono::milliseconds wait);
};

}  // namespace tarvo::kafka
