// The set-up of a copy's target cluster, before any message is sent: its
// set-up clock, the target and migration topics (made, or raised to the
// wanted partition count), their message limits, the wait for their
// leaders, and the resume points read back from the LOG topics.
#pragma once

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kafka/kafkaconfig.hpp"
#include "kafka/topic_admin.hpp"

namespace tarvo::admin::streamwriter {

using Clock = std::chrono::steady_clock;

// How long the copy waits for the topics it made to be known on the target.
inline constexpr auto kTopicsReadyLimit = std::chrono::seconds(30);
// How long a LOG topic's offsets, or one step of its records, may take to read.
inline constexpr auto kLogReadLimit = std::chrono::seconds(20);
// LOG records one backward step of the resume lookup reads: the most it
// holds at once.
inline constexpr std::int64_t kResumeStep = 512;

// The set-up of a target (its first requests, its topics, their message
// limits, the wait for their leaders, the resume points read from its LOG
// topics) talks to it before any message is sent. Each of its waits lasts
// at most until one send bound after the target last answered, so a target
// that freezes while the call sets up counts as silent one send bound after
// its last answer, however many requests the set-up still had to make, and
// those are then not asked at all. Waits of their own that are shorter
// still hold. Unstarted (a source), the watch bounds nothing.
//
// A cluster is several nodes, and a request goes to one of them (the one
// the cluster names to take administration requests, or a partition's
// leader). One node that stops answering must not stop the set-up while the
// others serve: a request waits one attempt (well inside the bound) for its
// answer, and one left unanswered is asked again after the cluster has been
// asked anew who takes it, so the next attempt may go to another node. Any
// answer of the cluster restarts the clock, so the target counts as silent
// only when no node answers for the bound. The watch keeps the node that
// last left a request unanswered, for the lines that name it.
class SetupWatch {
 public:
  // From now on, with this bound: called as the set-up of the target begins.
  void start(Clock::duration bound) {
    bound_ = bound;
    attempt_ = std::clamp<Clock::duration>(bound / 4, kShortestAttempt, kLongestAttempt);
    at_ = Clock::now().time_since_epoch().count();
  }
  // The target answered (a reply of its own, refusals included).
  void answered() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep at = at_.load();
    while (at < now && !at_.compare_exchange_weak(at, now)) {
    }
  }
  // Past this, nothing more of the set-up is waited for.
  Clock::time_point limit() const {
    if (bound_ == Clock::duration::max()) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(at_.load())) + bound_;
  }
  // Until when a request with a limit of its own may wait.
  Clock::time_point by(Clock::duration own) const { return std::min(Clock::now() + own, limit()); }
  // The same as a time-out from now (0 once the limit has passed).
  std::chrono::milliseconds wait(Clock::duration own) const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(by(own) - Clock::now()));
  }
  // The bound: how long the target may answer nothing.
  Clock::duration bound() const { return bound_; }
  // How long one attempt of a request waits for its answer.
  Clock::duration attempt() const { return attempt_; }
  // The same for one attempt of a request (no longer than `own` either).
  Clock::time_point attempt_by(Clock::duration own) const { return by(std::min(own, attempt_)); }
  std::chrono::milliseconds attempt_wait(Clock::duration own) const {
    return wait(std::min(own, attempt_));
  }
  bool silent() const { return Clock::now() >= limit(); }

  // The nodes a metadata answer lists, so that a node is named by its address.
  void know(const rd_kafka_metadata_t& md);
  // A request to this node (-1: not known which) got no answer in its attempt.
  void unanswered(std::int32_t node);
  // "node <id> at <host:port>" of the last request left unanswered; "" when
  // every request was answered or the node is not known.
  std::string unanswering() const;
  // The leaders a metadata answer names for the partitions of these topics.
  void know_leaders(const rd_kafka_metadata_t& md, const std::map<std::string, int>& topics);
  // The partition's leader when the set-up last looked, as "node <id> at
  // <host:port>"; "" when not known.
  std::string leader_of(const std::string& topic, int p) const;

 private:
  // One attempt: a quarter of the bound, within these.
  static constexpr Clock::duration kShortestAttempt = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestAttempt = std::chrono::seconds(5);
  Clock::duration bound_ = Clock::duration::max();
  Clock::duration attempt_ = Clock::duration::max();
  std::atomic<Clock::rep> at_{0};
  mutable std::mutex mu_;
  std::map<std::int32_t, std::string> nodes_;
  std::int32_t unanswered_ = -1;
  std::map<std::pair<std::string, int>, std::int32_t> leaders_;
  std::string name_locked(std::int32_t node) const;
};

