#include "admin/streamwriter/target_setup.hpp"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include "admin/streamwriter/partition_reader.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "core/logline.hpp"

namespace tarvo::admin::streamwriter {

namespace {

template <auto Destroy>
using Deleter = kafka::RdDeleter<Destroy>;
using QueuePtr = kafka::RdQueuePtr;
using EventPtr = kafka::RdEventPtr;
using OptionsPtr = kafka::RdOptionsPtr;
using TopicCollectionPtr =
    std::unique_ptr<rd_kafka_TopicCollection_t, Deleter<rd_kafka_TopicCollection_destroy>>;

// An unstarted watch (a source's) bounds a step by this instead.
constexpr auto kUnwatchedStep = std::chrono::seconds(10);

// Until when a step that began at `from` may go on.
Clock::time_point step_end(const SetupWatch& watch, Clock::time_point from) {
  return watch.bound() == Clock::duration::max() ? from + kUnwatchedStep : watch.step_limit(from);
}

// The same for a step that changes the cluster's topics: it also ends one
// bound after the first change the cluster still owes.
Clock::time_point change_end(const SetupWatch& watch, Clock::time_point from) {
  return watch.bound() == Clock::duration::max() ? from + kUnwatchedStep : watch.change_limit(from);
}

// Whether a step that began at `from` is over.
bool past(const SetupWatch& watch, Clock::time_point from) {
  return Clock::now() >= step_end(watch, from);
}
bool past_change(const SetupWatch& watch, Clock::time_point from) {
  return Clock::now() >= change_end(watch, from);
}

// A pause before a step asks again, over by `until` at the latest (the end
// of the step): a fixed pause outlasted what a short bound leaves of a step
// (half of a bound of one second, all of it before a creation is asked
// again for a node that is restarting).
void pause_within(std::chrono::milliseconds length, Clock::time_point until) {
  const Clock::duration left = until - Clock::now();
  if (left > Clock::duration::zero())
    std::this_thread::sleep_for(std::min<Clock::duration>(length, left));
}

// How long a request made now may wait for its answer: one attempt (no
// longer than `own`: a source's watch has no attempt of its own), and no
// later than the watch's limit and `by`; nullopt when too little is left
// for an answer to come (ask_wait), and the request is not made.
std::optional<std::chrono::milliseconds> wait_now(const SetupWatch& watch,
                                                  Clock::duration own = kUnwatchedStep,
                                                  Clock::time_point by = Clock::time_point::max()) {
  const Clock::time_point until = std::min(by, watch.limit());
  const Clock::duration left =
      until == Clock::time_point::max() ? Clock::duration::max() : until - Clock::now();
  return ask_wait(watch.bound(), std::min(own, watch.attempt()), left);
}

// Options of one administration request: its time-out, and the node it goes
// to (-1: the one the client picks).
OptionsPtr options_of(rd_kafka_t* rk, rd_kafka_admin_op_t op, std::chrono::milliseconds wait,
                      std::int32_t node) {
  OptionsPtr o(rd_kafka_AdminOptions_new(rk, op));
  char err[256];
  rd_kafka_AdminOptions_set_request_timeout(o.get(), static_cast<int>(wait.count()), err,
                                            sizeof err);
  if (node >= 0) rd_kafka_AdminOptions_set_broker(o.get(), node, err, sizeof err);
  return o;
}

// The event of one request sent on q with a time-out of `wait` (it comes at
// that time-out at the latest); null when none came.
EventPtr answer_on(rd_kafka_queue_t* q, std::chrono::milliseconds wait) {
  return EventPtr(rd_kafka_queue_poll(q, static_cast<int>(wait.count()) + 1000));
}

// What one attempt brought: whether the cluster answered, and the answer's
// content when it could be read.
template <typename T>
struct Asked {
  bool answered = false;
  std::optional<T> value;
};

// The node a request sent through `node` goes to: that node, or without one
// the node the client takes administration requests to (-1: not known yet).
std::int32_t bound_for(rd_kafka_t* rk, std::int32_t node) {
  return node >= 0 ? node : rd_kafka_controllerid(rk, 0);
}

// The nodes in the cluster's metadata, from one request to any node the
// client is connected to (not the one it takes administration requests to).
void learn_nodes(rd_kafka_t* rk, SetupWatch& watch,
                 Clock::time_point by = Clock::time_point::max()) {
  const rd_kafka_metadata_t* md = nullptr;
  const auto wait = wait_now(watch, kUnwatchedStep, by);
  if (!wait) return;
  if (rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(wait->count())) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return;
  for (int i = 0; i < md->broker_cnt; i++)
    watch.know_node(md->brokers[i].id, md->brokers[i].host, md->brokers[i].port);
  watch.answered_by(md->orig_broker_id);
  rd_kafka_metadata_destroy(md);
}

// Notes on the watch whether the node an attempt went to answered it; a
// request error of the client's own (a time-out, a connection lost) is no
// answer.
bool settle(SetupWatch& watch, std::int32_t node, rd_kafka_resp_err_t err) {
  if (answered_by_cluster(err)) {
    watch.answered_by(node);
    return true;
  }
  if (unanswered_error(err)) watch.unanswered(node);
  return false;
}

// One administration request through `node` (its time-out one attempt of
// the watch), noted on the watch: its event (null when none came), its
// error, and whether the cluster answered it. `send` makes the request with
// the options and the queue given. Too close to the watch's limit for an
// answer to come, nothing is sent: it ends as a request that timed out, and
// no node is marked for it.
struct Sent {
  EventPtr ev;
  rd_kafka_resp_err_t err;
  bool answered;
};
template <typename Send>
Sent send_attempt(rd_kafka_t* rk, rd_kafka_admin_op_t op, std::int32_t node, SetupWatch& watch,
                  Send send) {
  const auto wait = wait_now(watch);
  if (!wait) return {nullptr, RD_KAFKA_RESP_ERR__TIMED_OUT, false};
  const std::int32_t to = bound_for(rk, node);
  QueuePtr q(rd_kafka_queue_new(rk));
  OptionsPtr o = options_of(rk, op, *wait, node);
  send(o.get(), q.get());
  EventPtr ev = answer_on(q.get(), *wait);
  const rd_kafka_resp_err_t err =
      ev ? rd_kafka_event_error(ev.get()) : RD_KAFKA_RESP_ERR__TIMED_OUT;
  const bool answered = settle(watch, to, err);
  return {std::move(ev), err, answered};
}

// One attempt at the cluster's nodes, through `node`: how many it lists; the
// watch learns them.
Asked<int> describe_cluster(rd_kafka_t* rk, std::int32_t node, SetupWatch& watch) {
  const Sent sent = send_attempt(
      rk, RD_KAFKA_ADMIN_OP_DESCRIBECLUSTER, node, watch,
      [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) { rd_kafka_DescribeCluster(rk, o, q); });
  Asked<int> out;
  out.answered = sent.answered;
  if (sent.err != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  std::size_t n = 0;
  const rd_kafka_Node_t** nodes = rd_kafka_DescribeCluster_result_nodes(
      rd_kafka_event_DescribeCluster_result(sent.ev.get()), &n);
  for (std::size_t i = 0; i < n; i++)
    watch.know_node(rd_kafka_Node_id(nodes[i]), rd_kafka_Node_host(nodes[i]),
                    rd_kafka_Node_port(nodes[i]));
  out.value = static_cast<int>(n);
  return out;
}

// A topic as the cluster describes it: its partition count and each
// partition's leader (-1: none); nullopt for a topic it does not know.
struct TopicLayout {
  int partitions = 0;
  std::vector<std::int32_t> leaders;
};
using Layouts = std::map<std::string, std::optional<TopicLayout>>;

// One attempt at the partitions and leaders of these topics, through `node`;
// the watch learns the leaders and the nodes named.
Asked<Layouts> describe_topics(rd_kafka_t* rk, const std::vector<std::string>& names,
                               std::int32_t node, SetupWatch& watch) {
  std::vector<const char*> raw;
  for (const auto& n : names) raw.push_back(n.c_str());
  TopicCollectionPtr topics(rd_kafka_TopicCollection_of_topic_names(raw.data(), raw.size()));
  const Sent sent = send_attempt(rk, RD_KAFKA_ADMIN_OP_DESCRIBETOPICS, node, watch,
                                 [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
                                   rd_kafka_DescribeTopics(rk, topics.get(), o, q);
                                 });
  Asked<Layouts> out;
  out.answered = sent.answered;
  if (sent.err != RD_KAFKA_RESP_ERR_NO_ERROR) return out;
  std::size_t n = 0;
  const rd_kafka_TopicDescription_t** described = rd_kafka_DescribeTopics_result_topics(
      rd_kafka_event_DescribeTopics_result(sent.ev.get()), &n);
  Layouts layouts;
  for (std::size_t i = 0; i < n; i++) {
    const std::string name = rd_kafka_TopicDescription_name(described[i]);
    const rd_kafka_error_t* error = rd_kafka_TopicDescription_error(described[i]);
    if (error != nullptr && rd_kafka_error_code(error) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      layouts[name] = std::nullopt;
      continue;
    }
    std::size_t count = 0;
    const rd_kafka_TopicPartitionInfo_t** parts =
        rd_kafka_TopicDescription_partitions(described[i], &count);
    TopicLayout layout;
    layout.partitions = static_cast<int>(count);
    std::vector<std::int32_t> last;  // of partitions without a leader
    for (std::size_t k = 0; k < count; k++) {
      const int id = rd_kafka_TopicPartitionInfo_partition(parts[k]);
      if (id < 0) continue;
      if (static_cast<std::size_t>(id) >= layout.leaders.size()) {
        layout.leaders.resize(id + 1, -1);
        last.resize(id + 1, -1);
      }
      if (const rd_kafka_Node_t* leader = rd_kafka_TopicPartitionInfo_leader(parts[k])) {
        layout.leaders[id] = rd_kafka_Node_id(leader);
        watch.know_node(rd_kafka_Node_id(leader), rd_kafka_Node_host(leader),
                        rd_kafka_Node_port(leader));
        continue;
      }
      // Without a leader, the node that led it last: the cluster keeps it
      // as the one in-sync replica while no other can take over (else the
      // first replica, the one it prefers).
      std::size_t n_isr = 0, n_replicas = 0;
      const rd_kafka_Node_t** isr = rd_kafka_TopicPartitionInfo_isr(parts[k], &n_isr);
      const rd_kafka_Node_t** replicas =
          rd_kafka_TopicPartitionInfo_replicas(parts[k], &n_replicas);
      const rd_kafka_Node_t* held = n_isr > 0 ? isr[0] : n_replicas > 0 ? replicas[0] : nullptr;
      if (held == nullptr) continue;
      last[id] = rd_kafka_Node_id(held);
      // A node the cluster has fenced comes without its address: it is
      // named by its id, unless an earlier answer of the call named it.
      if (const char* host = rd_kafka_Node_host(held))
        watch.know_node(rd_kafka_Node_id(held), host, rd_kafka_Node_port(held));
    }
    watch.know_leaders(name, layout.leaders, last);
    layouts[name] = std::move(layout);
  }
  out.value = std::move(layouts);
  return out;
}

// max.message.bytes of the given topics from one configuration request
// through `node`, added to out; a topic the cluster did not answer for is
// left out. False when the request got no answer.
bool ask_message_limits(rd_kafka_t* rk, const std::vector<std::string>& topics, std::int32_t node,
                        std::map<std::string, std::int64_t>& out, SetupWatch& watch) {
  if (topics.empty()) return true;
  std::vector<rd_kafka_ConfigResource_t*> res;
  for (const auto& t : topics)
    res.push_back(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, t.c_str()));
  const Sent sent = send_attempt(rk, RD_KAFKA_ADMIN_OP_DESCRIBECONFIGS, node, watch,
                                 [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
                                   rd_kafka_DescribeConfigs(rk, res.data(), res.size(), o, q);
                                 });
  if (sent.ev) {
    if (const auto* result = rd_kafka_event_DescribeConfigs_result(sent.ev.get())) {
      std::size_t n = 0;
      const rd_kafka_ConfigResource_t** rs = rd_kafka_DescribeConfigs_result_resources(result, &n);
      for (std::size_t i = 0; i < n; i++) {
        std::size_t m = 0;
        const rd_kafka_ConfigEntry_t** entries = rd_kafka_ConfigResource_configs(rs[i], &m);
        for (std::size_t j = 0; j < m; j++)
          if (std::string_view(rd_kafka_ConfigEntry_name(entries[j])) == "max.message.bytes")
            if (const char* v = rd_kafka_ConfigEntry_value(entries[j]))
              out[rd_kafka_ConfigResource_name(rs[i])] = std::atoll(v);
      }
    }
  }
  for (auto* r : res) rd_kafka_ConfigResource_destroy(r);
  return sent.answered;
}

}  // namespace

std::chrono::milliseconds shortest_ask(Clock::duration bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(kShortestAsk, bound / 4));
}

