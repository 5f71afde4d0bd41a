#include "streams/groupreader.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "common/time_text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/shared_workers.hpp"
#include "kafka/client_closer.hpp"
#include "kafka/detail/text.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "streams/window.hpp"
#include "streams/window_reader.hpp"

namespace tarvo::streams {
namespace {

void group_error(const std::string& text) {
  tarvo::core::log_error("groupreader - " + text, core::LogGate::None, core::Ship::Stream);
}

// The object text of a message value: the value without surrounding blanks
// when it is a JSON object ("{...}"), else nullopt.
std::optional<std::string_view> object_text(std::string_view v) {
  v = common::trim_white_space(v);
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
  return v;
}

bool preprocess_match(std::string_view value, const std::string& preprocesstype) {
  auto doc = nlohmann::json::parse(value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("Topic");
  if (it == doc.end() || !it->is_string()) return false;
  return common::ascii_lower(it->get<std::string>())
      .contains("_preprocessed_" + common::ascii_lower(preprocesstype));
}

// Threads that handle the claimed partitions of one call.
constexpr std::size_t kClaimWorkers = 4;
// Offset queries of one call at once, at most (on the shared read workers).
constexpr std::size_t kOffsetLanes = 8;

// The state of one groupreader call, reached from librdkafka's callbacks.
struct GroupRun {
  Consumer& c;
  std::string topic;
  rd_kafka_t* rk = nullptr;
  std::unique_ptr<GroupSession> session;
  std::atomic<bool> ended{false};
  std::vector<std::unique_ptr<GroupClaim>> claims;
  std::vector<rd_kafka_queue_t*> queues;         // one per claimed partition
  std::vector<rd_kafka_queue_t*> worker_queues;  // one per claim worker
  std::vector<std::thread> tasks;
  std::atomic<bool> error_logged{false};
  std::atomic<bool> assigned{false};  // the group gave this member its share once

  void first_error(const std::string& text) {
    if (!error_logged.exchange(true)) group_error(text);
  }

  void start_session(rd_kafka_topic_partition_list_t* parts) {
    std::map<std::string, std::vector<std::int32_t>> claimed;
    for (int i = 0; i < parts->cnt; ++i)
      claimed[parts->elems[i].topic].push_back(parts->elems[i].partition);
    session = std::make_unique<GroupSession>(std::move(claimed));
    ended = false;
    assigned = true;
    c.Setup(*session);
    for (int i = 0; i < parts->cnt; ++i) {
      auto reset = session->reset_offset(parts->elems[i].topic, parts->elems[i].partition);
      parts->elems[i].offset = reset ? *reset : RD_KAFKA_OFFSET_INVALID;
    }
    if (rd_kafka_resp_err_t e = rd_kafka_assign(rk, parts); e != RD_KAFKA_RESP_ERR_NO_ERROR)
      first_error(rd_kafka_err2str(e));
    if (parts->cnt == 0) return;
    // A few claim workers share the partitions, each partition's messages
    // forwarded in order to one worker's queue: the thread count stays the
    // same for a topic of 4 or of 4,000 partitions. Without any worker (the
    // system refuses threads) the messages stay on the consumer's own queue,
    // which the poll loop of the call handles.
    const std::size_t wanted = std::min<std::size_t>(kClaimWorkers, parts->cnt);
    for (std::size_t w = 0; w < wanted; ++w) {
      rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
      claims.push_back(std::make_unique<GroupClaim>(parts->elems[w].topic,
                                                    parts->elems[w].partition, q, &ended));
      GroupClaim* claim = claims.back().get();
      try {
        tasks.emplace_back([this, claim] { c.ConsumeClaim(*session, *claim); });
      } catch (const std::system_error&) {
        claims.pop_back();
        rd_kafka_queue_destroy(q);
        break;
      }
      worker_queues.push_back(q);
    }
    if (worker_queues.empty()) {
      first_error("no claim worker could be started: the partitions are read on the call's thread");
      return;
    }
    for (int i = 0; i < parts->cnt; ++i) {
      rd_kafka_queue_t* q =
          rd_kafka_queue_get_partition(rk, parts->elems[i].topic, parts->elems[i].partition);
      if (q == nullptr) continue;  // its messages arrive through the main queue
      rd_kafka_queue_forward(q, worker_queues[static_cast<std::size_t>(i) % worker_queues.size()]);
      queues.push_back(q);
    }
  }

  void end_session() {
    if (!session) return;
    ended = true;
    for (auto& t : tasks) t.join();
    tasks.clear();
    claims.clear();
    // Partition queues stop forwarding before the worker queues go; what
    // they still hold is not read any more.
    for (auto* q : queues) {
      rd_kafka_queue_forward(q, nullptr);
      rd_kafka_queue_destroy(q);
    }
    queues.clear();
    for (auto* q : worker_queues) rd_kafka_queue_destroy(q);
    worker_queues.clear();
    c.Cleanup(*session);
    session.reset();
  }
};

void rebalance_cb(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                  void* opaque) {
  auto* run = static_cast<GroupRun*>(opaque);
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    run->end_session();
    run->start_session(parts);
  } else {
    run->end_session();
    rd_kafka_assign(rk, nullptr);
  }
}

void error_cb(rd_kafka_t* /*rk*/, int /*err*/, const char* reason, void* opaque) {
  static_cast<GroupRun*>(opaque)->first_error(reason);
}

}  // namespace

void GroupSession::ResetOffset(const std::string& topic, std::int32_t partition,
                               std::int64_t offset, const std::string& /*metadata*/) {
  resets_[{topic, partition}] = offset;
}

std::optional<std::int64_t> GroupSession::reset_offset(const std::string& topic,
                                                       std::int32_t partition) const {
  auto it = resets_.find({topic, partition});
  if (it == resets_.end()) return std::nullopt;
  return it->second;
}

std::optional<GroupMessage> GroupClaim::Next() {
  while (!ended_->load()) {
    rd_kafka_message_t* m = rd_kafka_consume_queue(queue_, 100);
    if (m == nullptr) continue;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_message_destroy(m);
      continue;
    }
    GroupMessage out;
    if (m->payload != nullptr) out.value.assign(static_cast<const char*>(m->payload), m->len);
    out.offset = m->offset;
    out.partition = m->partition;
    rd_kafka_message_destroy(m);
    return out;
  }
  return std::nullopt;
}

