// The copy's migration log on the target: where its records go (one LOG
// and one EXCEPTION topic per source partition), and the producers that
// write them.
//
// The next call resumes after a partition's highest LOG record, so the LOG
// must be whole below it: no record may be acknowledged above one that
// failed. A log producer keeps each topic's records in order and never
// gives up on one by itself (no time-out, and a record refused for good
// makes the client fatal rather than go on past it). So a producer shared
// by several partitions would share one partition's failure with all of
// them: a LOG topic that refuses its records, or that was deleted, would
// stop every partition of the target, and one whose records wait would
// fill the queue the others need. Each partition being copied therefore
// writes its LOG and EXCEPTION records on a producer of its own, taken
// from the target's pool for its whole copy: a failure of its producer
// stops that partition alone, and the producer is then closed rather than
// given back, so the next partition gets a sound one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "admin/streamwriter/producer.hpp"
#include "admin/streamwriter/target_setup.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::admin::streamwriter {

// One log producer's queue: small, so that a LOG that falls behind holds
// its partition's copy back (the window fills with delivered messages
// waiting for their records) instead of holding its records in memory.
// Each partition copied at once has one.
inline constexpr std::size_t kLogQueueBytes = 4u << 20;

// The log producers of one target: at most one for each partition being
// copied, kept between partitions while they are sound.
class LogProducers {
 public:
  // The target's nodes as the call knows them now, the named one first: a
  // new producer bootstraps from them.
  using Brokers = std::function<std::vector<std::string>()>;

  LogProducers() = default;
  LogProducers(Brokers brokers, kafka::KafkaProperties props, std::int64_t send_seconds);
  ~LogProducers();
  LogProducers(const LogProducers&) = delete;
  LogProducers& operator=(const LogProducers&) = delete;

  // Opens one producer and keeps it for the first partition: a target
  // that cannot keep its log is known before anything is copied.
  std::expected<void, std::string> open_one(std::chrono::milliseconds wait);
  // Whether open_one succeeded: the target can keep its log.
  explicit operator bool() const { return opened_; }

  // A producer for one partition's whole copy: one given back by an
  // earlier partition, else a new one, opened within `wait`.
  std::expected<std::unique_ptr<Producer>, std::string> take(std::chrono::milliseconds wait);
  // Back from a partition: kept for the next when `sound` (every record it
  // was given answered, none failed); else closed at once, giving up on
  // what it still holds.
  void give_back(std::unique_ptr<Producer> producer, bool sound);

  // The target stopped taking messages: nothing is waited for past `at`.
  void cut(Clock::time_point at);
  // Deliveries tell this watch which node took them (it outlives the pool).
  void report_to(SetupWatch& watch);
  // How many producers were opened (for tests).
  std::size_t opened() const;

  // Closes the producers kept: they hold nothing (a partition gives back
  // only a producer whose records were all answered).
  void close(Clock::time_point deadline, bool target_silent);

 private:
  std::expected<std::unique_ptr<Producer>, std::string> open_new(std::chrono::milliseconds wait);

  Brokers brokers_;
  kafka::KafkaProperties props_;
  std::int64_t send_seconds_ = 0;
  bool opened_ = false;
  Deadline cut_;
  SetupWatch* watch_ = nullptr;  // set before any producer is taken
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Producer>> idle_;
  // Taken by partitions: a cut reaches them too.
  std::set<Producer*> out_;
  std::size_t made_ = 0;
};

}  // namespace tarvo::admin::streamwriter