std::optional<std::chrono::milliseconds> ask_wait(Clock::duration bound, Clock::duration attempt,
                                                  Clock::duration left) {
  const Clock::duration wait = std::min(attempt, left);
  // A wait of nothing would not send the request at all.
  if (wait <= Clock::duration::zero() || wait < shortest_ask(bound)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

std::optional<bool> answers_anew(const kafka::AdminClient& like, SetupWatch& watch,
                                 const std::string& named, std::int32_t holder,
                                 std::chrono::milliseconds wait) {
  const std::string held_by = watch.address_of(holder);
  std::vector<std::string> others;
  for (auto& address : watch.bootstrap(named))
    if (address != held_by) others.push_back(std::move(address));
  bool asked = false;
  for (const auto& [brokers, within] :
       {std::pair{others, wait},
        std::pair{std::vector<std::string>{held_by}, std::chrono::milliseconds(wait / 2)}}) {
    if (brokers.empty() || brokers.front().empty() || within.count() <= 0) continue;
    auto client = kafka::AdminClient::open_like(like, brokers, within);
    if (client) {
      watch.answered();
      return true;
    }
    if (client.error().kind == kafka::ErrorKind::kTimedOut ||
        client.error().kind == kafka::ErrorKind::kUnreachable)
      asked = true;
  }
  if (!asked) return std::nullopt;
  return false;
}

bool answered_by_cluster(rd_kafka_resp_err_t err) {
  return err >= RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool unanswered_error(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE ||
         err == RD_KAFKA_RESP_ERR__TRANSPORT;
}

void SetupWatch::answered_by(std::int32_t node) {
  answered();
  if (node < 0) return;
  std::lock_guard g(mu_);
  marks_.erase(node);
}

void SetupWatch::know_node(std::int32_t id, const std::string& host, int port) {
  if (id < 0) return;
  std::lock_guard g(mu_);
  nodes_[id] = host + ":" + std::to_string(port);
}

void SetupWatch::prefer(const std::string& address) {
  std::lock_guard g(mu_);
  preferred_address_ = address;
}

std::int32_t SetupWatch::pick(bool change) const {
  std::lock_guard g(mu_);
  const auto now = Clock::now();
  auto holding = [&](std::int32_t id) {
    const auto it = holds_.find(id);
    return change && it != holds_.end() && now < it->second;
  };
  const bool held = change && std::any_of(holds_.begin(), holds_.end(),
                                          [&](const auto& h) { return now < h.second; });
  // While every node answers, the client picks as it always does.
  if (nodes_.empty() || (marks_.empty() && !held)) return -1;
  std::vector<std::int32_t> order;
  for (const auto& [id, address] : nodes_)
    if (address == preferred_address_) order.push_back(id);
  for (const auto& [id, address] : nodes_)
    if (address != preferred_address_) order.push_back(id);
  for (std::int32_t id : order)
    if (!marks_.contains(id) && !holding(id)) return id;
  for (std::int32_t id : order)
    if (!marks_.contains(id)) return id;
  // Every node left a request unanswered: the one that did so longest ago
  // is asked again (it may be back).
  std::int32_t oldest = order.front();
  for (std::int32_t id : order)
    if (marks_.at(id) < marks_.at(oldest)) oldest = id;
  return oldest;
}

std::string SetupWatch::preferred() const {
  std::lock_guard g(mu_);
  return preferred_address_;
}

std::vector<std::int32_t> SetupWatch::node_ids() const {
  std::lock_guard g(mu_);
  std::vector<std::int32_t> out;
  for (const auto& [id, address] : nodes_) out.push_back(id);
  return out;
}

std::vector<std::string> SetupWatch::silent_nodes() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [id, at] : marks_) out.push_back(name_locked(id));
  return out;
}

void SetupWatch::holds(std::int32_t node) {
  if (node < 0) return;
  std::lock_guard g(mu_);
  holds_[node] = Clock::now() + kHoldLimit;
}

void SetupWatch::released(std::int32_t node) {
  std::lock_guard g(mu_);
  holds_.erase(node);
}

void SetupWatch::change_unanswered(Clock::time_point at) {
  std::lock_guard g(mu_);
  if (!change_owed_) change_owed_ = at;
}

void SetupWatch::change_answered() {
  std::lock_guard g(mu_);
  change_owed_.reset();
}

Clock::time_point SetupWatch::change_limit(Clock::time_point from) const {
  const Clock::time_point step = step_limit(from);
  std::lock_guard g(mu_);
  if (!change_owed_ || bound_ == Clock::duration::max()) return step;
  return std::min(step, *change_owed_ + bound_);
}

void SetupWatch::note_not_made(const std::string& why) {
  std::lock_guard g(mu_);
  if (not_made_.empty()) not_made_ = why;
}

std::string SetupWatch::not_made() const {
  std::lock_guard g(mu_);
  return not_made_;
}

bool SetupWatch::knows_nodes() const {
  std::lock_guard g(mu_);
  return !nodes_.empty();
}

std::string SetupWatch::address_of(std::int32_t node) const {
  std::lock_guard g(mu_);
  const auto it = nodes_.find(node);
  return it == nodes_.end() ? "" : it->second;
}

bool SetupWatch::marked(std::int32_t node) const {
  std::lock_guard g(mu_);
  return marks_.contains(node);
}

std::vector<std::string> SetupWatch::bootstrap(const std::string& named) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out{named};
  for (bool with_mark : {false, true})
    for (const auto& [id, address] : nodes_)
      if (address != named && marks_.contains(id) == with_mark) out.push_back(address);
  return out;
}

