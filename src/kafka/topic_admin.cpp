#include "kafka/topic_admin.hpp"
#include "kafka/topic_name.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/lru_cache.hpp"
#include "kafka/handle_source.hpp"

namespace tarvo::kafka {

namespace {

template <auto Destroy>
using Deleter = RdDeleter<Destroy>;
using QueuePtr = RdQueuePtr;
using EventPtr = RdEventPtr;
using OptionsPtr = RdOptionsPtr;
using NewTopicPtr = std::unique_ptr<rd_kafka_NewTopic_t, Deleter<rd_kafka_NewTopic_destroy>>;
using DeleteTopicPtr =
    std::unique_ptr<rd_kafka_DeleteTopic_t, Deleter<rd_kafka_DeleteTopic_destroy>>;
using NewPartitionsPtr =
    std::unique_ptr<rd_kafka_NewPartitions_t, Deleter<rd_kafka_NewPartitions_destroy>>;
using ConfigResourcePtr =
    std::unique_ptr<rd_kafka_ConfigResource_t, Deleter<rd_kafka_ConfigResource_destroy>>;
using MetadataPtr = std::unique_ptr<const rd_kafka_metadata_t, Deleter<rd_kafka_metadata_destroy>>;

TopicRefusal refusal(rd_kafka_resp_err_t code, const char* reason) {
  return {code, reason != nullptr && *reason != '\0' ? reason : rd_kafka_err2str(code)};
}

using Clock = std::chrono::steady_clock;

// What is left until `by`, at most `most` and at least 1 ms (a wait of 0
// would not send the request at all).
std::chrono::milliseconds left_until(Clock::time_point by, std::chrono::milliseconds most) {
  if (by == Clock::time_point::max()) return most;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), most);
}

// How much sooner than the request's own time-out the cluster is asked to
// finish a creation, a raise or a deletion (at most half the request's time).
constexpr std::chrono::milliseconds kOperationMargin{2000};

// The operation time-out a request with this time-out carries.
std::chrono::milliseconds operation_wait(std::chrono::milliseconds request_wait) {
  const auto margin = std::min(request_wait / 2, kOperationMargin);
  return std::max(std::chrono::milliseconds(1), request_wait - margin);
}

OptionsPtr options_for(AdminClient& client, rd_kafka_admin_op_t op,
                       Clock::time_point by = Clock::time_point::max(), std::int32_t broker = -1) {
  OptionsPtr options(rd_kafka_AdminOptions_new(client.get(), op));
  char err[256];
  if (broker >= 0) rd_kafka_AdminOptions_set_broker(options.get(), broker, err, sizeof err);
  const auto wait = left_until(by, kAdminTimeout);
  rd_kafka_AdminOptions_set_request_timeout(options.get(), static_cast<int>(wait.count()), err,
                                            sizeof err);
  // The cluster's own answer, its own time-out included, must come before
  // the client gives up on the request: a node that makes the topics a
  // moment after the client stopped waiting says so only to nobody. The
  // operation is given less time than the request, with a margin for the
  // answer's way back.
  if (op == RD_KAFKA_ADMIN_OP_CREATETOPICS || op == RD_KAFKA_ADMIN_OP_DELETETOPICS ||
      op == RD_KAFKA_ADMIN_OP_CREATEPARTITIONS)
    rd_kafka_AdminOptions_set_operation_timeout(
        options.get(), static_cast<int>(operation_wait(wait).count()), err, sizeof err);
  return options;
}

// How long a wait for an answer may last: the request's own time-out
// (kAdminTimeout), after which its event comes, with a margin.
std::chrono::milliseconds answer_wait(Clock::time_point by) {
  const auto most = kAdminTimeout + std::chrono::milliseconds(5000);
  return by == Clock::time_point::max() ? most : left_until(by, most);
}

// The answer event (or the reason there is none) as a request's result.
std::expected<EventPtr, TopicRefusal> answer_of(EventPtr ev) {
  if (!ev)
    return std::unexpected(
        TopicRefusal{RD_KAFKA_RESP_ERR__TIMED_OUT, "no answer from the cluster"});
  if (rd_kafka_event_error(ev.get()) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::unexpected(
        refusal(rd_kafka_event_error(ev.get()), rd_kafka_event_error_string(ev.get())));
  return ev;
}

// The answer event of a request sent to queue, or the reason there is none.
std::expected<EventPtr, TopicRefusal> await(rd_kafka_queue_t* queue,
                                            Clock::time_point by = Clock::time_point::max()) {
  return answer_of(EventPtr(rd_kafka_queue_poll(queue, static_cast<int>(answer_wait(by).count()))));
}

// The words a request that waited out its time-out for the cluster's
// controller ends with (the client library's).
std::string controller_wait_timed_out() {
  return std::string("Failed while waiting for controller: ") +
         rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT);
}