// A request's outcome that no node gave: the client waited out its attempt,
// or lost the connection it was sent on.
bool unanswered_error(rd_kafka_resp_err_t err);

// Asks the cluster anew (one metadata request, which any node answers) whom
// requests go to: the node that takes administration requests and, with a
// topic, its partitions' leaders. Made after an attempt that got no answer,
// so that the next attempt goes where the cluster now says. The leader of
// the topic's partition `p` as the answer names it (-1: none, or no answer).
std::int32_t ask_anew(rd_kafka_t* rk, const std::string* topic, int p, SetupWatch& watch);

// A reply of the cluster's own (an error code of the protocol, not one the
// client made up: a time-out, a connection lost) is an answer.
bool answered_by_cluster(rd_kafka_resp_err_t err);

// Newest and oldest offset of a partition; nullopt when they cannot be read.
// With a watch (a target's LOG topic), the wait ends by it.
// With a watch, one attempt; `err` (if given) is set to the request's outcome.
std::optional<std::pair<std::int64_t, std::int64_t>> watermarks(rd_kafka_t* rk,
                                                                const std::string& topic, int p,
                                                                SetupWatch* watch = nullptr,
                                                                rd_kafka_resp_err_t* err = nullptr);

// The same, asked again for up to `limit` while the cluster does not answer:
// a partition whose leadership moves (a broker restarting, a preferred
// leader taking over) answers "not leader" for a moment.
// Within the target's set-up watch.
std::optional<std::pair<std::int64_t, std::int64_t>> watermarks_within(rd_kafka_t* rk,
                                                                       const std::string& topic,
                                                                       int p, Clock::duration limit,
                                                                       SetupWatch& watch);

// How many brokers the cluster's metadata lists (0: no answer).
int broker_count(rd_kafka_t* rk, SetupWatch& watch);

// The partition count the cluster reports for a topic (0: unknown).
int partition_count(rd_kafka_t* rk, const std::string& topic, SetupWatch& watch);

// Waits (at most `limit`) until the cluster's metadata shows each topic with
// at least its partition count, every partition led. A topic just made is
// known to the brokers a little later, and a producer that meets it with
// fewer partitions fails its messages at once ("Unknown partition").
void wait_until_led(rd_kafka_t* rk, const std::map<std::string, int>& topics,
                    std::chrono::seconds limit, SetupWatch& watch);

// max.message.bytes of each topic. A cluster that is moving partition
// leadership (a broker just restarted) may answer for only some topics, so the
// missing ones are asked again for a while. A topic still without an answer is
// left out: its partitions are not copied by this call, because a message
// measured against a guessed limit could take its neighbours down with it.
std::map<std::string, std::int64_t> message_limits(rd_kafka_t* rk,
                                                   const std::vector<std::string>& topics,
                                                   SetupWatch& watch);

// Creates topics on a target through its administration client, all in one
// request. Per topic: 1 created; 0 it exists (with raise, an existing topic
// with fewer partitions than wanted is raised to the wanted count); -1 not
// made (no client, or refused for another reason), with its WARN line.
// `brokers` is how many brokers the target's metadata listed: a refusal for
// want of brokers while that many were listed means one of them is
// restarting, and those topics are asked for again for a while.
// Every wait ends by the target's set-up watch.
std::vector<int> Createtopicbroker(kafka::AdminClient* client,
                                   const std::vector<kafka::NewTopicSpec>& topics, bool raise,
                                   int brokers, SetupWatch& watch);

// The resume offset of source partition np from its LOG topic, whose offsets
// run from oldest to lastoffset (the newest + 1): the records are read back
// from the newest, a fixed number at a time, only until the resume rule is
// certain (see ResumeScan); -1 when there is none. However long the newest
// call, at most one step of records is held at once. nullopt when a part of
// the log the rule needs cannot be read: a resume point from what was read
// would copy again what the unread records cover.
// The target is reached at `address` with `config`; every wait ends by its
// set-up watch.
std::optional<std::int64_t> Consumebrokerlog(const std::string& topic, const std::string& address,
                                             const kafka::KafkaConfig& config, SetupWatch& watch,
                                             std::int64_t oldest, std::int64_t lastoffset, int np);

}  // namespace tarvo::admin::streamwriter