void SetupWatch::unanswered(std::int32_t node) {
  std::lock_guard g(mu_);
  quiet_at_ = Clock::now();
  if (node < 0) return;
  unanswered_ = node;
  marks_[node] = quiet_at_;
}

Clock::time_point SetupWatch::quiet_at() const {
  std::lock_guard g(mu_);
  return quiet_at_;
}

std::string SetupWatch::name_locked(std::int32_t node) const {
  if (node < 0) return "";
  const auto it = nodes_.find(node);
  return "node " + std::to_string(node) + (it == nodes_.end() ? "" : " at " + it->second);
}

std::string SetupWatch::unanswering() const {
  std::lock_guard g(mu_);
  return marks_.contains(unanswered_) ? name_locked(unanswered_) : "";
}

std::string SetupWatch::silent_addresses(const std::string& named) const {
  std::lock_guard g(mu_);
  std::string out;
  for (const auto& [id, at] : marks_) {
    const auto it = nodes_.find(id);
    if (it == nodes_.end()) continue;
    out += (out.empty() ? "" : ", ") + it->second;
  }
  return out.empty() ? named : out;
}

void SetupWatch::know_leaders(const std::string& topic, const std::vector<std::int32_t>& leaders,
                              const std::vector<std::int32_t>& last) {
  std::lock_guard g(mu_);
  for (std::size_t p = 0; p < leaders.size(); p++) {
    Leader& l = leaders_[{topic, static_cast<int>(p)}];
    l.now = leaders[p];
    if (l.now >= 0)
      l.last = l.now;
    else if (p < last.size() && last[p] >= 0)
      l.last = last[p];
    if (l.now >= 0) not_led_.erase({topic, static_cast<int>(p)});
  }
}