// How often a wait for an answer that only the controller gives (a creation,
// a listing's configurations) looks at the client's way to the controller.
constexpr std::chrono::milliseconds kControllerLook{100};

// As await, for a request that goes to the cluster's controller. A client
// whose only way to the controller was a broker connection whose thread the
// system refused can never send it: the wait would last the request's whole
// time-out (kAdminTimeout) and end with controller_wait_timed_out(). The
// wait looks at that in slices and ends with that answer as soon as it is so.
std::expected<EventPtr, TopicRefusal> await_controller(rd_kafka_t* rk, rd_kafka_queue_t* queue,
                                                       Clock::time_point by) {
  const auto deadline = Clock::now() + answer_wait(by);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const bool last = left <= kControllerLook;
    const auto slice = last ? std::max(left, std::chrono::milliseconds(0)) : kControllerLook;
    EventPtr ev(rd_kafka_queue_poll(queue, static_cast<int>(slice.count())));
    if (ev || last) return answer_of(std::move(ev));
    if (controller_thread_refused(rk))
      return std::unexpected(
          TopicRefusal{RD_KAFKA_RESP_ERR__TIMED_OUT, controller_wait_timed_out()});
  }
}

// The outcome named `topic` among per-topic results.
std::expected<void, TopicRefusal> outcome_of(const rd_kafka_topic_result_t** results, std::size_t n,
                                             const std::string& topic) {
  for (std::size_t i = 0; i < n; i++) {
    if (topic != rd_kafka_topic_result_name(results[i])) continue;
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
    return std::unexpected(refusal(err, rd_kafka_topic_result_error_string(results[i])));
  }
  return std::unexpected(
      TopicRefusal{RD_KAFKA_RESP_ERR__FAIL, "the cluster's answer does not name the topic"});
}

std::optional<TopicRefusal> check_range(const char* what, std::int64_t value, std::int64_t max) {
  if (value >= 1 && value <= max) return std::nullopt;
  return TopicRefusal{RD_KAFKA_RESP_ERR__INVALID_ARG,
                      std::string(what) + " " + std::to_string(value) + " is out of range 1.." +
                          std::to_string(max)};
}

// One request about one topic: `send` sends it on the queue, `results` reads
// the per-topic outcomes out of the answer.
template <typename Send, typename Results>
std::expected<void, TopicRefusal> one_topic_request(AdminClient& client, rd_kafka_admin_op_t op,
                                                    const std::string& topic, Send send,
                                                    Results results,
                                                    Clock::time_point by = Clock::time_point::max(),
                                                    std::int32_t broker = -1) {
  QueuePtr queue(rd_kafka_queue_new(client.get()));
  OptionsPtr options = options_for(client, op, by, broker);
  send(options.get(), queue.get());
  auto ev = await(queue.get(), by);
  if (!ev) return std::unexpected(ev.error());
  std::size_t n = 0;
  const rd_kafka_topic_result_t** outcomes = results(ev->get(), &n);
  return outcome_of(outcomes, n, topic);
}

// Topics this process created lately (see created_lately).
struct CreatedLately {
  std::mutex mu;
  core::LruCache<bool> topics{10000, kCreatedLately};
};
CreatedLately& created() {
  static CreatedLately c;
  return c;
}
void note_created(const std::string& topic) {
  std::lock_guard lock(created().mu);
  created().topics.put(topic, true);
}

// Topics the cluster has just made, with the partitions each must have.
using Awaited = std::vector<std::pair<std::string, std::int64_t>>;

using TopicCollectionPtr =
    std::unique_ptr<rd_kafka_TopicCollection_t, Deleter<rd_kafka_TopicCollection_destroy>>;

// How long the leader wait pauses between two looks.
constexpr std::chrono::milliseconds kLedPause{10};

