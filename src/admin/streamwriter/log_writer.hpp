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
#include <condition_variable>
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

// The host of a cluster address ("host:port"), as the LOG's topic names
// and lines carry it.
std::string host_of(const std::string& address);

// One log producer's queue: small, so that a LOG that falls behind holds
// its partition's copy back (the window fills with delivered messages
// waiting for their records) instead of holding its records in memory.
// Each partition copied at once has one.
inline constexpr std::size_t kLogQueueBytes = 4u << 20;

// How long a partition that waited for room lets the clients given up
// meanwhile close (in the background) before it tries again.
inline constexpr std::chrono::milliseconds kRoomCloseWait{2000};

// The log producers of one target: at most one for each partition being
// copied, kept between partitions while they are sound.
//
// Each producer holds threads of its own (the client's, one per node, and
// its poller), so under a limit of threads the partitions copied at once
// may not all find room for one, or for their source readers. A partition
// that finds none waits until another partition of the call gives its
// producer back (and ends its reading), then tries again, one partition
// at a time. When no other partition holds a producer, each waiting
// partition has one last try with the idle producers closed; only one that
// finds no room then is left uncopied.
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
  std::expected<void, OpenFailure> open_one(std::chrono::milliseconds wait);

  // A producer for one partition's whole copy: one given back by an
  // earlier partition, else a new one, which waits up to `wait` for the
  // target's answer (an answer it gets counts as the target's).
  std::expected<std::unique_ptr<Producer>, OpenFailure> take(std::chrono::milliseconds wait);
  // Back from a partition: kept for the next when `sound` (every record it
  // was given answered, none failed); else closed at once, giving up on
  // what it still holds. `ended`: the partition has ended its copy (and
  // closed its reader), so room for threads may have come free; a
  // partition that gives its producer back only to wait for room frees
  // none, and wakes no one.
  void give_back(std::unique_ptr<Producer> producer, bool sound, bool ended = true);

  // A partition found no room for a producer's threads or its reader's,
  // and holds none: waits until another partition gives its producer back,
  // or until `stop` says so (checked at least every 100 ms). True when
  // trying again may find room: a producer came back meanwhile, or none
  // is out (held, being opened or tried for) and this partition may try
  // with the idle producers closed (once per partition: `freed` is the
  // partition's own note of it). One partition at a time tries again: a
  // true answer holds that turn until the partition calls tried(). False
  // when stopped, or when nothing can make room: no partition holds or
  // opens a producer, and this one had its last try.
  bool wait_for_room(const std::function<bool()>& stop, bool& freed);
  // The partition's try after wait_for_room is over (it holds its producer
  // and reader, or failed): the next waiting partition may try.
  void tried();

  // The target stopped taking messages: nothing is waited for past `at`.
  void cut(Clock::time_point at);
  // Deliveries tell this watch which node took them (it outlives the pool).
  void report_to(SetupWatch& watch);

  // Closes the producers kept: they hold nothing (a partition gives back
  // only a producer whose records were all answered).
  void close(Clock::time_point deadline, bool target_silent);

 private:
  std::expected<std::unique_ptr<Producer>, OpenFailure> open_new(std::chrono::milliseconds wait);

  Brokers brokers_;
  kafka::KafkaProperties props_;
  std::int64_t send_seconds_ = 0;
  Deadline cut_;
  SetupWatch* watch_ = nullptr;  // set before any producer is taken
  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::uint64_t returns_ = 0;  // producers given back by partitions that ended
  int opening_ = 0;            // new producers being opened by take()
  bool trying_ = false;        // a partition tries again after waiting for room
  std::vector<std::unique_ptr<Producer>> idle_;
  // Taken by partitions: a cut reaches them too.
  std::set<Producer*> out_;
};

}  // namespace tarvo::admin::streamwriter