std::string SetupWatch::leader_of(const std::string& topic, int p) const {
  std::lock_guard g(mu_);
  const auto it = leaders_.find({topic, p});
  return it == leaders_.end() ? "" : name_locked(it->second.last);
}

std::int32_t SetupWatch::leader_id(const std::string& topic, int p) const {
  std::lock_guard g(mu_);
  const auto it = leaders_.find({topic, p});
  return it == leaders_.end() ? -1 : it->second.now;
}

void SetupWatch::not_led(const std::string& topic, int p) {
  std::lock_guard g(mu_);
  not_led_.insert({topic, p});
}

std::string SetupWatch::unled(const std::string& topic, int p) const {
  std::string leader;
  {
    std::lock_guard g(mu_);
    if (!not_led_.contains({topic, p})) return "";
    if (const auto it = leaders_.find({topic, p}); it != leaders_.end())
      leader = name_locked(it->second.last);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound_).count();
  return "partition " + std::to_string(p) + " of topic=" + topic + " had no leader within " +
         std::to_string(seconds) + " seconds" +
         (leader.empty() ? "" : " (its leader when the copy was set up: " + leader + ")");
}

std::optional<std::pair<std::int64_t, std::int64_t>> watermarks(rd_kafka_t* rk,
                                                                const std::string& topic, int p) {
  std::int64_t lo = 0, hi = 0;
  if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 10000) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::nullopt;
  return std::make_pair(lo, hi);
}

int partition_count(rd_kafka_t* rk, const std::string& topic, SetupWatch& watch) {
  const auto from = Clock::now();
  for (;;) {
    const auto asked = describe_topics(rk, {topic}, watch.pick(), watch);
    if (asked.value) {
      const auto it = asked.value->find(topic);
      return it != asked.value->end() && it->second ? it->second->partitions : 0;
    }
    if (asked.answered || past(watch, from)) return 0;
    pause_within(std::chrono::milliseconds(100), step_end(watch, from));
  }
}

void wait_until_led(rd_kafka_t* rk, const std::map<std::string, int>& topics, SetupWatch& watch) {
  const auto from = Clock::now();
  std::map<std::string, int> waiting = topics;
  // The last leaders shown of each topic shown whole that is still waited for.
  std::map<std::string, std::vector<std::int32_t>> shown;
  while (!waiting.empty() && !past(watch, from)) {
    std::vector<std::string> names;
    for (const auto& [name, count] : waiting) names.push_back(name);
    const auto asked = describe_topics(rk, names, watch.pick(), watch);
    if (asked.value)
      for (const auto& [name, layout] : *asked.value) {
        auto it = waiting.find(name);
        if (it == waiting.end() || !layout || layout->partitions < it->second) continue;
        shown[name] = layout->leaders;
        if (std::all_of(layout->leaders.begin(), layout->leaders.end(),
                        [](std::int32_t leader) { return leader >= 0; }))
          waiting.erase(it);
      }
    if (!waiting.empty())
      pause_within(std::chrono::milliseconds(asked.answered ? 200 : 50), step_end(watch, from));
  }
  // A partition still without a leader has had its bound here: its copy
  // would only wait one more for a leader (a partition whose one replica is
  // on a stopped node gets none until that node is back).
  for (const auto& [name, count] : waiting)
    if (const auto it = shown.find(name); it != shown.end())
      for (std::size_t p = 0; p < it->second.size(); p++)
        if (it->second[p] < 0) watch.not_led(name, static_cast<int>(p));
}

