// The producers of a copy's target: one that carries the copied messages
// and one that carries the LOG and EXCEPTION records (see log_writer.hpp),
// each a librdkafka producer whose sends report to their own callbacks and
// whose every wait ends by a bound.
#pragma once

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin/streamwriter/target_setup.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::admin::streamwriter {

// Room a record batch of one message needs beyond key, value and headers.
inline constexpr std::int64_t kBatchOverhead = 128;

// A moment after which nothing more is waited for, shared between threads
// and only ever brought forward; none until it is first set.
class Deadline {
 public:
  void lower(Clock::time_point at) {
    const Clock::rep t = at.time_since_epoch().count();
    Clock::rep now = at_.load();
    while (t < now && !at_.compare_exchange_weak(now, t)) {
    }
  }
  Clock::time_point get() const { return Clock::time_point(Clock::duration(at_.load())); }
  bool passed(Clock::time_point now = Clock::now()) const { return now >= get(); }

 private:
  std::atomic<Clock::rep> at_{std::numeric_limits<Clock::rep>::max()};
};

// Why a producer could not be opened: the target left the question
// unanswered (it may be silent), there was no room for the client's threads
// (another partition of the call may free some), or anything else.
struct OpenFailure {
  enum class Kind { unanswered, no_room, other };
  Kind kind = Kind::other;
  std::string text;
};

// Whether a client was refused for want of room for its threads (the room
// check, or the system refusing one), by the refusal's text.
bool for_want_of_threads(std::string_view refusal);

// A librdkafka producer of the copy: every send reports to its own callback.
// No send waits without a bound: a send that finds the client's queue full
// waits for room only while the target takes something (a delivery succeeds)
// within the send bound; once it has taken nothing for that long, this send
// and every later one fail at once until a delivery succeeds again. Once its
// target is cut (it stopped taking messages), nothing of this producer is
// waited for past the cut's deadline: sends fail at once, and its close
// purges what it holds.
class Producer {
 public:
  // err, partition, offset, and whether the message may be on the target
  // although its delivery failed (sent, but not acknowledged).
  using Done = std::function<void(rd_kafka_resp_err_t, std::int32_t, std::int64_t, bool)>;

  // What a producer carries. The copy's messages time out on their own after
  // the send bound: the LOG names only those delivered in order, so a gap
  // among them costs nothing. The LOG's records do not: the next call
  // resumes after a partition's highest LOG record, so a record that timed
  // out while later ones of its partition went on (the idempotent client
  // goes on with later messages after a time-out, under a new epoch) would
  // leave copied messages below it without a record, for good.
  enum class Carries { copy, log };

  // `brokers`: every node of the target the call has learned, the one it
  // names first, so that the producer opens while one of them is stopped.
  // Opening asks the cluster for its nodes and waits up to `wait` for an
  // answer: one that came is an answer of the target's.
  static std::expected<std::unique_ptr<Producer>, OpenFailure> open(
      const std::vector<std::string>& brokers, kafka::KafkaProperties props,
      std::int64_t batch_limit, std::int64_t send_seconds, std::size_t queue_bytes,
      std::chrono::milliseconds wait, Carries carries = Carries::copy);

  ~Producer() { close(Clock::now() + send_bound_, false); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // The target stopped taking messages: nothing is waited for past `at`.
  void cut(Clock::time_point at) { cut_.lower(at); }

  // Deliveries tell this watch which node took them (it outlives the producer).
  void report_to(SetupWatch& watch) { watch_ = &watch; }

  // Delivers what is queued until `deadline` or the cut, whichever comes
  // first (not at all once the target has gone silent: what is left would
  // only wait out its time bound), then gives up on the rest: their
  // callbacks run with a purge error.
  void close(Clock::time_point deadline, bool target_silent);

  // Gives up on everything queued, without waiting: their callbacks run
  // soon after (on the producer's own thread) with a purge error. What is
  // in flight keeps its answer: the target's own, or, for a request left
  // unanswered, the client's time-out, which puts its records back in the
  // queue for the next purge. (Given up in flight, a record the target
  // would refuse reads as possibly written.)
  void purge();

  // The client's fatal error, when it has one: it then sends nothing more.
  std::optional<std::string> fatal() const;

  // Whether the cluster answers a request for its metadata within `wait`.
  bool cluster_answers(std::chrono::milliseconds wait) const;

  // Whether the target has taken nothing from this producer for the send
  // bound while a send waited for room.
  bool silent() const { return gave_up_at_.load() > taken_at_.load(); }
  // The last delivery the target took (or the opening).
  Clock::time_point taken_at() const {
    return Clock::time_point(Clock::duration(taken_at_.load()));
  }

  // Queues one message; done runs once (with an error when it is not queued).
  // Past `give_up` (the sender's own deadline, if any) or the cut, nothing is
  // queued and no wait for room goes on: such a message could only be purged.
  void send(const std::string& topic, std::int32_t partition, const void* key, std::size_t key_len,
            std::string_view value, rd_kafka_headers_t* headers, std::int64_t timestamp, Done done,
            const Deadline* give_up = nullptr);

 private:
  Producer() = default;
  kafka::HandleErrors errors_;
  kafka::RdKafkaPtr rk_;
  Clock::duration send_bound_{};
  // Steady-clock ticks of the last successful delivery and of the last send
  // that gave up waiting for room.
  std::atomic<Clock::rep> taken_at_{0};
  std::atomic<Clock::rep> gave_up_at_{0};
  Deadline cut_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
  std::atomic<SetupWatch*> watch_{nullptr};
};

}  // namespace tarvo::admin::streamwriter