bool Consumer::Setup(GroupSession& session) {
  std::lock_guard lk(mu);
  jsonb.clear();
  // Every claimed partition starts at its own start offset.
  for (const auto& [t, parts] : session.Claims()) {
    if (t != topic) continue;
    for (std::int32_t p : parts)
      if (p >= 0 && static_cast<std::size_t>(p) < parr.size())
        session.ResetOffset(t, p, parr[p], "");
  }
  return true;
}

bool Consumer::Cleanup(GroupSession& /*session*/) {
  return true;
}

bool Consumer::ConsumeClaim(GroupSession& /*session*/, GroupClaim& claim) {
  tarvo::core::log_info("ConsumeClaim");
  while (auto m = claim.Next()) handle(*m);
  return true;
}

void Consumer::handle(const GroupMessage& m) {
  if (m.value.empty()) return;
  bool append = true;
  if (useroffset != -1) {
    if (m.offset < useroffset) return;
  } else if (rollback != 0) {
    if (m.partition < 0 || static_cast<std::size_t>(m.partition) >= parr.size() ||
        m.offset < parr[m.partition])
      return;
  } else {
    append = false;
  }
  auto object = object_text(m.value);
  if (!object) {
    // Only an object can take the added members; anything else would make the
    // gathered text invalid.
    tarvo::core::log_info(
        "ConsumeClaim passed over a message that is not a JSON object: partition=" +
        std::to_string(m.partition) + " offset=" + std::to_string(m.offset));
    return;
  }
  const bool used = preprocesstype.empty() || preprocess_match(*object, preprocesstype);
  std::string record;
  if (used) {
    std::string_view body = object->substr(0, object->size() - 1);
    const bool empty_object = common::trim_white_space(body.substr(1)).empty();
    const std::int64_t nanos = common::unix_nanos_now();
    record.reserve(body.size() + 200);
    record.append(body);
    if (!empty_object) record += ',';
    record +=
        "\"Offset\":" + std::to_string(m.offset) + ",\"Partition\":" + std::to_string(m.partition) +
        ",\"Consumerid\":" + kafka::detail::json_quote(consumerid) +
        ",\"GroupId\":" + kafka::detail::json_quote(groupid) + ",\"CreateTimeStamp\":\"" +
        kafka::generated_time_text(nanos) + "\",\"Createunixtime\":" + std::to_string(nanos) + "}";
  }
  std::lock_guard lk(mu);
  if (used) {
    if (append) {
      jsonb += record;
      jsonb += ',';
    } else {
      jsonb = record + ",";
    }
  }
  offset = m.offset;
  partition = m.partition;
}