std::map<std::string, std::int64_t> message_limits(rd_kafka_t* rk,
                                                   const std::vector<std::string>& topics,
                                                   SetupWatch& watch) {
  const auto from = Clock::now();
  std::map<std::string, std::int64_t> out;
  std::vector<std::string> missing = topics;
  for (;;) {
    const bool answer = ask_message_limits(rk, missing, watch.pick(), out, watch);
    std::erase_if(missing, [&](const std::string& t) { return out.contains(t); });
    if (missing.empty() || past(watch, from)) return out;
    pause_within(std::chrono::milliseconds(answer ? 500 : 50), step_end(watch, from));
  }
}

namespace {

using Outcome = std::expected<void, kafka::TopicRefusal>;
using Outcomes = std::vector<Outcome>;

// An outcome that the client made up without an answer of the cluster's,
// other than a refusal of what was asked (a count out of range): no node
// said no, and the ask is made again (over a new connection, since the one
// it went on may be gone or held).
bool client_side(rd_kafka_resp_err_t code) {
  return code < 0 && code != RD_KAFKA_RESP_ERR__INVALID_ARG;
}

// How long the other nodes may take to answer a probe once one has.
constexpr auto kProbeGrace = std::chrono::milliseconds(1000);

// The room a change's ask leaves before its limit for the new client and
// the probe that follow when no node answers it: a live node that held the
// ask for a stopped controller then answers the probe within the limit, and
// is not named as silent. Over new connections on a loaded machine a live
// node took more than a second to answer. A quarter of a short bound at
// most, so that the ask itself still gets most of it (at a bound of 3 s, a
// room of 3 s left no time to ask at all). A room no longer than the
// shortest ask (a bound of 4 s or less) is none: an ask that waited up to it
// leaves less than the shortest ask for the renewal, which is then not made,
// and the ask itself gets the time instead (at a bound of one second it was
// a quarter of what a creation could wait for its answer).
constexpr auto kRenewalRoom = std::chrono::milliseconds(3000);
Clock::duration renewal_room(const SetupWatch& watch) {
  const Clock::duration room = std::min<Clock::duration>(kRenewalRoom, watch.bound() / 4);
  return room > shortest_ask(watch.bound()) ? room : Clock::duration::zero();
}

// Asks every known node at once, each over the client's own connection to
// it, for the cluster's nodes: a node that answers is alive (its mark
// goes), one that leaves it unanswered for an attempt is marked. A silent
// set-up then names the stopped node, not a live one that was waiting for it.
void probe_nodes(rd_kafka_t* rk, SetupWatch& watch, std::chrono::milliseconds wait) {
  const auto ids = watch.node_ids();
  if (ids.empty()) return;
  QueuePtr q(rd_kafka_queue_new(rk));
  std::set<std::int32_t> waiting;
  for (std::int32_t id : ids) {
    OptionsPtr o = options_of(rk, RD_KAFKA_ADMIN_OP_DESCRIBECLUSTER, wait, id);
    rd_kafka_AdminOptions_set_opaque(o.get(),
                                     reinterpret_cast<void*>(static_cast<std::intptr_t>(id)));
    rd_kafka_DescribeCluster(rk, o.get(), q.get());
    waiting.insert(id);
  }
  // A live node answers this at once: once one has, the others get a
  // moment more, not the whole attempt (a stopped node would hold the
  // set-up that long each time), and those still silent then are marked.
  // No longer than `wait`: the caller's limit allows no more.
  auto until = Clock::now() + wait;
  while (!waiting.empty() && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    EventPtr ev(rd_kafka_queue_poll(q.get(), static_cast<int>(std::max<long>(1, left.count()))));
    if (!ev) break;
    const auto id =
        static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(rd_kafka_event_opaque(ev.get())));
    const rd_kafka_resp_err_t err = rd_kafka_event_error(ev.get());
    if (answered_by_cluster(err)) {
      watch.answered_by(id);
      waiting.erase(id);
      until = std::min(until, Clock::now() + kProbeGrace);
    } else if (unanswered_error(err)) {
      watch.unanswered(id);
      waiting.erase(id);
    }
  }
  for (std::int32_t id : waiting) watch.unanswered(id);
}

// A new client in place of `client`, bootstrapped from every node the call
// has learned (the named one first, those with a mark last): new
// connections, for a request that the old ones would hold up or send back
// to a node that answers nothing. Every known node is then asked whether it
// is alive. Without a new client (none could be opened) the old one stays.
// Each of its steps waits one attempt at most, and none is taken once too
// little is left before `by` or the watch's limit for an answer to come
// (ask_wait): the set-up then ends out of time, with no live node marked.
void renew_client(std::unique_ptr<kafka::AdminClient>& client, SetupWatch& watch, bool probe = true,
                  Clock::time_point by = Clock::time_point::max()) {
  const auto wait = wait_now(watch, kUnwatchedStep, by);
  if (!wait) return;
  auto fresh = kafka::AdminClient::open_like(*client, watch.bootstrap(watch.preferred()), *wait);
  if (fresh) {
    watch.answered();
    client = std::move(*fresh);
  }
  if (!watch.knows_nodes()) learn_nodes(client->get(), watch, by);
  if (!probe) return;
  if (const auto left = wait_now(watch, kUnwatchedStep, by))
    probe_nodes(client->get(), watch, *left);
}

