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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kafka/kafkaconfig.hpp"
#include "kafka/topic_admin.hpp"

namespace tarvo::admin::streamwriter {

using Clock = std::chrono::steady_clock;

// LOG records one backward step of the resume lookup reads: the most it
// holds at once.
inline constexpr std::int64_t kResumeStep = 512;

// A request is made only with at least this long left before its limit: a
// live node answers well within it, and a request sent with less would end
// unanswered only because its time ran out, marking a live node as silent
// and costing a new client and a probe of every node. It follows the
// set-up's bound: a quarter of it, a second at most (kShortestAsk). A
// second at every bound asked nothing at all at a bound of one second,
// where less than a second is always left after the target's last answer,
// and so copied nothing there; a quarter of a second is still many times
// what a node of a healthy cluster takes to answer, and never more than one
// attempt.
inline constexpr std::chrono::milliseconds kShortestAsk{1000};
std::chrono::milliseconds shortest_ask(Clock::duration bound);

// How long a request of a set-up with this bound may wait for its answer:
// one attempt (`attempt`), and no longer than is left before its limit
// (`left`, negative once the limit has passed). nullopt when that is less
// than the shortest ask: the request is then not made, and ends as one its
// limit ended.
std::optional<std::chrono::milliseconds> ask_wait(Clock::duration bound, Clock::duration attempt,
                                                  Clock::duration left);

// The set-up of a target (its first requests, its topics, their message
// limits, the wait for their leaders, the resume points read from its LOG
// topics) talks to it before any message is sent. Each of its waits lasts
// until one send bound after the target last answered, so a target that
// freezes while the call sets up counts as silent one send bound after its
// last answer, however many requests the set-up still had to make, and
// those are then not asked at all. A step the target keeps answering
// without giving what it waits for (a topic refused for want of a node
// that is restarting, a partition not led yet) waits at most one send
// bound from its start. Unstarted (a source), the watch bounds nothing.
//
// A cluster is several nodes, and a request goes to one of them. One node
// that stops answering must not stop the set-up while the others serve: a
// request waits one attempt (a quarter of the bound, at least a second and
// at most five, and no longer than is left) for its answer, and one
// left unanswered marks the node it went to; the next attempt goes to a
// node without a mark. A client left to itself would send it to the node it
// used last, and a stopped node keeps its connections, so requests are
// sent to the node the watch picks, and reads that go to a partition's
// leader are made again through a client of their own once the cluster
// names another leader. Any answer of the cluster restarts the clock, so
// the target counts as silent only when no node answers for the bound.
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
  // The same, from this node (-1: not known which): it has no mark any more.
  void answered_by(std::int32_t node);
  // When the target last answered.
  Clock::time_point last_answer() const { return Clock::time_point(Clock::duration(at_.load())); }
  // Past this, nothing more of the set-up is waited for.
  Clock::time_point limit() const {
    if (bound_ == Clock::duration::max()) return Clock::time_point::max();
    return last_answer() + bound_;
  }
  // Until when a step that began at `from` may go on: one bound after it
  // began, and no later than the limit.
  Clock::time_point step_limit(Clock::time_point from) const {
    if (bound_ == Clock::duration::max()) return Clock::time_point::max();
    return std::min(from + bound_, limit());
  }
  // Until when a request with a limit of its own may wait.
  Clock::time_point by(Clock::duration own) const { return std::min(Clock::now() + own, limit()); }
  // The same as a time-out from now (0 once the limit has passed).
  std::chrono::milliseconds wait(Clock::duration own) const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(by(own) - Clock::now()));
  }
  // Until the limit, as a time-out from now.
  std::chrono::milliseconds wait_to_limit() const {
    if (bound_ == Clock::duration::max()) return std::chrono::hours(24);
    return wait(bound_);
  }
  // The bound: how long the target may answer nothing.
  Clock::duration bound() const { return bound_; }
  // How long one attempt of a request waits for its answer.
  Clock::duration attempt() const { return attempt_; }
  bool silent() const { return Clock::now() >= limit(); }

  // A node an answer names, so that it can be asked and named by its address.
  void know_node(std::int32_t id, const std::string& host, int port);
  // The node the call names (by its address): once a node has left a
  // request unanswered, requests go to it first.
  void prefer(const std::string& address);
  std::string preferred() const;
  // The ids of every node known.
  std::vector<std::int32_t> node_ids() const;
  // The node the next request goes to: -1 (the client picks, as it always
  // does) while no node has left a request unanswered; then the named one,
  // else the others in turn, passing over those with a mark (when all have
  // one, the one marked longest ago). For a change of the cluster's topics
  // (`change`), nodes that hold an earlier one are passed over too while
  // another can be asked.
  std::int32_t pick(bool change = false) const;
  // A live node left a change unanswered: it waits for the cluster's
  // controller with it, and answers the next change it passes on no sooner
  // (for at most kHoldLimit); released once it answers a change.
  void holds(std::int32_t node);
  void released(std::int32_t node);
  // A change asked at `at` got no answer / a change got the cluster's
  // answer. From the first change left unanswered until one is answered,
  // the cluster owes the set-up its changes: each later one shares the
  // first one's bound instead of starting a bound of its own.
  void change_unanswered(Clock::time_point at);
  void change_answered();
  // Until when a change step that began at `from` may go on: as step_limit,
  // and no later than one bound after the first change still owed.
  Clock::time_point change_limit(Clock::time_point from) const;
  // Whether any node is known.
  bool knows_nodes() const;
  // The address of a known node; "" when not known.
  std::string address_of(std::int32_t node) const;
  // Every node the call has learned, as bootstrap addresses for a client the
  // set-up or the copy opens: the named one (`named`) first, nodes that left
  // a request unanswered last.
  std::vector<std::string> bootstrap(const std::string& named) const;
  // A request to this node (-1: not known which) got no answer in its
  // attempt: the node is marked, and the target owes an answer.
  void unanswered(std::int32_t node);
  // When the last request was left unanswered (none: the epoch).
  Clock::time_point quiet_at() const;
  // "node <id> at <host:port>" of the last request left unanswered; "" when
  // every request was answered, the node is not known, or it has answered
  // since (a node that answers anything is alive).
  std::string unanswering() const;
  // The addresses of the nodes that left a request unanswered and have not
  // answered since, joined by ", ": the nodes a silent set-up names. `named`
  // when no such node is known (nothing could be told apart).
  std::string silent_addresses(const std::string& named) const;
  // Whether this node has a mark.
  bool marked(std::int32_t node) const;
  // "node <id> at <host:port>" of every node with a mark: those that left a
  // request unanswered and have answered nothing since.
  std::vector<std::string> silent_nodes() const;
  // A change the set-up asked of the cluster (a topic made, partitions
  // added) that the cluster did not make within the bound, or one it had
  // too little of the bound left to ask, and why: the target is then cut,
  // though its nodes answer. The first reason holds.
  void note_not_made(const std::string& why);
  std::string not_made() const;
  // The leaders an answer names for the partitions of a topic (index:
  // partition id; -1: none), and for each partition without one the node
  // that led it last (`last`, -1: not known): the in-sync replica the
  // cluster keeps for it while no other can take over.
  void know_leaders(const std::string& topic, const std::vector<std::int32_t>& leaders,
                    const std::vector<std::int32_t>& last = {});
  // The partition's leader when the set-up last looked, as "node <id> at
  // <host:port>" (for a partition without one, the node that led it last,
  // which holds its messages); "" when not known.
  std::string leader_of(const std::string& topic, int p) const;
  // The leader when the set-up last looked, as an id (-1: none, or not known).
  std::int32_t leader_id(const std::string& topic, int p) const;
  // The set-up's wait for leaders ended with this partition still without
  // one: that wait was its bound.
  void not_led(const std::string& topic, int p);
  // Why the partition is not copied: "partition <p> of topic=<t> had no
  // leader within <n> seconds (its leader when the copy was set up: node
  // <id> at <host:port>)" once the set-up waited out its bound for a leader;
  // "" otherwise. Its copy would only wait another bound for one.
  std::string unled(const std::string& topic, int p) const;

 private:
  // One attempt: a quarter of the bound, within these.
  static constexpr Clock::duration kShortestAttempt = std::chrono::seconds(1);
  static constexpr Clock::duration kLongestAttempt = std::chrono::seconds(5);
  Clock::duration bound_ = Clock::duration::max();
  Clock::duration attempt_ = Clock::duration::max();
  std::atomic<Clock::rep> at_{0};
  mutable std::mutex mu_;
  std::map<std::int32_t, std::string> nodes_;
  std::string preferred_address_;
  // Nodes that left a request unanswered, and when.
  std::map<std::int32_t, Clock::time_point> marks_;
  std::int32_t unanswered_ = -1;
  Clock::time_point quiet_at_{};
  struct Leader {
    std::int32_t now = -1;   // -1: none
    std::int32_t last = -1;  // without one: the node that led it last
  };
  std::map<std::pair<std::string, int>, Leader> leaders_;
  std::set<std::pair<std::string, int>> not_led_;
  std::string not_made_;
  // Nodes that hold a change for the controller, and until when at most: a
  // node that passed a request on waits for the controller's answer for as
  // long as its own time-out (30 seconds by the brokers' defaults).
  static constexpr Clock::duration kHoldLimit = std::chrono::seconds(35);
  std::map<std::int32_t, Clock::time_point> holds_;
  std::optional<Clock::time_point> change_owed_;
  std::string name_locked(std::int32_t node) const;
};

