#include "admin/streamwriter/target_setup.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>

#include "admin/streamwriter/partition_reader.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "core/logline.hpp"

namespace tarvo::admin::streamwriter {

namespace {

// One attempt at the cluster's metadata (as rd_kafka_metadata asks it);
// null when no answer came within the attempt.
const rd_kafka_metadata_t* metadata_once(rd_kafka_t* rk, bool all_topics, rd_kafka_topic_t* topic,
                                         SetupWatch& watch) {
  const rd_kafka_metadata_t* md = nullptr;
  const auto wait = static_cast<int>(watch.attempt_wait(std::chrono::seconds(10)).count());
  if (rd_kafka_metadata(rk, all_topics ? 1 : 0, topic, &md, wait) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return nullptr;
  watch.answered();
  watch.know(*md);
  return md;
}

// The cluster's metadata, asked again while it does not answer, for up to
// 10 seconds as the watch allows; null when none came.
const rd_kafka_metadata_t* metadata(rd_kafka_t* rk, bool all_topics, rd_kafka_topic_t* topic,
                                    SetupWatch& watch) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (const rd_kafka_metadata_t* md = metadata_once(rk, all_topics, topic, watch)) return md;
    if (Clock::now() >= std::min(deadline, watch.limit())) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The node that takes the client's administration requests now, as far as
// it knows (-1: not known yet).
std::int32_t controller(rd_kafka_t* rk) {
  return rd_kafka_controllerid(rk, 0);
}

// max.message.bytes of the given topics from one configuration request, added
// to out; a topic the cluster did not answer for is left out.
// False when the request got no answer (the node it went to left it
// unanswered): it is then asked again of the node the cluster names anew.
bool ask_message_limits(rd_kafka_t* rk, const std::vector<std::string>& topics,
                        std::chrono::milliseconds wait, std::map<std::string, std::int64_t>& out,
                        SetupWatch& watch) {
  if (topics.empty()) return true;
  std::vector<rd_kafka_ConfigResource_t*> res;
  for (const auto& t : topics)
    res.push_back(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, t.c_str()));
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DescribeConfigs(rk, res.data(), res.size(), nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, static_cast<int>(wait.count()));
  const bool answer = ev != nullptr && !unanswered_error(rd_kafka_event_error(ev));
  if (ev != nullptr) {
    if (answered_by_cluster(rd_kafka_event_error(ev))) watch.answered();
    if (const auto* result = rd_kafka_event_DescribeConfigs_result(ev)) {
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
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_queue_destroy(q);
  for (auto* r : res) rd_kafka_ConfigResource_destroy(r);
  return answer;
}

// Records [start, end) of partition 0 of a topic, oldest first, into `out`
// (emptied first), through a consumer placed at `start`. True when the whole
// range was read within its time bound (the client rides out a leader change
// meanwhile); false otherwise, since a resume point taken from part of a
// range would copy again what was copied. Records and the partition's end
// are answers of the target: its set-up watch goes on while they come.
bool read_range(const SourceConsumer& consumer, const std::string& topic, std::int64_t start,
                std::int64_t end, std::vector<std::string>& out, SetupWatch& watch) {
  out.clear();
  if (end <= start || !consumer.place(topic, 0, start)) return false;
  std::int64_t last = start - 1;
  const auto deadline = Clock::now() + kLogReadLimit;
  // A leader that answers nothing for an attempt may have been replaced
  // (a node stopped, which the cluster then fences): the reader is told
  // the leader anew, and reads from the new one.
  auto heard = Clock::now();
  std::int32_t leader = -1;
  while (last < end - 1 && Clock::now() < std::min(deadline, watch.limit())) {
    MessagePtr m(rd_kafka_consumer_poll(consumer.get(), 200));
    if (!m) {
      if (Clock::now() - heard >= watch.attempt()) {
        if (leader >= 0) watch.unanswered(leader);
        leader = ask_anew(consumer.get(), &topic, 0, watch);
        heard = Clock::now();
      }
      continue;
    }
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR || m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      watch.answered();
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

}  // namespace

bool answered_by_cluster(rd_kafka_resp_err_t err) {
  return err >= RD_KAFKA_RESP_ERR_NO_ERROR;
}

bool unanswered_error(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE ||
         err == RD_KAFKA_RESP_ERR__TRANSPORT;
}

void SetupWatch::know(const rd_kafka_metadata_t& md) {
  std::lock_guard g(mu_);
  for (int i = 0; i < md.broker_cnt; i++)
    nodes_[md.brokers[i].id] =
        std::string(md.brokers[i].host) + ":" + std::to_string(md.brokers[i].port);
}

void SetupWatch::unanswered(std::int32_t node) {
  std::lock_guard g(mu_);
  unanswered_ = node;
}

std::string SetupWatch::name_locked(std::int32_t node) const {
  if (node < 0) return "";
  const auto it = nodes_.find(node);
  return "node " + std::to_string(node) + (it == nodes_.end() ? "" : " at " + it->second);
}

std::string SetupWatch::unanswering() const {
  std::lock_guard g(mu_);
  return name_locked(unanswered_);
}

void SetupWatch::know_leaders(const rd_kafka_metadata_t& md,
                              const std::map<std::string, int>& topics) {
  std::lock_guard g(mu_);
  for (int i = 0; i < md.topic_cnt; i++) {
    const rd_kafka_metadata_topic_t& t = md.topics[i];
    if (!topics.contains(t.topic)) continue;
    for (int k = 0; k < t.partition_cnt; k++)
      leaders_[{t.topic, t.partitions[k].id}] = t.partitions[k].leader;
  }
}

std::string SetupWatch::leader_of(const std::string& topic, int p) const {
  std::lock_guard g(mu_);
  const auto it = leaders_.find({topic, p});
  return it == leaders_.end() ? "" : name_locked(it->second);
}

std::int32_t ask_anew(rd_kafka_t* rk, const std::string* topic, int p, SetupWatch& watch) {
  rd_kafka_topic_t* t = topic ? rd_kafka_topic_new(rk, topic->c_str(), nullptr) : nullptr;
  std::int32_t leader = -1;
  if (const rd_kafka_metadata_t* md = metadata_once(rk, false, t, watch)) {
    if (topic && md->topic_cnt == 1 && p < md->topics[0].partition_cnt)
      for (int i = 0; i < md->topics[0].partition_cnt; i++)
        if (md->topics[0].partitions[i].id == p) leader = md->topics[0].partitions[i].leader;
    rd_kafka_metadata_destroy(md);
  }
  if (t) rd_kafka_topic_destroy(t);
  return leader;
}

std::optional<std::pair<std::int64_t, std::int64_t>> watermarks(rd_kafka_t* rk,
                                                                const std::string& topic, int p,
                                                                SetupWatch* watch,
                                                                rd_kafka_resp_err_t* err_out) {
  std::int64_t lo = 0, hi = 0;
  const int wait =
      static_cast<int>(watch ? watch->attempt_wait(std::chrono::seconds(10)).count() : 10000);
  const auto err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, wait);
  if (watch && answered_by_cluster(err)) watch->answered();
  if (err_out) *err_out = err;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return std::nullopt;
  return std::make_pair(lo, hi);
}

std::optional<std::pair<std::int64_t, std::int64_t>> watermarks_within(rd_kafka_t* rk,
                                                                       const std::string& topic,
                                                                       int p, Clock::duration limit,
                                                                       SetupWatch& watch) {
  const auto deadline = Clock::now() + limit;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  auto marks = watermarks(rk, topic, p, &watch, &err);
  // The leader the cluster named before the last attempt: when that attempt
  // got no answer, it is the node that left it unanswered.
  std::int32_t leader = -1;
  while (!marks && Clock::now() < std::min(deadline, watch.limit())) {
    if (leader >= 0 && unanswered_error(err)) watch.unanswered(leader);
    leader = unanswered_error(err) ? ask_anew(rk, &topic, p, watch) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(unanswered_error(err) ? 100 : 500));
    marks = watermarks(rk, topic, p, &watch, &err);
  }
  return marks;
}

int broker_count(rd_kafka_t* rk, SetupWatch& watch) {
  const rd_kafka_metadata_t* md = metadata(rk, false, nullptr, watch);
  if (md == nullptr) return 0;
  const int n = md->broker_cnt;
  rd_kafka_metadata_destroy(md);
  return n;
}

int partition_count(rd_kafka_t* rk, const std::string& topic, SetupWatch& watch) {
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  int n = 0;
  if (const rd_kafka_metadata_t* md = metadata(rk, false, t, watch)) {
    if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR)
      n = md->topics[0].partition_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(t);
  return n;
}

void wait_until_led(rd_kafka_t* rk, const std::map<std::string, int>& topics,
                    std::chrono::seconds limit, SetupWatch& watch) {
  const auto deadline = Clock::now() + limit;
  std::map<std::string, int> waiting = topics;
  while (!waiting.empty() && Clock::now() < std::min(deadline, watch.limit())) {
    if (const rd_kafka_metadata_t* md = metadata(rk, true, nullptr, watch)) {
      watch.know_leaders(*md, topics);
      for (int i = 0; i < md->topic_cnt; i++) {
        const rd_kafka_metadata_topic_t& t = md->topics[i];
        auto it = waiting.find(t.topic);
        if (it == waiting.end() || t.err != RD_KAFKA_RESP_ERR_NO_ERROR ||
            t.partition_cnt < it->second)
          continue;
        if (std::all_of(t.partitions, t.partitions + t.partition_cnt,
                        [](const rd_kafka_metadata_partition_t& p) { return p.leader >= 0; }))
          waiting.erase(it);
      }
      rd_kafka_metadata_destroy(md);
    }
    if (!waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::map<std::string, std::int64_t> message_limits(rd_kafka_t* rk,
                                                   const std::vector<std::string>& topics,
                                                   SetupWatch& watch) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::map<std::string, std::int64_t> out;
  std::vector<std::string> missing = topics;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::int32_t asked = controller(rk);
    const bool answer = ask_message_limits(
        rk, missing,
        std::min(std::max(left, std::chrono::milliseconds(1000)),
                 std::max(watch.attempt_wait(left), std::chrono::milliseconds(1))),
        out, watch);
    std::erase_if(missing, [&](const std::string& t) { return out.contains(t); });
    if (missing.empty() || Clock::now() >= std::min(deadline, watch.limit())) return out;
    if (!answer) {
      watch.unanswered(asked);
      ask_anew(rk, nullptr, 0, watch);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

std::vector<int> Createtopicbroker(kafka::AdminClient* client,
                                   const std::vector<kafka::NewTopicSpec>& topics, bool raise,
                                   int brokers, SetupWatch& watch) {
  for (const auto& t : topics) core::log_info("Createtopicbroker - Custom topic=" + t.name);
  std::vector<int> result(topics.size(), -1);
  if (client == nullptr) return result;
  // A creation that got no answer within its attempt is asked again of the
  // node the cluster names anew; it may have made the topics all the same,
  // which then exist.
  auto create = [&](const std::vector<kafka::NewTopicSpec>& some) {
    const std::int32_t asked = controller(client->get());
    auto outcomes = kafka::create_topics(*client, some, {}, watch.attempt_by(kafka::kAdminTimeout));
    if (std::any_of(outcomes.begin(), outcomes.end(),
                    [](const auto& o) { return o || answered_by_cluster(o.error().code); }))
      watch.answered();
    else if (std::any_of(outcomes.begin(), outcomes.end(),
                         [](const auto& o) { return unanswered_error(o.error().code); })) {
      watch.unanswered(asked);
      ask_anew(client->get(), nullptr, 0, watch);
    }
    return outcomes;
  };
  auto created = create(topics);
  const auto deadline = Clock::now() + kTopicsReadyLimit;
  while (Clock::now() < std::min(deadline, watch.limit())) {
    std::vector<std::size_t> again;
    bool short_of_brokers = false;
    for (std::size_t i = 0; i < topics.size(); i++) {
      if (created[i]) continue;
      const auto code = created[i].error().code;
      if (code == RD_KAFKA_RESP_ERR_INVALID_REPLICATION_FACTOR && topics[i].replication <= brokers)
        short_of_brokers = true;
      else if (!unanswered_error(code))
        continue;
      again.push_back(i);
    }
    if (again.empty()) break;
    // A node restarting takes a moment to count again; a request the
    // client failed at once (a connection refused) is not asked in a loop.
    std::this_thread::sleep_for(short_of_brokers ? std::chrono::milliseconds(1000)
                                                 : std::chrono::milliseconds(200));
    std::vector<kafka::NewTopicSpec> retry;
    for (std::size_t i : again) retry.push_back(topics[i]);
    const auto retried = create(retry);
    for (std::size_t k = 0; k < again.size(); k++) created[again[k]] = retried[k];
  }
  for (std::size_t i = 0; i < topics.size(); i++) {
    const auto& name = topics[i].name;
    if (created[i]) {
      core::log_info("Createtopicbroker - Success Created Topic=" + name);
      result[i] = 1;
      continue;
    }
    const std::string node = watch.unanswering();
    core::log_warn("Createtopicbroker - " + created[i].error().reason +
                   (unanswered_error(created[i].error().code) && !node.empty()
                        ? " (" + node + " left it unanswered)"
                        : ""));
    if (created[i].error().code != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) continue;
    result[i] = 0;
    // Compared with the topic's real count: a topic with fewer partitions
    // than its source would leave messages without a partition to go to.
    if (watch.silent()) continue;
    const int real = raise ? partition_count(client->get(), name, watch) : 0;
    if (real > 0 && real < topics[i].partitions) {
      const auto until = watch.by(kafka::kAdminTimeout);
      for (;;) {
        const std::int32_t asked = controller(client->get());
        auto raised =
            kafka::create_partitions(*client, name, topics[i].partitions,
                                     std::min(until, watch.attempt_by(kafka::kAdminTimeout)));
        if (raised || answered_by_cluster(raised.error().code)) watch.answered();
        if (!raised && unanswered_error(raised.error().code) &&
            Clock::now() < std::min(until, watch.limit())) {
          watch.unanswered(asked);
          ask_anew(client->get(), nullptr, 0, watch);
          continue;
        }
        if (!raised) {
          const std::string node = watch.unanswering();
          core::log_warn("Createtopicbroker - " + raised.error().reason +
                         (unanswered_error(raised.error().code) && !node.empty()
                              ? " (" + node + " left it unanswered)"
                              : ""));
        }
        break;
      }
    }
  }
  return result;
}

std::optional<std::int64_t> Consumebrokerlog(const std::string& topic, const std::string& address,
                                             const kafka::KafkaConfig& config, SetupWatch& watch,
                                             std::int64_t oldest, std::int64_t lastoffset, int np) {
  core::log_info("Consumebrokerlog: " + address);
  if (lastoffset - 1 < 0 || lastoffset <= oldest) return -1;
  const std::int64_t first = std::max(oldest, lastoffset - kResumeStep);
  auto consumer = SourceConsumer::open(config.snapshot(), address, topic, 0, first);
  if (!consumer) {
    // The caller says what is not copied; the reason (no thread room, say) is known here.
    core::log_error("Consumebrokerlog Cannot read " + topic + " - " + consumer.error());
    return std::nullopt;
  }
  ResumeScan scan(np);
  std::vector<std::string> step;
  for (std::int64_t upto = lastoffset; upto > oldest;) {
    const std::int64_t from = std::max(oldest, upto - kResumeStep);
    if (!read_range(*consumer, topic, from, upto, step, watch)) return std::nullopt;
    for (auto it = step.rbegin(); it != step.rend(); ++it)
      if (!scan.take(*it)) return scan.answer();
    upto = from;
  }
  return scan.answer();
}

}  // namespace tarvo::admin::streamwriter