// The set-up's asks that change the target's topics: a creation, a raise.
// A node that leaves one unanswered may be stopped, or may be live and have
// passed it on to a controller that is stopped: a broker answers one
// connection's requests in order, so until the controller answers, that
// node answers nothing else on that connection either, and the client
// would send its next requests there. So an ask left unanswered (or failed
// inside the client) is followed by a new client, with new connections;
// every node is asked over it whether it is alive, and whether the first
// ask took effect after all is looked up before asking again.
class TopicChange {
 public:
  using Ask = std::function<Outcomes(kafka::AdminClient&, Clock::time_point, std::int32_t)>;

  TopicChange(std::unique_ptr<kafka::AdminClient>& client, SetupWatch& watch)
      : client_(client), watch_(watch) {}

  // One attempt of `ask`: to the node the watch picks, or where the client
  // sends it when a node answered that it is not the controller. nullopt
  // when it is not made: too little is left of the bound of the changes the
  // cluster owes (or of the watch's) for an answer and a renewal to come.
  std::optional<Outcomes> attempt(const Ask& ask) {
    const auto asked_at = Clock::now();
    // No attempt outlasts the bound of the changes the cluster owes, and
    // none leaves less than the room for the renewal after it.
    const auto wait = wait_now(watch_, kafka::kAdminTimeout,
                               watch_.change_limit(asked_at) - renewal_room(watch_));
    if (!wait) return std::nullopt;
    const std::int32_t node = to_controller_ ? -1 : watch_.pick(true);
    const std::int32_t to = bound_for(client_->get(), node);
    last_ = to;
    Outcomes outcomes = ask(*client_, asked_at + *wait, node);
    auto any = [&](auto pred) { return std::any_of(outcomes.begin(), outcomes.end(), pred); };
    const bool answered =
        any([](const Outcome& o) { return o || answered_by_cluster(o.error().code); });
    const bool unanswered =
        any([](const Outcome& o) { return !o && unanswered_error(o.error().code); });
    const bool lost = any([](const Outcome& o) { return !o && client_side(o.error().code); });
    if (answered) {
      watch_.answered_by(to);
      watch_.released(to);
      watch_.change_answered();
    } else if (unanswered || lost) {
      watch_.change_unanswered(asked_at);
      if (unanswered) watch_.unanswered(to);
      if (unanswered && to >= 0) left_by_.insert(to);
    }
    to_controller_ = any(
        [](const Outcome& o) { return !o && o.error().code == RD_KAFKA_RESP_ERR_NOT_CONTROLLER; });
    if (!answered && lost) {
      renew();
      // Alive, yet it left the ask unanswered: it passed it on to a
      // controller that does not answer, and holds it (and the next one
      // passed on) until the controller does. Another node is asked.
      if (unanswered && to >= 0 && !watch_.marked(to)) watch_.holds(to);
    }
    return outcomes;
  }

  kafka::AdminClient& client() { return *client_; }
  std::unique_ptr<kafka::AdminClient>& handle() { return client_; }

  // What was asked is found made: the cluster creates again, and the node
  // last asked passed its ask on (it holds nothing now, whatever the others
  // still hold).
  void found_made() {
    watch_.change_answered();
    watch_.released(last_);
  }

  // Why an ask that the cluster never answered is given up: `what` (the
  // change) was not made within the bound, and the nodes that answered
  // nothing since are named. When a node that is alive left the ask
  // unanswered, it waited for the cluster's controller: the silent node is
  // named as the controller.
  std::string not_made(const std::string& what) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch_.bound()).count();
    std::string why =
        "the cluster did not " + what + " within " + std::to_string(seconds) + " seconds";
    const auto silent = watch_.silent_nodes();
    const bool held = std::any_of(left_by_.begin(), left_by_.end(),
                                  [&](std::int32_t id) { return !watch_.marked(id); });
    if (silent.size() == 1 && held)
      why += "; its controller, " + silent.front() + ", answered nothing";
    else if (!silent.empty())
      why += "; " + join(silent) + " answered nothing";
    return why;
  }

  // Why a change is given up that was never asked: too little was left of
  // the bound for an answer to come (ask_wait), so nothing can be said of
  // what the cluster would have done with it.
  std::string not_asked(const std::string& what) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(watch_.bound()).count();
    return "the cluster was not asked to " + what + ": too little was left of the set-up's " +
           std::to_string(seconds) + " seconds for an answer to come";
  }

 private:
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
  }
  void renew() {
    renew_client(client_, watch_, true, watch_.change_limit(Clock::now()));
    to_controller_ = false;
  }

  std::unique_ptr<kafka::AdminClient>& client_;
  SetupWatch& watch_;
  bool to_controller_ = false;
  std::int32_t last_ = -1;          // the node last asked
  std::set<std::int32_t> left_by_;  // nodes that left an ask unanswered
};

// Whether an ask is made again after this outcome: no node answered it, or
// one that does not take such changes itself pointed elsewhere.
bool ask_again(const Outcome& o) {
  return !o && (unanswered_error(o.error().code) || client_side(o.error().code) ||
                o.error().code == RD_KAFKA_RESP_ERR_NOT_CONTROLLER);
}

// Whether no node ever answered this ask.
bool never_answered(const Outcome& o) {
  return !o && (unanswered_error(o.error().code) || client_side(o.error().code));
}

// The refusal a topic that exists meets, for a topic whose creation went
// unanswered and that the cluster shows now: made by that ask, or before;
// either way it is there, and what exists is not made again.
Outcome exists(const std::string& name) {
  return std::unexpected(kafka::TopicRefusal{RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS,
                                             "Topic '" + name + "' already exists."});
}