// Asks the cluster about the awaited topics by name (one request, however
// many): their partitions and leaders, answered on queue.
void ask_leaders(rd_kafka_t* rk, const Awaited& awaited, rd_kafka_queue_t* queue,
                 std::chrono::milliseconds timeout, std::int32_t broker) {
  std::vector<const char*> names;
  names.reserve(awaited.size());
  for (const auto& topic : awaited) names.push_back(topic.first.c_str());
  TopicCollectionPtr topics(rd_kafka_TopicCollection_of_topic_names(names.data(), names.size()));
  OptionsPtr options(rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_DESCRIBETOPICS));
  char err[256];
  rd_kafka_AdminOptions_set_request_timeout(options.get(), static_cast<int>(timeout.count()), err,
                                            sizeof err);
  if (broker >= 0) rd_kafka_AdminOptions_set_broker(options.get(), broker, err, sizeof err);
  rd_kafka_DescribeTopics(rk, topics.get(), options.get(), queue);
}

// Drops from awaited every topic the answer shows with all its partitions led.
void drop_led(rd_kafka_event_t* ev, Awaited& awaited) {
  std::size_t n = 0;
  const rd_kafka_TopicDescription_t** described =
      rd_kafka_DescribeTopics_result_topics(rd_kafka_event_DescribeTopics_result(ev), &n);
  std::erase_if(awaited, [&](const auto& topic) {
    for (std::size_t i = 0; i < n; i++) {
      if (topic.first != rd_kafka_TopicDescription_name(described[i])) continue;
      const rd_kafka_error_t* error = rd_kafka_TopicDescription_error(described[i]);
      if (error != nullptr && rd_kafka_error_code(error) != RD_KAFKA_RESP_ERR_NO_ERROR)
        return false;
      std::size_t count = 0;
      const rd_kafka_TopicPartitionInfo_t** partitions =
          rd_kafka_TopicDescription_partitions(described[i], &count);
      if (static_cast<std::int64_t>(count) < topic.second) return false;
      for (std::size_t k = 0; k < count; k++)
        if (rd_kafka_TopicPartitionInfo_leader(partitions[k]) == nullptr) return false;
      return true;
    }
    return false;
  });
}

// The controller answers a creation once it has recorded it; each broker
// takes the new topic on afterwards, on its own time (seconds on a broker
// that holds thousands of partitions). Until then a metadata request can
// call the topic unknown and a send to it be refused with "Unknown topic or
// partition", so the writes that follow a creation at once (the LOG topic's
// first line, a caller's first produce) failed. Waits until the cluster
// shows every topic with all its partitions led, at most kTopicLedLimit; a
// topic still not shown then counts as created all the same (it was).
// `meanwhile` runs once, while the first look is on its way.
void await_led(rd_kafka_t* rk, Awaited awaited, const std::function<void()>& meanwhile = {},
               Clock::time_point by = Clock::time_point::max(), std::int32_t broker = -1) {
  const auto deadline = std::min(Clock::now() + kTopicLedLimit, by);
  bool ran = false;
  auto run_meanwhile = [&] {
    if (!ran && meanwhile) meanwhile();
    ran = true;
  };
  QueuePtr queue(rd_kafka_queue_new(rk));
  while (!awaited.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const auto bound = std::min(left, std::chrono::milliseconds(5000));
    ask_leaders(rk, awaited, queue.get(), bound, broker);
    run_meanwhile();
    EventPtr ev(rd_kafka_queue_poll(queue.get(), static_cast<int>(bound.count()) + 1000));
    if (ev && rd_kafka_event_error(ev.get()) == RD_KAFKA_RESP_ERR_NO_ERROR)
      drop_led(ev.get(), awaited);
    if (awaited.empty()) break;
    std::this_thread::sleep_for(std::min(
        kLedPause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
  }
  run_meanwhile();
}

}  // namespace

std::vector<std::expected<void, TopicRefusal>> create_topics(
    AdminClient& client, const std::vector<NewTopicSpec>& topics, const CreationAnswered& answered,
    std::chrono::steady_clock::time_point by, std::int32_t broker) {
  std::vector<std::expected<void, TopicRefusal>> out(topics.size());
  std::vector<NewTopicPtr> owned;
  std::vector<rd_kafka_NewTopic_t*> sent;
  std::vector<std::size_t> sent_index;
  char err[512];
  for (std::size_t i = 0; i < topics.size(); i++) {
    const NewTopicSpec& t = topics[i];
    // The protocol carries a 32-bit partition count and a 16-bit replication
    // factor; a count that does not fit must never wrap into a valid one.
    if (auto bad = check_range("partition count", t.partitions,
                               std::numeric_limits<std::int32_t>::max())) {
      out[i] = std::unexpected(*bad);
      continue;
    }
    if (auto bad = check_range("replication factor", t.replication,
                               std::numeric_limits<std::int16_t>::max())) {
      out[i] = std::unexpected(*bad);
      continue;
    }
    if (!valid_topic_name(t.name)) {
      out[i] = std::unexpected(
          TopicRefusal{RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, invalid_topic_text(t.name)});
      continue;
    }
    NewTopicPtr nt(rd_kafka_NewTopic_new(t.name.c_str(), static_cast<int>(t.partitions),
                                         static_cast<int>(t.replication), err, sizeof err));
    if (!nt) {
      out[i] = std::unexpected(TopicRefusal{RD_KAFKA_RESP_ERR__INVALID_ARG, err});
      continue;
    }
    sent.push_back(nt.get());
    sent_index.push_back(i);
    owned.push_back(std::move(nt));
  }
  if (sent.empty()) {
    if (answered) answered(out);
    return out;
  }
  QueuePtr queue(rd_kafka_queue_new(client.get()));
  OptionsPtr options = options_for(client, RD_KAFKA_ADMIN_OP_CREATETOPICS, by, broker);
  rd_kafka_CreateTopics(client.get(), sent.data(), sent.size(), options.get(), queue.get());
  // Sent to the controller unless a broker is named.
  auto ev = broker < 0 ? await_controller(client.get(), queue.get(), by) : await(queue.get(), by);
  if (!ev) {
    for (std::size_t i : sent_index) out[i] = std::unexpected(ev.error());
    if (answered) answered(out);
    return out;
  }
  std::size_t n = 0;
  const rd_kafka_topic_result_t** results =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(ev->get()), &n);
  Awaited awaited;
  for (std::size_t i : sent_index) {
    out[i] = outcome_of(results, n, topics[i].name);
    if (!out[i]) continue;
    note_created(topics[i].name);
    awaited.emplace_back(topics[i].name, topics[i].partitions);
  }
  await_led(
      client.get(), std::move(awaited),
      [&] {
        if (answered) answered(out);
      },
      by, broker);
  return out;
}