std::int64_t group_start_offset(std::int64_t newest, std::int64_t oldest, int rollback) {
  std::int64_t start = newest > 0 ? std::max<std::int64_t>(0, newest - rollback - 1) : 0;
  return std::max(start, oldest);
}

std::optional<std::vector<std::int64_t>> setupgroupoffsetcalls(int numpartitions, int rollback,
                                                               int enabletls,
                                                               const std::string& kafkacluster,
                                                               const std::string& topic) {
  if (numpartitions < 0) return std::nullopt;
  const ReadSettings settings = ReadSettings::current();
  std::mutex mu;
  std::vector<std::string> channel;  // "partition,start" texts
  std::atomic<int> failed{0};
  // The offset queries share one client. They run as a few lanes on the
  // process-wide read workers, each lane taking the next partition not yet
  // asked: concurrent group reads then share those workers instead of each
  // bringing threads of its own, and a lane that starts while the others
  // still wait for a worker asks for their partitions too. The client is
  // taken by the first lane that starts and given back by the last one, so a
  // call waiting for a worker holds no client (with its threads and
  // connections) meanwhile. A call whose client has gone asks no further.
  std::optional<kafka::HandleLease> lease;  // guarded by mu, as are the two below
  std::string lease_error;
  std::size_t active = 0;  // lanes asking now
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> asked{0};
  const core::GoneCheck gone = core::request_gone_check();
  const std::size_t count = static_cast<std::size_t>(numpartitions);
  const std::size_t lanes = std::min(count, kOffsetLanes);
  (void)partition_reads().run(lanes, [&](std::size_t) {
    rd_kafka_t* rk = nullptr;
    {
      std::lock_guard lk(mu);
      // The lanes that start after the last partition was handed out find
      // nothing to do: they neither take nor keep a client.
      if (next.load() >= count || !lease_error.empty()) return;
      if (!lease) {
        auto got = kafka::kafka_handles().acquire(kafkacluster, read_properties(enabletls));
        if (!got) {
          lease_error = got.error().empty() ? "no client" : got.error();
          return;
        }
        lease.emplace(std::move(*got));
      }
      rk = lease->get();
      ++active;
    }
    // The last lane to finish gives the client back at once: the call's other
    // lanes may wait a while for a worker only to find nothing left.
    struct LaneEnd {
      std::mutex& mu;
      std::size_t& active;
      std::optional<kafka::HandleLease>& lease;
      const std::atomic<int>& failed;
      ~LaneEnd() {
        std::lock_guard lk(mu);
        if (--active > 0 || !lease) return;
        // A client whose query failed serves no later read (it may never
        // have reached the broker).
        if (failed > 0) lease->spoil();
        lease.reset();
      }
    } lane_end{mu, active, lease, failed};
    for (std::size_t i = next++; i < count; i = next++) {
      if (gone && gone()) return;
      const int p = static_cast<int>(i);
      tarvo::core::log_info("getlastoffsetforgroupchannels");
      PartitionOffsets po =
          getlastoffsetchannel(rk, topic, enabletls, p, -1, rollback, settings, kafkacluster);
      ++asked;
      if (po.failed) {
        // Its start would be offset 0: the whole partition instead of its window.
        ++failed;
        continue;
      }
      std::int64_t start = po.L > 0 ? std::max<std::int64_t>(0, po.L - rollback - 1) : 0;
      tarvo::core::log_info(
          "getlastoffsetforgroupchannels Partition=" + std::to_string(p) +
          ", Lastoffset=" + (po.L > 0 ? std::to_string(po.L - 1) : std::string()) + ", Rollback=" +
          std::to_string(rollback) + ", FinaloffsetRolledBack=" + std::to_string(start));
      std::lock_guard lk(mu);
      channel.push_back(std::to_string(p) + "," + std::to_string(std::max(start, po.O)));
    }
  });
  if (!lease_error.empty()) {
    tarvo::core::log_error("setupgroupoffsetcalls Cannot open client - " + lease_error);
    return std::nullopt;
  }
  if (asked < count && failed == 0) {
    // Only a caller that has gone stops the queries early: no start offsets,
    // and no read follows.
    tarvo::core::log_warn("setupgroupoffsetcalls the caller has gone: no start offsets");
    return std::nullopt;
  }
  if (failed > 0) {
    tarvo::core::log_error("setupgroupoffsetcalls " + std::to_string(failed.load()) + " of " +
                               std::to_string(numpartitions) +
                               " partitions gave no offsets: no start offsets",
                           core::LogGate::None, core::Ship::Stream);
    core::note_read_lost();
    return std::nullopt;
  }
  std::vector<std::int64_t> parr(static_cast<std::size_t>(numpartitions), 0);
  for (const auto& text : channel) {
    tarvo::core::log_plain("p= " + text);
    auto comma = text.find(',');
    int p = std::stoi(text.substr(0, comma));
    parr[static_cast<std::size_t>(p)] = std::stoll(text.substr(comma + 1));
  }
  return parr;
}