// Raises a topic to its wanted partition count, asked again as a creation
// is; a raise that went unanswered and that the cluster shows done is done.
void raise_partitions(TopicChange& change, const kafka::NewTopicSpec& topic, SetupWatch& watch) {
  const auto from = Clock::now();
  std::optional<Outcome> last;  // none until an attempt is made
  for (;;) {
    auto raised = change.attempt(
        [&](kafka::AdminClient& c, Clock::time_point by, std::int32_t node) -> Outcomes {
          return {kafka::create_partitions(c, topic.name, topic.partitions, by, node)};
        });
    // Too late to ask again: the last outcome stands, as at the limit.
    if (!raised) break;
    last = raised->front();
    const Outcome& r = *last;
    if (never_answered(r) && !past_change(watch, from) &&
        partition_count(change.client().get(), topic.name, watch) >= topic.partitions) {
      change.found_made();
      return;
    }
    if (ask_again(r) && !past_change(watch, from)) {
      pause_within(std::chrono::milliseconds(50), change_end(watch, from));
      continue;
    }
    break;
  }
  if (!last) {
    // Never asked: the set-up ran out of its bound before it could ask, and
    // the topic keeps fewer partitions than its source (the target is cut).
    const std::string why = change.not_asked("add partitions to topic=" + topic.name);
    watch.note_not_made(why);
    core::log_warn("Createtopicbroker - " + why);
    return;
  }
  const Outcome& r = *last;
  if (!r) {
    const std::string why = never_answered(r)
                                ? change.not_made("add partitions to topic=" + topic.name)
                                : r.error().reason;
    if (never_answered(r)) watch.note_not_made(why);
    core::log_warn("Createtopicbroker - " + why);
  }
}

}  // namespace

int broker_count(std::unique_ptr<kafka::AdminClient>& client, SetupWatch& watch) {
  const auto from = Clock::now();
  for (;;) {
    const auto asked = describe_cluster(client->get(), watch.pick(), watch);
    if (asked.value) return *asked.value;
    if (asked.answered || past(watch, from)) return 0;
    // The node asked may be stopped: the next attempt goes to another, which
    // the watch can only pick once it knows the nodes (the node the client
    // sends administration requests to, which the cluster names at random
    // among those it counts alive, may be the stopped one). The client would
    // ask the node it used last; a new one asks those it can reach.
    if (!watch.knows_nodes()) renew_client(client, watch, false);
    pause_within(std::chrono::milliseconds(100), step_end(watch, from));
  }
}

std::vector<int> Createtopicbroker(std::unique_ptr<kafka::AdminClient>& client,
                                   const std::vector<kafka::NewTopicSpec>& topics, bool raise,
                                   bool fit_replication, int brokers, SetupWatch& watch) {
  for (const auto& t : topics) core::log_info("Createtopicbroker - Custom topic=" + t.name);
  std::vector<int> result(topics.size(), -1);
  if (client == nullptr) return result;
  std::vector<kafka::NewTopicSpec> wanted = topics;
  TopicChange change(client, watch);
  auto create = [&](const std::vector<kafka::NewTopicSpec>& some) {
    return change.attempt([&](kafka::AdminClient& c, Clock::time_point by, std::int32_t node) {
      return kafka::create_topics(c, some, {}, by, node);
    });
  };
  auto first = create(wanted);
  if (!first) {
    // Not asked at all: too little was left of the bound. Nothing is said of
    // what the cluster did with an ask it never had; the set-up has run out
    // of its bound all the same (the target has answered nothing for most of
    // it, or has owed an earlier change that long), and the target is cut.
    for (const auto& t : wanted) {
      const std::string why = change.not_asked("create topic=" + t.name);
      watch.note_not_made(why);
      core::log_warn("Createtopicbroker - " + why);
    }
    return result;
  }
  Outcomes created = std::move(*first);
  const auto from = Clock::now();
  while (!past_change(watch, from)) {
    std::vector<std::size_t> again;
    std::vector<std::string> unknown;  // asked, never answered: made meanwhile?
    bool short_of_brokers = false;
    int nodes_now = 0;
    for (std::size_t i = 0; i < wanted.size(); i++) {
      if (created[i]) continue;
      const auto code = created[i].error().code;
      if (code == RD_KAFKA_RESP_ERR_INVALID_REPLICATION_FACTOR) {
        // A node the cluster has fenced (stopped, or gone for good) is left
        // out of its count: the call's own topics are made on the nodes it
        // has. Others wait a while for a node that is restarting.
        if (fit_replication && nodes_now == 0) nodes_now = broker_count(change.handle(), watch);
        if (fit_replication && nodes_now >= 1 && nodes_now < wanted[i].replication)
          wanted[i].replication = nodes_now;
        else if (wanted[i].replication <= brokers)
          short_of_brokers = true;
        else
          continue;
      } else if (!ask_again(created[i])) {
        continue;
      }
      if (never_answered(created[i])) unknown.push_back(wanted[i].name);
      again.push_back(i);
    }
    // What an unanswered ask may have made is looked up first (the new
    // connection answers at once what the cluster knows).
    if (!unknown.empty()) {
      const auto asked = describe_topics(change.client().get(), unknown, watch.pick(), watch);
      if (asked.value)
        std::erase_if(again, [&](std::size_t i) {
          const auto it = asked.value->find(wanted[i].name);
          if (it == asked.value->end() || !it->second) return false;
          created[i] = exists(wanted[i].name);
          // The cluster made it: it creates again, and owes nothing older.
          change.found_made();
          return true;
        });
    }
    if (again.empty() || past_change(watch, from)) break;
    // A node restarting takes a moment to count again; a request the
    // client failed at once (a connection refused) is not asked in a loop.
    pause_within(
        short_of_brokers ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(200),
        change_end(watch, from));
    std::vector<kafka::NewTopicSpec> retry;
    for (std::size_t i : again) retry.push_back(wanted[i]);
    const auto retried = create(retry);
    // Too late to ask again: the last outcomes stand, as at the limit.
    if (!retried) break;
    for (std::size_t k = 0; k < again.size(); k++) created[again[k]] = (*retried)[k];
  }
  for (std::size_t i = 0; i < wanted.size(); i++) {
    const auto& name = wanted[i].name;
    if (created[i]) {
      core::log_info("Createtopicbroker - Success Created Topic=" + name);
      result[i] = 1;
      continue;
    }
    if (never_answered(created[i])) {
      // The cluster may make it later: the next call finds it there.
      const std::string why = change.not_made("create topic=" + name);
      watch.note_not_made(why);
      core::log_warn("Createtopicbroker - " + why);
      continue;
    }
    core::log_warn("Createtopicbroker - " + created[i].error().reason);
    if (created[i].error().code != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) continue;
    result[i] = 0;
    // Compared with the topic's real count: a topic with fewer partitions
    // than its source would leave messages without a partition to go to.
    if (watch.silent()) continue;
    const int real = raise ? partition_count(change.client().get(), name, watch) : 0;
    if (real > 0 && real < wanted[i].partitions) raise_partitions(change, wanted[i], watch);
  }
  return result;
}

