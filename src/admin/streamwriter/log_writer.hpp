// The copy's migration log on the target: where its records go (one LOG
// and one EXCEPTION topic per source partition), how they are written (one
// producer per target, shared by its partitions) and what stops them.
//
// The next call resumes after a partition's highest LOG record, so the LOG
// must be whole below it: no record may be acknowledged above one that
// failed. The producer keeps each topic's records in order and never gives
// up on one by itself (no time-out, and a record refused for good makes the
// client fatal rather than go on past it). A fatal client would stop every
// partition of the target for one partition's refused record, so the
// writer opens a new producer and sends again, in order, every record the
// old one did not acknowledge; only the topic whose record was refused for
// good stops, with the broker's reason. Its records and those after them
// fail, and so does everything once no new producer can be had.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/streamwriter/producer.hpp"
#include "admin/streamwriter/target_setup.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::admin::streamwriter {

// The log producer's queue: small, so that a LOG that falls behind holds
// the copy back (the window fills with delivered messages waiting for their
// records) instead of holding a whole partition's records in memory.
inline constexpr std::size_t kLogQueueBytes = 16u << 20;

class LogWriter {
 public:
  // What became of one record, told once.
  struct Outcome {
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::int64_t offset = -1;
    bool maybe_written = false;  // failed, yet it may be on the target (sent, not acknowledged)
    std::string why;             // a failure's reason
    bool ok() const { return err == RD_KAFKA_RESP_ERR_NO_ERROR; }
  };
  using Done = std::function<void(const Outcome&)>;
  // The target's nodes as the call knows them now, the named one first: a
  // new producer bootstraps from them.
  using Brokers = std::function<std::vector<std::string>()>;

  // `target`: the address lines name.
  static std::expected<std::unique_ptr<LogWriter>, std::string> open(
      std::string target, Brokers brokers, kafka::KafkaProperties props, std::int64_t send_seconds,
      std::chrono::milliseconds wait);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes one record to `topic` (one partition); the records of a topic are
  // written in the order sent. `done` runs once, never under a lock of the
  // writer's, possibly on the caller's own thread. Past `give_up` or the cut
  // a record is not sent.
  void send(const std::string& topic, std::string key, std::string text, Done done,
            const Deadline* give_up);

  // The target stopped taking messages: nothing is waited for past `at`.
  void cut(Clock::time_point at);
  // Deliveries tell this watch which node took them (it outlives the writer).
  void report_to(SetupWatch& watch);
  // The last record the target took (or the opening).
  Clock::time_point taken_at() const;
  // Why no record can be written any more (no producer could be had), if so.
  std::optional<std::string> failed() const;

  // Delivers what is on its way until `deadline` or the cut (not at all when
  // the target has gone silent), then gives up on the rest: their callbacks
  // run with a failure.
  void close(Clock::time_point deadline, bool target_silent);

 private:
  struct Entry;
  struct Stream {
    std::deque<std::shared_ptr<Entry>> pending;  // sent or to send, in order, not acknowledged
    std::string broken;                          // why the topic takes no more records
  };
  using Told = std::vector<std::pair<Done, Outcome>>;

  LogWriter() = default;
  void hand(const std::shared_ptr<Producer>& producer, const std::shared_ptr<Entry>& e, int gen);
  void answered(const std::shared_ptr<Entry>& e, int gen, rd_kafka_resp_err_t err,
                std::int64_t offset, bool maybe_written);
  bool dead(int gen) const;
  void start_renewal(Told& told);
  void renew();
  void fail_all(const std::string& why, Told& told);
  static void tell(Told& told);

  std::string target_;
  Brokers brokers_;
  kafka::KafkaProperties props_;
  std::int64_t send_seconds_ = 0;
  std::atomic<Clock::rep> taken_at_{0};
  std::atomic<SetupWatch*> watch_{nullptr};
  Deadline cut_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, std::shared_ptr<Producer>> producers_;  // by generation; the newest is current
  int gen_ = 0;
  std::set<int> dead_;  // generations given up on: their failures are sent again
  std::map<std::string, Stream> streams_;
  bool renewing_ = false;
  int replacing_ = -1;    // the generation the renewal under way replaces
  bool again_ = false;    // the new producer failed too while the renewal sent
  bool refused_ = false;  // a record was refused for good since the last renewal
  int blameless_ = 0;     // renewals after failures no record of ours caused
  std::string failed_;    // set once no producer can be had
  bool closing_ = false;
  std::vector<std::thread> renewers_;
};

}  // namespace tarvo::admin::streamwriter