std::string groupreader(Consumer& c, const std::string& brokers, const std::string& topic,
                        int enabletls, tarvo::kafka::KafkaConfig& config,
                        const std::string& groupid, const void* w, int delay) {
  return groupreader(c, GroupRead{brokers, topic, enabletls, config, groupid, w, delay});
}

namespace {

// One group session of read, on the calling thread.
void read_group(Consumer& c, const GroupRead& read) {
  const auto& [brokers, topic, enabletls, config, groupid, w, delay] = read;
  tarvo::core::log_info("groupreader Topic=" + topic);
  c.w = w;
  // A partition without a committed offset for the group starts at its oldest
  // offset; the shared configuration keeps this for later handles.
  config.set("auto.offset.reset", "earliest");

  GroupRun run{c, topic};
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : config.consumer_snapshot()) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK)
      tarvo::core::log_warn("groupreader ignoring client setting " + k + ": " + err,
                            core::LogGate::Quiet);
  }
  if (auto listed = kafka::set_broker_list(conf, brokers); !listed) {
    rd_kafka_conf_destroy(conf);
    group_error(listed.error().message);
    c.failure = listed.error().message;
    return;
  }
  const std::pair<const char*, std::string> fixed[] = {{"group.id", groupid},
                                                       {"enable.auto.commit", "false"},
                                                       {"enable.auto.offset.store", "false"},
                                                       {"enable.partition.eof", "false"}};
  for (const auto& [k, v] : fixed) {
    if (rd_kafka_conf_set(conf, k, v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      group_error(err);
      c.failure = err;
      return;
    }
  }
  kafka::set_handle_defaults(conf);
  rd_kafka_conf_set_opaque(conf, &run);
  rd_kafka_conf_set_rebalance_cb(conf, rebalance_cb);
  rd_kafka_conf_set_error_cb(conf, error_cb);
  rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    group_error(err);
    c.failure = err;
    return;
  }
  run.rk = rk;
  rd_kafka_poll_set_consumer(rk);

  rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(topics, topic.c_str(), RD_KAFKA_PARTITION_UA);
  rd_kafka_resp_err_t sub = rd_kafka_subscribe(rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (sub != RD_KAFKA_RESP_ERR_NO_ERROR) {
    group_error(rd_kafka_err2str(sub));
    c.failure = rd_kafka_err2str(sub);
  }

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(delay, 0));
  while (sub == RD_KAFKA_RESP_ERR_NO_ERROR) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    rd_kafka_message_t* m =
        rd_kafka_consumer_poll(rk, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (m == nullptr) continue;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      run.first_error(rd_kafka_message_errstr(m));
    } else if (run.session) {
      // A message fetched before its partition's queue was split off.
      GroupMessage gm;
      if (m->payload != nullptr) gm.value.assign(static_cast<const char*>(m->payload), m->len);
      gm.offset = m->offset;
      gm.partition = m->partition;
      c.handle(gm);
    }
    rd_kafka_message_destroy(m);
  }
  run.end_session();
  rd_kafka_consumer_close(rk);
  run.end_session();
  kafka::close_in_background(rk);
  // An error before the group ever gave this member its share (a broker it
  // could not reach, a thread it could not start) means nothing was read,
  // not that the partitions were empty.
  if (c.failure.empty() && !run.assigned && run.error_logged)
    c.failure = "no partitions were assigned after an error";
  if (!c.failure.empty()) core::note_read_lost();
  return;
}

}  // namespace

std::string groupreader(Consumer& c, const GroupRead& read) {
  // The session runs on a worker of the process-wide read budget, taken in
  // arrival order, so concurrent group reads share it instead of each
  // bringing a Kafka client and its threads. A caller that has gone is not
  // read for.
  core::rethrow_first(partition_reads().run(
      1, [&](std::size_t) { read_group(c, read); }, core::request_gone_check()));
  return "";
}

}  // namespace tarvo::streams