LogReader::LogReader(const std::string& topic, kafka::KafkaProperties props,
                     std::vector<std::string> brokers, rd_kafka_t* admin, SetupWatch& watch)
    : topic_(topic),
      props_(std::move(props)),
      brokers_(std::move(brokers)),
      admin_(admin),
      watch_(watch) {}

LogReader::~LogReader() = default;

bool LogReader::open(std::int64_t at) {
  consumer_.reset();
  auto c = SourceConsumer::open(props_, brokers_, topic_, 0, at);
  if (!c) {
    // The caller says what is not copied; the reason (no thread room, say) is known here.
    core::log_error("Consumebrokerlog Cannot read " + topic_ + " - " + c.error());
    return false;
  }
  consumer_ = std::make_unique<SourceConsumer>(std::move(*c));
  return true;
}

void LogReader::unanswered() {
  // The read went to the partition's leader as the set-up last knew it.
  watch_.unanswered(watch_.leader_id(topic_, 0));
  consumer_.reset();
  // The next read waits (at most one attempt) until the cluster names a
  // leader that left nothing unanswered: a stopped leader is replaced once
  // the cluster has fenced it.
  const auto until = Clock::now() + watch_.attempt();
  while (wait_now(watch_, kUnwatchedStep, until)) {
    const auto asked = describe_topics(admin_, {topic_}, watch_.pick(), watch_);
    const std::int32_t leader = watch_.leader_id(topic_, 0);
    if (asked.value && leader >= 0 && !watch_.marked(leader)) return;
    pause_within(std::chrono::milliseconds(asked.answered ? 500 : 50),
                 std::min(until, watch_.limit()));
  }
}

std::optional<std::pair<std::int64_t, std::int64_t>> LogReader::offsets() {
  const auto from = Clock::now();
  for (;;) {
    if (!consumer_ && !open(RD_KAFKA_OFFSET_END)) return std::nullopt;
    std::int64_t lo = 0, hi = 0;
    // Too late for an answer: the offsets are not read, as at the limit.
    const auto wait = wait_now(watch_);
    if (!wait) return std::nullopt;
    const auto err = rd_kafka_query_watermark_offsets(consumer_->get(), topic_.c_str(), 0, &lo, &hi,
                                                      static_cast<int>(wait->count()));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      watch_.answered();
      return std::make_pair(lo, hi);
    }
    if (answered_by_cluster(err))
      watch_.answered();  // a partition whose leadership moves answers "not leader" for a moment
    else if (unanswered_error(err))
      unanswered();
    if (past(watch_, from)) return std::nullopt;
    pause_within(std::chrono::milliseconds(unanswered_error(err) ? 50 : 500),
                 step_end(watch_, from));
  }
}

bool LogReader::read_range(std::int64_t start, std::int64_t end, std::vector<std::string>& out) {
  out.clear();
  if (end <= start) return false;
  if (consumer_ ? !consumer_->place(topic_, 0, start) : !open(start)) return false;
  const auto from = Clock::now();
  std::int64_t last = start - 1;
  // Records and the partition's end are answers of the target: the set-up
  // watch goes on while they come. A leader that answers nothing for an
  // attempt may have been stopped: the read goes on through a new consumer,
  // from the leader the cluster names next.
  auto heard = Clock::now();
  while (last < end - 1 && !past(watch_, from)) {
    // A poll ends with the step, like the pauses between asks.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step_end(watch_, from) -
                                                                            Clock::now());
    MessagePtr m(rd_kafka_consumer_poll(
        consumer_->get(), static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 200))));
    if (!m) {
      if (Clock::now() - heard >= watch_.attempt()) {
        unanswered();
        if (!open(last + 1)) return false;
        heard = Clock::now();
      }
      continue;
    }
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR || m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      // The node that served the read is alive, whatever it left unanswered before.
      watch_.answered_by(rd_kafka_message_broker_id(m.get()));
      heard = Clock::now();
    }
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF && m->offset >= end) return true;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    if (m->offset < start) continue;
    if (m->offset >= end) return true;
    last = m->offset;
    out.emplace_back(static_cast<const char*>(m->payload), m->payload ? m->len : 0);
  }
  return last >= end - 1;
}

std::optional<std::int64_t> Consumebrokerlog(LogReader& reader, const std::string& address,
                                             std::int64_t oldest, std::int64_t lastoffset, int np) {
  core::log_info("Consumebrokerlog: " + address);
  if (lastoffset - 1 < 0 || lastoffset <= oldest) return -1;
  ResumeScan scan(np);
  std::vector<std::string> step;
  for (std::int64_t upto = lastoffset; upto > oldest;) {
    const std::int64_t from = std::max(oldest, upto - kResumeStep);
    if (!reader.read_range(from, upto, step)) return std::nullopt;
    for (auto it = step.rbegin(); it != step.rend(); ++it)
      if (!scan.take(*it)) return scan.answer();
    upto = from;
  }
  return scan.answer();
}

}  // namespace tarvo::admin::streamwriter