bool created_lately(const std::string& topic) {
  std::lock_guard lock(created().mu);
  return created().topics.get(topic).has_value();
}

std::expected<void, TopicRefusal> create_topic(AdminClient& client, const NewTopicSpec& topic) {
  return create_topics(client, {topic}).front();
}

std::expected<void, TopicRefusal> delete_topic(AdminClient& client, const std::string& topic) {
  if (!valid_topic_name(topic))
    return std::unexpected(
        TopicRefusal{RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION, invalid_topic_text(topic)});
  DeleteTopicPtr dt(rd_kafka_DeleteTopic_new(topic.c_str()));
  rd_kafka_DeleteTopic_t* sent[] = {dt.get()};
  return one_topic_request(
      client, RD_KAFKA_ADMIN_OP_DELETETOPICS, topic,
      [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
        rd_kafka_DeleteTopics(client.get(), sent, 1, o, q);
      },
      [](rd_kafka_event_t* ev, std::size_t* n) {
        return rd_kafka_DeleteTopics_result_topics(rd_kafka_event_DeleteTopics_result(ev), n);
      });
}

std::expected<void, TopicRefusal> create_partitions(AdminClient& client, const std::string& topic,
                                                    std::int64_t total,
                                                    std::chrono::steady_clock::time_point by,
                                                    std::int32_t broker) {
  if (auto bad = check_range("partition count", total, std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(*bad);
  char err[512];
  NewPartitionsPtr np(
      rd_kafka_NewPartitions_new(topic.c_str(), static_cast<std::size_t>(total), err, sizeof err));
  if (!np) return std::unexpected(TopicRefusal{RD_KAFKA_RESP_ERR__INVALID_ARG, err});
  rd_kafka_NewPartitions_t* sent[] = {np.get()};
  auto raised = one_topic_request(
      client, RD_KAFKA_ADMIN_OP_CREATEPARTITIONS, topic,
      [&](rd_kafka_AdminOptions_t* o, rd_kafka_queue_t* q) {
        rd_kafka_CreatePartitions(client.get(), sent, 1, o, q);
      },
      [](rd_kafka_event_t* ev, std::size_t* n) {
        return rd_kafka_CreatePartitions_result_topics(rd_kafka_event_CreatePartitions_result(ev),
                                                       n);
      },
      by, broker);
  // The new partitions, like a new topic's, are led a while after the answer.
  if (raised) await_led(client.get(), {{topic, total}}, {}, by, broker);
  return raised;
}

namespace {
Error listing_error(rd_kafka_resp_err_t code, std::string reason) {
  return Error{
      code == RD_KAFKA_RESP_ERR__TIMED_OUT ? ErrorKind::kTimedOut : ErrorKind::kRequestFailed,
      std::move(reason)};
}
}  // namespace

namespace {

// Topics named by one configuration request of a listing, and the most
// connections one listing asks on (see describe_topics). Slices of 32 bring
// the first answers sooner than slices of 64, so reading them overlaps the
// broker's work on the others; the broker's processor time stays about the
// same, and more connections did not gain.
constexpr std::size_t kConfigSlice = 32;
constexpr std::size_t kConfigConnections = 8;

// One connection of a listing: a handle leased from the process-wide source
// (or the client's own when none could be had), with the requests sent on it.
struct ConfigConnection {
  rd_kafka_t* rk = nullptr;
  HandleLease lease;  // empty for the client's own handle
  QueuePtr queue;
  OptionsPtr options;
  std::size_t requests = 0;
};

// Rung by the client library, on its own thread, when an answer reaches one
// of a listing's queues: the listing takes each answer as it comes, whichever
// connection brought it, so reading the answers overlaps the wait for the
// last one instead of following it.
struct AnswerBell {
  std::mutex mu;
  std::condition_variable cv;
  bool rung = false;
  static void ring(rd_kafka_t*, void* opaque) {
    auto* bell = static_cast<AnswerBell*>(opaque);
    {
      std::lock_guard lock(bell->mu);
      bell->rung = true;
    }
    bell->cv.notify_one();
  }
};

// Reads one configuration answer into the listing.
void take_configs(rd_kafka_event_t* ev, TopicListings& out) {
  std::size_t n = 0;
  const rd_kafka_ConfigResource_t** described =
      rd_kafka_DescribeConfigs_result_resources(rd_kafka_event_DescribeConfigs_result(ev), &n);
  for (std::size_t i = 0; i < n; i++) {
    const rd_kafka_ConfigResource_t* r = described[i];
    if (rd_kafka_ConfigResource_error(r) != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    auto it = out.find(rd_kafka_ConfigResource_name(r));
    if (it == out.end()) continue;
    std::map<std::string, std::string> entries;
    std::size_t cnt = 0;
    const rd_kafka_ConfigEntry_t** configs = rd_kafka_ConfigResource_configs(r, &cnt);
    for (std::size_t c = 0; c < cnt; c++) {
      if (rd_kafka_ConfigEntry_is_default(configs[c]) ||
          rd_kafka_ConfigEntry_is_sensitive(configs[c]))
        continue;
      const char* value = rd_kafka_ConfigEntry_value(configs[c]);
      entries[rd_kafka_ConfigEntry_name(configs[c])] = value != nullptr ? value : "";
    }
    it->second.config_entries = std::move(entries);
  }
}

// The metadata of every topic, asked on rk.
std::expected<MetadataPtr, Error> all_topics(rd_kafka_t* rk, std::chrono::milliseconds timeout) {
  const rd_kafka_metadata_t* raw = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(rk, 1, nullptr, &raw, static_cast<int>(timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::unexpected(listing_error(err, rd_kafka_err2str(err)));
  return MetadataPtr(raw);
}

// The topics of the metadata (their layout; configurations still absent),
// and their names in the metadata's order.
TopicListings layout_of(const rd_kafka_metadata_t& md, std::vector<std::string>& names) {
  TopicListings out;
  for (int i = 0; i < md.topic_cnt; i++) {
    const rd_kafka_metadata_topic_t& t = md.topics[i];
    if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;  // listed by name only, not a topic here
    TopicListing listing;
    listing.num_partitions = t.partition_cnt;
    if (t.partition_cnt > 0) {
      listing.replication_factor = t.partitions[0].replica_cnt;
      std::map<std::string, std::vector<std::int32_t>> layout;
      for (int p = 0; p < t.partition_cnt; p++) {
        const rd_kafka_metadata_partition_t& part = t.partitions[p];
        layout[std::to_string(part.id)].assign(part.replicas, part.replicas + part.replica_cnt);
      }
      listing.replica_assignment = std::move(layout);
    }
    out.emplace(t.topic, std::move(listing));
    names.emplace_back(t.topic);
  }
  return out;
}

std::size_t slices_for(std::size_t topics) {
  return (topics + kConfigSlice - 1) / kConfigSlice;
}

// One more connection for a listing: an idle handle whose brokers are up, or
// a new one; nothing when no handle can be made.
std::optional<HandleLease> config_lease(const std::string& cluster,
                                        const KafkaProperties& properties) {
  while (auto idle = kafka_handles().acquire_idle(cluster, properties)) {
    if (!brokers_down(idle->get())) return std::move(*idle);
    idle->spoil();  // destroyed as this lease ends
  }
  auto made = kafka_handles().acquire(cluster, properties);
  if (!made) return std::nullopt;
  return std::move(*made);
}

// The configuration requests of one listing and the connections they go on.
//
// A broker answers the requests of one connection one after another, and its
// time for one request grows faster than the number of topics it names (a
// thousand topics: about 60 ms of the broker's processor time, a 2.2 MB
// answer). The topics are therefore asked for in slices spread over several
// connections, which the broker serves on its request threads at once:
// handles of the client's settings leased from the process-wide source and
// kept there a few seconds for the next listing. A handle that cannot be had
// leaves its slices to the others.
class ConfigRequests {
 public:
  ConfigRequests() = default;
  ConfigRequests(const ConfigRequests&) = delete;
  ConfigRequests& operator=(const ConfigRequests&) = delete;
  ~ConfigRequests() {
    // No answer may ring the bell once it is gone.
    for (auto& c : connections_) rd_kafka_queue_cb_event_enable(c.queue.get(), nullptr, nullptr);
  }

  std::size_t size() const { return connections_.size(); }

  // A connection on rk; `lease` is empty for a client's own handle.
  void add(rd_kafka_t* rk, HandleLease lease) {
    ConfigConnection c;
    c.rk = rk;
    c.lease = std::move(lease);
    c.queue.reset(rd_kafka_queue_new(rk));
    rd_kafka_queue_cb_event_enable(c.queue.get(), &AnswerBell::ring, &bell_);
    c.options.reset(rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_DESCRIBECONFIGS));
    char err[256];
    rd_kafka_AdminOptions_set_request_timeout(
        c.options.get(), static_cast<int>(kAdminTimeout.count()), err, sizeof err);
    connections_.push_back(std::move(c));
  }

  // Leased connections until there are `wanted` (or no handle can be had).
  void lease_up_to(std::size_t wanted, const std::string& cluster,
                   const KafkaProperties& properties) {
    while (connections_.size() < wanted) {
      auto lease = config_lease(cluster, properties);
      if (!lease) return;
      rd_kafka_t* rk = lease->get();
      add(rk, std::move(*lease));
    }
  }

  // Asks for the configurations of `names` in slices, spread over the
  // connections from the `first` on.
  void send(const std::vector<std::string>& names, std::size_t first = 0) {
    assert(first < connections_.size());
    std::vector<rd_kafka_ConfigResource_t*> resources;
    for (const auto& name : names) {
      resources_.emplace_back(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, name.c_str()));
      resources.push_back(resources_.back().get());
    }
    const std::size_t spread = connections_.size() - first;
    for (std::size_t k = 0; k < slices_for(resources.size()); k++) {
      ConfigConnection& c = connections_[first + k % spread];
      const std::size_t from = k * kConfigSlice;
      rd_kafka_DescribeConfigs(c.rk, resources.data() + from,
                               std::min(kConfigSlice, resources.size() - from), c.options.get(),
                               c.queue.get());
      c.requests++;
      outstanding_++;
    }
  }

  // Reads the answers of every request sent into `out` as they arrive, on
  // whichever connection; the first failure, if any.
  std::optional<Error> collect(TopicListings& out) {
    // Every request ends in one event (its answer, or its time-out after
    // kAdminTimeout); the deadline only guards against an event that never comes.
    const auto deadline =
        std::chrono::steady_clock::now() + kAdminTimeout + std::chrono::seconds(5);
    while (outstanding_ > 0) {
      give_up_without_controller();
      if (outstanding_ == 0) break;
      {
        std::lock_guard lock(bell_.mu);
        bell_.rung = false;
      }
      for (auto& c : connections_) {
        while (c.requests > 0) {
          EventPtr ev(rd_kafka_queue_poll(c.queue.get(), 0));
          if (!ev) break;
          c.requests--;
          outstanding_--;
          take(c, ev.get(), out);
        }
      }
      if (outstanding_ == 0) break;
      std::unique_lock lock(bell_.mu);
      // Woken now and then to see whether a connection lost its way to the
      // controller meanwhile.
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kControllerLook);
      if (!bell_.cv.wait_until(lock, until, [&] { return bell_.rung; }) && until == deadline) {
        abandon();
        if (!failed_) failed_ = Error{ErrorKind::kTimedOut, "no answer from the cluster"};
        break;
      }
    }
    return failed_;
  }

  // Why the listing failed beyond its answer's words (a thread the system
  // refused), or "".
  const std::string& cause() const { return cause_; }

  // No leased handle of this listing is kept.
  void spoil_all() {
    for (auto& c : connections_)
      if (c.lease) c.lease.spoil();
  }

  // The requests still out are given up: their leased handles are not kept.
  void abandon() {
    for (auto& c : connections_)
      if (c.requests > 0 && c.lease) c.lease.spoil();
    outstanding_ = 0;
    for (auto& c : connections_) c.requests = 0;
  }

 private:
  void take(ConfigConnection& c, rd_kafka_event_t* ev, TopicListings& out) {
    const rd_kafka_resp_err_t err = rd_kafka_event_error(ev);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (!failed_) take_configs(ev, out);
      return;
    }
    // A leased handle that failed a request does not serve another.
    if (c.lease) c.lease.spoil();
    if (!failed_) {
      TopicRefusal why = refusal(err, rd_kafka_event_error_string(ev));
      failed_ = listing_error(why.code, std::move(why.reason));
      if (controller_thread_refused(c.rk)) cause_ = broker_thread_refused();
    }
  }

  // The requests of a connection whose controller thread the system refused
  // would only wait for their time-out (kAdminTimeout): they end now, with the
  // answer that wait ends in.
  void give_up_without_controller() {
    for (auto& c : connections_) {
      if (c.requests == 0 || !controller_thread_refused(c.rk)) continue;
      if (c.lease) c.lease.spoil();
      outstanding_ -= c.requests;
      c.requests = 0;
      if (!failed_) {
        failed_ = listing_error(RD_KAFKA_RESP_ERR__TIMED_OUT, controller_wait_timed_out());
        cause_ = broker_thread_refused();
      }
    }
  }

  // Declared so that the connections (and the requests on them) end first.
  AnswerBell bell_;
  std::vector<ConfigResourcePtr> resources_;  // named by the requests sent
  std::vector<ConfigConnection> connections_;
  std::size_t outstanding_ = 0;
  std::optional<Error> failed_;
  std::string cause_;
};

// The names the last listing of a cluster (with given client settings) found,
// for a listing soon after: see list_cluster_topics.
using TopicNames = std::shared_ptr<const std::vector<std::string>>;
struct RememberedNames {
  std::mutex mu;
  core::LruCache<TopicNames> names{16, KafkaHandles::kIdleLife};
};
RememberedNames& remembered() {
  static RememberedNames r;
  return r;
}

std::string listing_key(const std::string& cluster, const KafkaProperties& properties) {
  std::string key = cluster;
  for (const auto& [k, v] : properties) key += '\n' + k + '=' + v;
  return key;
}

// At most this many names are asked for before the metadata has answered:
// the broker takes the requests of all connections in turn, and the metadata
// request must not queue behind many slices.
constexpr std::size_t kEarlyNamesMax = 2048;

}  // namespace

std::expected<TopicListings, Error> list_topics_checked(AdminClient& client) {
  auto md = all_topics(client.get(), kAdminTimeout);
  if (!md) return std::unexpected(std::move(md.error()));
  std::vector<std::string> names;
  TopicListings out = layout_of(**md, names);
  md->reset();
  if (names.empty()) return out;
  ConfigRequests requests;
  requests.lease_up_to(std::min(slices_for(names.size()), kConfigConnections),
                       join_brokers(client.brokers()), client.properties());
  if (requests.size() == 0) requests.add(client.get(), {});  // no handle to lease
  requests.send(names);
  if (auto failed = requests.collect(out)) return std::unexpected(std::move(*failed));
  return out;
}

std::expected<TopicListings, std::string> list_topics(AdminClient& client) {
  return with_text(list_topics_checked(client));
}

std::expected<TopicListings, ListingFailure> list_cluster_topics(
    const std::vector<std::string>& brokers, const KafkaConfig& config) {
  const KafkaProperties properties = admin_properties(config);
  const std::string cluster = join_brokers(brokers);
  const std::string key = listing_key(cluster, properties);
  // Only as many names as a listing asks for early are kept for the next
  // one; a larger cluster's names would only take memory.
  auto remember = [&](std::vector<std::string> names) {
    TopicNames kept;
    if (names.size() <= kEarlyNamesMax)
      kept = std::make_shared<const std::vector<std::string>>(std::move(names));
    std::lock_guard lock(remembered().mu);
    if (kept)
      remembered().names.put(key, std::move(kept));
    else
      remembered().names.erase(key);
  };
  // A handle kept from an earlier listing spares opening a client (its
  // connection, version handshake and first metadata request) and closing it.
  // It serves only while its brokers are up: on one whose brokers went down
  // meanwhile the metadata request would wait, where a new client reports the
  // unreachable cluster within kAllDownGrace. A broker that goes down just now
  // costs at most kKeptHandleMetadataWait before the new client takes over.
  if (auto kept = kafka_handles().acquire_idle(cluster, properties)) {
    if (brokers_down(kept->get())) {
      kept->spoil();
    } else {
      rd_kafka_t* rk = kept->get();
      ConfigRequests requests;
      requests.add(rk, std::move(*kept));
      // The topics the last listing found are asked for on the other
      // connections while the metadata request is on its way; the metadata
      // then decides what is listed: topics it does not show are left out,
      // topics it shows that were not asked for are asked now.
      TopicNames early;
      {
        std::lock_guard lock(remembered().mu);
        if (auto names = remembered().names.get(key)) early = std::move(*names);
      }
      if (early && early->size() <= kEarlyNamesMax) {
        requests.lease_up_to(std::min(slices_for(early->size()) + 1, kConfigConnections), cluster,
                             properties);
        if (requests.size() > 1)
          requests.send(*early, 1);
        else
          early.reset();
      } else {
        early.reset();
      }
      if (auto md = all_topics(rk, kKeptHandleMetadataWait)) {
        std::vector<std::string> names;
        TopicListings out = layout_of(**md, names);
        md->reset();
        std::unordered_set<std::string_view> asked;
        if (early) asked.insert(early->begin(), early->end());
        std::vector<std::string> rest;
        for (const auto& name : names)
          if (!asked.contains(name)) rest.push_back(name);
        if (!rest.empty()) {
          requests.lease_up_to(std::min(slices_for(names.size()), kConfigConnections), cluster,
                               properties);
          requests.send(rest);
        }
        std::optional<Error> failed = requests.collect(out);
        // A topic asked for early whose answer did not name it (made again
        // just then) is asked once more, as a listing that asked after the
        // metadata would have.
        std::vector<std::string> again;
        for (const auto& name : names)
          if (asked.contains(name) && !out.at(name).config_entries) again.push_back(name);
        if (!failed && !again.empty()) {
          requests.send(again);
          failed = requests.collect(out);
        }
        if (failed)
          return std::unexpected(ListingFailure{true, std::move(*failed), requests.cause()});
        remember(std::move(names));
        return out;
      }
      // Not answered in time: neither the kept handle nor the handles with
      // early requests out serve again.
      requests.spoil_all();
    }
  }
  auto client = AdminClient::open_checked(brokers, config);
  if (!client) return std::unexpected(ListingFailure{false, std::move(client.error())});
  auto md = all_topics((*client)->get(), kAdminTimeout);
  if (!md) return std::unexpected(ListingFailure{true, std::move(md.error())});
  std::vector<std::string> names;
  TopicListings out = layout_of(**md, names);
  md->reset();
  if (!names.empty()) {
    ConfigRequests requests;
    requests.lease_up_to(std::min(slices_for(names.size()), kConfigConnections), cluster,
                         properties);
    const bool leased = requests.size() > 0;
    if (!leased) requests.add((*client)->get(), {});  // no handle to lease: the client asks
    requests.send(names);
    // Closing the client takes a moment: done while the broker works on the
    // slices, unless the client carries them.
    if (leased) client->reset();
    if (auto failed = requests.collect(out))
      return std::unexpected(ListingFailure{true, std::move(*failed), requests.cause()});
  }
  remember(std::move(names));
  return out;
}

}  // namespace tarvo::kafka