// Whether the target answers a question put to it now over new
// connections: a client bootstrapped from the nodes the watch knows other
// than `holder` (the node that holds what waits unanswered: a node answers
// one connection's requests in order, so its answer would prove nothing of
// the others and come no sooner), asked for up to `wait`; and only when
// none of those answers (or there are none), the holder, for half of that.
// An answer counts on the watch. nullopt when no client could be made to
// ask (no room for its threads): nothing was asked.
std::optional<bool> answers_anew(const kafka::AdminClient& like, SetupWatch& watch,
                                 const std::string& named, std::int32_t holder,
                                 std::chrono::milliseconds wait);

// A request's outcome that no node gave: the client waited out its attempt,
// or lost the connection it was sent on.
bool unanswered_error(rd_kafka_resp_err_t err);

// A reply of the cluster's own (an error code of the protocol, not one the
// client made up: a time-out, a connection lost) is an answer.
bool answered_by_cluster(rd_kafka_resp_err_t err);

// Newest and oldest offset of a partition; nullopt when they cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> watermarks(rd_kafka_t* rk,
                                                                const std::string& topic, int p);

// How many brokers the cluster lists (0: no answer); the watch learns them.
// A request left unanswered is asked again over a new client (`client` is
// replaced), as Createtopicbroker does.
int broker_count(std::unique_ptr<kafka::AdminClient>& client, SetupWatch& watch);

