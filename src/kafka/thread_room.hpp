// Room for the threads a new Kafka client starts.
//
// A librdkafka client starts its threads while it is made and as it learns
// the cluster (a main thread, an internal one, one per broker). A thread the
// system refuses fails the making of the client, or leaves a broker without
// its connection, so before a handle is made the room left is checked:
// under the user's process limit (RLIMIT_NPROC, which counts every thread of
// the real user on the machine, other processes' included) and under the
// pids limit of the process's control group and of the groups above it
// (cgroup v2 or v1). The client's threads and a margin for the rest of the
// process must fit, or the call gets a clear error before anything starts.
//
// The room is only a margin: another process of the same user can take it
// between the check and the client's threads. The client library then fails
// the making of the handle, and the call gets that error instead.
//
// Cost: where no limit binds (none set, or a user the process limit does not
// bind) a check reads two small files at most. Under a process limit the
// user's threads can only be counted by reading the status file of every
// process on the machine (tens of milliseconds with a couple of thousand
// processes), so they are counted only when the answer could depend on it:
//  - Far: the machine's own count of all its threads (one small file) plus
//    the threads needed and the band below fits under the limit. The user's
//    threads are a part of the machine's, so the room is certain, nobody is
//    counted and nothing else is read. An ordinary account's limit
//    (thousands to tens of thousands) is far on any machine running well
//    fewer threads than that.
//  - Otherwise the user's threads are estimated as the other processes' count
//    at the last count plus this process's own threads now (read cheaply at
//    every check), and that estimate is near when the room it leaves is less
//    than the threads needed plus a band (kNearBand, or an eighth of the
//    limit when that is more): what other processes of the user might start
//    between two counts. Near, a count serves kUserCountLife; not near, it
//    serves kFarCountLife, since the other processes would have to start a
//    band of threads meanwhile to make it wrong.
// A count runs outside the lock every check takes, by one caller at a time;
// checks meanwhile use the last count (only the very first count is waited
// for). A stale estimate costs no more than the race above: the client
// library refuses the client, and the call gets that error.
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kafka/error.hpp"

namespace tarvo::kafka {

// Threads a client may start on a cluster reached through `brokers`
// bootstrap addresses: its main and internal threads, and for each broker
// one for the bootstrap address and one for the broker it learns there.
long threads_for_client(std::size_t brokers);

// Threads kept free beyond a client's own, for the rest of the process (the
// threads of the call itself, closers, pollers).
inline constexpr long kThreadMargin = 8;

// How long a count of the user's threads serves later checks: near the limit,
// and not near it (see above).
inline constexpr std::chrono::milliseconds kUserCountLife{200};
inline constexpr std::chrono::milliseconds kFarCountLife{5000};
// The least band of threads that keeps an estimate near the limit.
inline constexpr long kNearBand = 64;
long near_band(long limit);

// What one check under a process limit needs of the user's thread count.
enum class UserCount {
  kNotNeeded,  // the machine's threads fit under the limit with room to spare
  kLast,       // the last count, carried forward by this process's own threads
  kAnew,       // a new count (the last is missing or too old for the room left)
};
struct UserCountFacts {
  long limit = 0;                          // the user's process limit
  long needed = 0;                         // threads the check asks room for
  long machine_threads = -1;               // every thread on the machine; -1: unknown
  long own_threads = 0;                    // this process's threads now
  long others_at_count = -1;               // other threads of the user at the last count; -1: none
  std::chrono::milliseconds count_age{0};  // since the last count
};
UserCount plan_user_count(const UserCountFacts& facts);

// The room the tightest limit leaves, checked for a client on one broker.
struct ThreadRoom {
  bool limited = false;  // false: no limit binds this process
  long free = 0;         // threads that may still be started (at least)
  long limit = 0;        // the tightest limit
  std::string which;     // that limit, in words
};
ThreadRoom thread_room();

// Ok when a client on `brokers` bootstrap addresses and the margin fit;
// else kClientFailed with a text saying how much room there is.
std::expected<void, Error> check_thread_room(std::size_t brokers);

// rd_kafka_new behind the room check: the one way this process makes a
// librdkafka handle. On a refusal it answers nullptr with the reason in
// `err`, and `conf` stays the caller's, as rd_kafka_new does when it fails.
rd_kafka_t* new_rd_handle(rd_kafka_type_t type, rd_kafka_conf_t* conf, char* err,
                          std::size_t err_size);

// Where the limits are read (tests point them at files of their own).
struct ThreadRoomSources {
  // The pids.max / pids.current folders, innermost first.
  std::vector<std::filesystem::path> pid_groups;
  // The user's thread count and this process's own; the process limit.
  std::function<long()> user_threads;
  std::function<long()> own_threads;
  std::function<long()> process_limit;  // -1: none binds
  // Every thread on the machine, or -1 (or empty) when unknown.
  std::function<long()> machine_threads;
};
// The sources of this machine.
ThreadRoomSources system_thread_room_sources();
// Replaces the sources until the next call (tests); empty: this machine's.
void set_thread_room_sources_for_testing(std::optional<ThreadRoomSources> sources);

}  // namespace tarvo::kafka