// The partition count the cluster reports for a topic (0: unknown).
int partition_count(rd_kafka_t* rk, const std::string& topic, SetupWatch& watch);

// Waits until the cluster shows each topic with at least its partition
// count, every partition led; the watch learns the leaders. A topic just
// made is known to the brokers a little later, and a producer that meets it
// with fewer partitions fails its messages at once ("Unknown partition").
// A partition the cluster still shows without a leader when the wait ends
// (one bound after it began) is noted on the watch (not_led): the wait was
// its bound, and the copy does not wait another.
void wait_until_led(rd_kafka_t* rk, const std::map<std::string, int>& topics, SetupWatch& watch);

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
// restarting, and those topics are asked for again for a while; with
// `fit_replication` (topics of the call's own, replicated as far as the
// target allows) they are asked for again at once with as many replicas as
// the cluster now has nodes.
// A creation (or a raise) that no node answered is asked again over a new
// client (`client` is replaced), after every node has been asked whether it
// is alive and after a look at whether the topic exists now; one that the
// cluster has not answered one bound after it was first asked is given up,
// with its reason noted on the watch (not_made). One that is not asked at
// all, too little being left of the bound for an answer to come, is given
// up as not asked, never as one the cluster did not make, and noted so.
// Every wait ends by the target's set-up watch.
std::vector<int> Createtopicbroker(std::unique_ptr<kafka::AdminClient>& client,
                                   const std::vector<kafka::NewTopicSpec>& topics, bool raise,
                                   bool fit_replication, int brokers, SetupWatch& watch);

class SourceConsumer;

// The reader of a LOG topic's partition 0 on the target, for the resume
// point: a consumer bootstrapped from every node the call has learned. A
// read its leader leaves unanswered for an attempt marks that node, and is
// made again through a new consumer once the cluster names another leader
// (asked through `admin`, of a node without a mark). Every wait ends by the
// set-up watch; a step the target keeps answering without the records
// wanted ends one bound after it began.
class LogReader {
 public:
  LogReader(const std::string& topic, kafka::KafkaProperties props,
            std::vector<std::string> brokers, rd_kafka_t* admin, SetupWatch& watch);
  ~LogReader();
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  // The partition's oldest offset and its newest + 1; nullopt when they
  // cannot be read.
  std::optional<std::pair<std::int64_t, std::int64_t>> offsets();
  // Records [start, end), oldest first, into `out` (emptied first). True
  // when the whole range was read: a resume point taken from part of a
  // range would copy again what was copied.
  bool read_range(std::int64_t start, std::int64_t end, std::vector<std::string>& out);

 private:
  bool open(std::int64_t at);
  void unanswered();
  std::string topic_;
  kafka::KafkaProperties props_;
  std::vector<std::string> brokers_;
  rd_kafka_t* admin_;
  SetupWatch& watch_;
  std::unique_ptr<SourceConsumer> consumer_;
};

// The resume offset of source partition np from its LOG topic, whose offsets
// run from oldest to lastoffset (the newest + 1): the records are read back
// from the newest, a fixed number at a time, only until the resume rule is
// certain (see ResumeScan); -1 when there is none. However long the newest
// call, at most one step of records is held at once. nullopt when a part of
// the log the rule needs cannot be read: a resume point from what was read
// would copy again what the unread records cover. `address` names the
// target in the INFO line.
std::optional<std::int64_t> Consumebrokerlog(LogReader& reader, const std::string& address,
                                             std::int64_t oldest, std::int64_t lastoffset, int np);

}  // namespace tarvo::admin::streamwriter
