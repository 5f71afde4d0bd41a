// The copy side of the stream writer: clusters, target and migration topics,
// resume points, and the ordered copy of each partition.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "admin/streamwriter/streamwriter.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/bounded_run.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "kafka/detail/text.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "kafka/topic_admin.hpp"

namespace tarvo::admin::streamwriter {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many messages of one partition are on their way at once (the
// hand-over bound); partitions of one source are copied by this many workers.
constexpr std::size_t kInFlight = 100000;
// ... and at most this many bytes, so that large messages keep memory flat.
constexpr std::size_t kInFlightBytes = 8u << 20;
constexpr std::size_t kPartitionWorkers = 8;
// The broker's default largest record batch (message.max.bytes).
constexpr std::int64_t kDefaultMessageLimit = 1048588;
// Room a record batch of one message needs beyond key, value and headers.
constexpr std::int64_t kBatchOverhead = 128;
// A partition read gives up after this long without a message.
constexpr auto kIdleLimit = std::chrono::seconds(10);

void error_cb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  static_cast<kafka::HandleErrors*>(opaque)->record(static_cast<rd_kafka_resp_err_t>(err), reason);
}

// How one cluster is reached, built from a copy of the settings.
std::shared_ptr<kafka::KafkaConfig> cluster_config(const ClusterSettings& c) {
  kafka::KafkaSecuritySettings s = kafka::KafkaSecuritySettings::from_process();
  s.cloud_username = c.user;
  s.cloud_password = c.password;
  const bool credentials = !c.user.empty() && !c.password.empty();
  // The builder reads "on premise" as "no SASL": switch 0 and a TLS switch
  // without credentials ask for none, the others for SASL when at hand.
  const std::string onprem = c.security == 0 || (c.security == 1 && !credentials) ? "1" : "0";
  auto config = kafka::build_kafka_config(s, c.security == 1 ? 1 : 0,
                                          {"", "", c.sasl, onprem, c.compression});
  // TLS is verified against the service's CA even when no client certificate
  // is configured (the TLS builder then leaves the CA out too).
  if (c.security == 1 && !s.ssl_server_cert_file.empty() && !config->get("ssl.ca.location") &&
      !config->get("ssl.ca.pem"))
    config->set("ssl.ca.location", s.ssl_server_cert_file);
  return config;
}

// A librdkafka producer of the copy: every send reports to its own callback.
class Producer {
 public:
  using Done = std::function<void(rd_kafka_resp_err_t, std::int32_t, std::int64_t)>;

  static std::expected<std::unique_ptr<Producer>, std::string> open(const std::string& address,
                                                                    kafka::KafkaProperties props,
                                                                    std::int64_t batch_limit) {
    props["enable.idempotence"] = "true";
    props["max.in.flight.requests.per.connection"] = "5";
    props["linger.ms"] = "5";
    props["message.timeout.ms"] = "60000";
    props["message.max.bytes"] = "10000000";
    // Sends wait for room instead of queueing a whole partition in memory.
    props["queue.buffering.max.kbytes"] = "32768";
    props["batch.size"] =
        std::to_string(std::clamp<std::int64_t>(batch_limit - 4 * kBatchOverhead, 1024, 1000000));
    auto conf = kafka::make_rd_conf(props, {address});
    if (!conf) return std::unexpected(conf.error());
    auto p = std::unique_ptr<Producer>(new Producer());
    rd_kafka_conf_set_opaque(conf->get(), &p->errors_);
    rd_kafka_conf_set_error_cb(conf->get(), error_cb);
    rd_kafka_conf_set_dr_msg_cb(conf->get(), [](rd_kafka_t*, const rd_kafka_message_t* m, void*) {
      std::unique_ptr<Done> done(static_cast<Done*>(m->_private));
      if (done) (*done)(m->err, m->partition, m->offset);
    });
    char err[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), err, sizeof err);
    if (rk == nullptr) return std::unexpected(std::string(err));
    conf->release();
    p->rk_.reset(rk);
    p->poller_ = std::thread([raw = p.get()] {
      while (!raw->stop_.load()) rd_kafka_poll(raw->rk_.get(), 50);
    });
    if (auto ok = kafka::wait_for_cluster(rk, p->errors_, false, kafka::kConnectTimeout); !ok)
      return std::unexpected(ok.error());
    return p;
  }

  ~Producer() {
    if (rk_) rd_kafka_flush(rk_.get(), 30000);
    stop_ = true;
    if (poller_.joinable()) poller_.join();
    if (rk_) {
      rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_poll(rk_.get(), 0);
    }
  }

  // Queues one message (waiting for room in the client's queue); done runs once.
  void send(const std::string& topic, std::int32_t partition, const void* key, std::size_t key_len,
            const std::string_view value, rd_kafka_headers_t* headers, std::int64_t timestamp,
            Done done) {
    auto* d = new Done(std::move(done));
    const rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY | RD_KAFKA_MSG_F_BLOCK),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_TIMESTAMP(timestamp),
        RD_KAFKA_V_OPAQUE(d), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Not queued: the headers are still ours.
      if (headers) rd_kafka_headers_destroy(headers);
      std::unique_ptr<Done> owned(d);
      (*owned)(err, -1, -1);
    }
  }

 private:
  Producer() = default;
  kafka::HandleErrors errors_;
  kafka::RdKafkaPtr rk_;
  std::atomic<bool> stop_{false};
  std::thread poller_;
};

// One cluster of the call: its configuration and one administration client;
// a target also has its copy and log producers.
struct Cluster {
  ClusterSettings settings;
  std::shared_ptr<kafka::KafkaConfig> config;
  std::unique_ptr<kafka::AdminClient> admin;
  std::unique_ptr<Producer> copy;
  std::unique_ptr<Producer> log;
  int brokers = 0;
  // Topics whose record limit is below the default get a producer of their own.
  std::map<std::string, std::unique_ptr<Producer>> small_batches;
  std::map<std::string, std::int64_t> limits;
};

std::string open_failure(const ClusterSettings& c, const std::string& reason, const char* what) {
  return std::string("Cannot create ") + what + " for broker=" + c.address + " - Error=" + reason;
}

// Newest and oldest offset of a partition; nullopt when they cannot be read.
std::optional<std::pair<std::int64_t, std::int64_t>> watermarks(rd_kafka_t* rk,
                                                                const std::string& topic, int p) {
  std::int64_t lo = 0, hi = 0;
  if (rd_kafka_query_watermark_offsets(rk, topic.c_str(), p, &lo, &hi, 10000) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::nullopt;
  return std::make_pair(lo, hi);
}

int broker_count(rd_kafka_t* rk) {
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(rk, 0, nullptr, &md, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR) return 0;
  const int n = md->broker_cnt;
  rd_kafka_metadata_destroy(md);
  return n;
}

// The partition count the cluster reports for a topic (0: unknown).
int partition_count(rd_kafka_t* rk, const std::string& topic) {
  rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  int n = 0;
  if (rd_kafka_metadata(rk, 0, t, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR)
      n = md->topics[0].partition_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_topic_destroy(t);
  return n;
}

// max.message.bytes of each topic, from one configuration request.
std::map<std::string, std::int64_t> message_limits(rd_kafka_t* rk,
                                                   const std::vector<std::string>& topics) {
  std::map<std::string, std::int64_t> out;
  if (topics.empty()) return out;
  std::vector<rd_kafka_ConfigResource_t*> res;
  for (const auto& t : topics)
    res.push_back(rd_kafka_ConfigResource_new(RD_KAFKA_RESOURCE_TOPIC, t.c_str()));
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  rd_kafka_DescribeConfigs(rk, res.data(), res.size(), nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  if (ev != nullptr) {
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
  return out;
}

// One partition to copy.
struct PartitionJob {
  TopicEntry entry;
  int partition = 0;
  int dest_partitions = 0;
  int dest_replication = 0;
  std::int64_t resume = -1;
  Cluster* source = nullptr;
  Cluster* target = nullptr;
};

std::string timestamp_with_fraction(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto frac = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count() /
                    100;  // 1/10,000 s
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%04d", static_cast<int>(frac));
  return common::timestamp_text(now) + buf;
}

class SourceConsumer {
 public:
  static std::expected<SourceConsumer, std::string> open(const kafka::KafkaProperties& base,
                                                         const std::string& address,
                                                         const std::string& topic, int partition,
                                                         std::int64_t start) {
    kafka::KafkaProperties props = base;
    props["group.id"] = "tarvo-streamwriter";  // assign() needs one; nothing is committed
    props["enable.auto.commit"] = "false";
    props["enable.partition.eof"] = "true";
    props["fetch.max.bytes"] = "4194304";
    props["queued.max.messages.kbytes"] = "4096";
    for (const char* producer_only : {"compression.codec", "retry.backoff.ms"})
      props.erase(producer_only);
    auto conf = kafka::make_rd_conf(props, {address});
    if (!conf) return std::unexpected(conf.error());
    char err[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf->get(), err, sizeof err);
    if (rk == nullptr) return std::unexpected(std::string(err));
    conf->release();
    SourceConsumer c;
    c.rk_.reset(rk);
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = start;
    const rd_kafka_resp_err_t e = rd_kafka_assign(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return std::unexpected(std::string(rd_kafka_err2str(e)));
    return c;
  }
  SourceConsumer() = default;
  SourceConsumer(SourceConsumer&&) = default;
  ~SourceConsumer() {
    if (rk_) rd_kafka_consumer_close(rk_.get());
  }
  rd_kafka_t* get() const { return rk_.get(); }

 private:
  kafka::RdKafkaPtr rk_;
};

struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
using MessagePtr = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;

// One message on its way: what its log record needs once it is delivered.
struct Slot {
  std::int64_t fromoffset = 0;
  std::size_t bytes = 0;
  std::int64_t count = 0;
  std::string checksum;
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::int32_t partition = -1;
  std::int64_t offset = -1;
};

void copy_partition(const PartitionJob& job, const CopyPlan& plan) {
  const std::string& topic = job.entry.topic;
  const int p = job.partition;
  Cluster& src = *job.source;
  Cluster& dst = *job.target;
  const std::string where = "topic=" + topic + " on source broker:" + src.settings.address;
  if (!src.admin) return;
  auto marks = watermarks(src.admin->get(), topic, p);
  if (!marks) {
    core::log_error("startmainstreamwrite Cannot get offsets of " + where);
    return;
  }
  // The end of this call's range: what the last offsets recorded (the log's
  // records say so too); later messages are left to the next call.
  std::int64_t end = marks->second;
  {
    const auto entries = common::split(job.entry.lastoffsets, ':');
    if (static_cast<std::size_t>(p) < entries.size()) {
      const auto pair = common::split(entries[p], '_');
      if (pair.size() == 2)
        end = std::min<std::int64_t>(end, common::parse_whole(pair[1]).value_or(-2) + 1);
    }
  }
  std::int64_t start = job.resume < 0 ? marks->first : std::max(job.resume + 1, marks->first);
  if (start > end) {
    core::log_warn("startmainstreamwrite Oldest Offset EXCEEDS Newest Offset check " + where +
                   ", Oldest offset=" + std::to_string(start) +
                   ", Newest offset=" + std::to_string(end));
    return;
  }
  const std::int64_t total = end - start;
  if (total <= 0) return;

  Producer* producer = dst.copy.get();
  if (auto it = dst.small_batches.find(topic); it != dst.small_batches.end())
    producer = it->second.get();
  const std::int64_t limit =
      dst.limits.contains(topic) ? dst.limits.at(topic) : kDefaultMessageLimit;
  const std::string logt = log_topic(topic, p, src.settings.address, dst.settings.address);
  const std::string exct = exception_topic(topic, p, src.settings.address, dst.settings.address);

  auto consumer =
      SourceConsumer::open(src.config->snapshot(), src.settings.address, topic, p, start);
  if (!consumer) {
    core::log_error("startmainstreamwrite Cannot read " + where + " - " + consumer.error());
    return;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> slots;
  std::int64_t log_outstanding = 0;
  std::size_t inflight_bytes = 0;
  const std::size_t window = static_cast<std::size_t>(std::min<std::int64_t>(total, kInFlight));

  auto record_of = [&](const Slot& s) {
    LogRecordFields f;
    f.brokerfrom = src.settings.address;
    f.brokerto = dst.settings.address;
    f.topic = topic;
    f.frompartition = p;
    const bool written = s.err == RD_KAFKA_RESP_ERR_NO_ERROR && s.offset >= 0;
    f.topartition = written ? s.partition : -1;
    f.fromoffset = s.fromoffset;
    f.tooffset = written ? s.offset : -1;
    f.source_replication = job.entry.replication;
    f.source_partitions = job.entry.partitions;
    f.dest_replication = job.dest_replication;
    f.dest_partitions = job.dest_partitions;
    f.partitionchangeperc = plan.changepartitionperc;
    f.filter = plan.filter;
    const auto now = std::chrono::system_clock::now();
    f.unixtime = common::unix_nanos(now);
    f.timestamp = timestamp_with_fraction(now);
    f.kafkakey = core::GenerateRandomStringConsumer(30);
    f.servicenamefrom = plan.servicenamefrom;
    f.servicenameto = plan.servicenameto;
    f.sourcelastoffsets = job.entry.lastoffsets;
    f.totalrecords = total;
    f.source_sha1 = s.checksum;
    // What was sent is the value read; its digest is taken again here.
    f.dest_sha1 = written ? s.checksum : "";
    f.consumptioncount = s.count;
    f.produced = written;
    return f;
  };
  // Log records of the delivered prefix, in source order. Called with mu held.
  auto drain = [&](std::unique_lock<std::mutex>& lock) {
    while (!slots.empty() && slots.front()->done) {
      auto s = slots.front();
      slots.pop_front();
      inflight_bytes -= s->bytes;
      const LogRecordFields f = record_of(*s);
      const std::string text = log_record(f);
      if (!f.produced && core::tarvodebug() == "2")
        core::log_error("startmainstreamwrite Writing to Topic: " + topic + " on Broker: " +
                        dst.settings.address + " in Partition=" + std::to_string(f.topartition) +
                        ",Offset=" + std::to_string(f.tooffset));
      if (!dst.log) continue;
      log_outstanding++;
      lock.unlock();
      dst.log->send(f.produced ? logt : exct, 0, f.kafkakey.data(), f.kafkakey.size(), text,
                    nullptr, 0,
                    [&, key = f.kafkakey](rd_kafka_resp_err_t err, std::int32_t, std::int64_t) {
                      if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
                        core::log_warn("startmainstreamwrite Cannot write the log record " + key +
                                       " of " + topic + ": " + rd_kafka_err2str(err));
                      std::lock_guard g(mu);
                      log_outstanding--;
                      cv.notify_all();
                    });
      lock.lock();
    }
    cv.notify_all();
  };

  std::int64_t count = 0;
  std::int64_t last = start - 1;
  auto idle_since = Clock::now();
  while (last < end - 1) {
    MessagePtr m(rd_kafka_consumer_poll(consumer->get(), 200));
    if (!m) {
      if (Clock::now() - idle_since > kIdleLimit) {
        core::log_error("startmainstreamwrite No message within 10 seconds from " + where +
                        " at offset " + std::to_string(last + 1));
        break;
      }
      continue;
    }
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      core::log_error("startmainstreamwrite Cannot read " + where + " - " +
                      rd_kafka_message_errstr(m.get()));
      break;
    }
    idle_since = Clock::now();
    if (m->offset < start) continue;
    if (m->offset >= end) break;
    last = m->offset;
    const std::string_view value(static_cast<const char*>(m->payload), m->payload ? m->len : 0);
    auto slot = std::make_shared<Slot>();
    slot->fromoffset = m->offset;
    slot->count = ++count;
    slot->checksum = kafka::sha1_hex(std::string(value));
    slot->bytes = value.size() + m->key_len;
    rd_kafka_headers_t* headers = nullptr;
    std::size_t header_bytes = 0;
    if (rd_kafka_headers_t* hdrs = nullptr;
        rd_kafka_message_headers(m.get(), &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs != nullptr) {
      headers = rd_kafka_headers_copy(hdrs);
      const char* name = nullptr;
      const void* hv = nullptr;
      std::size_t hs = 0;
      for (std::size_t i = 0;
           rd_kafka_header_get_all(hdrs, i, &name, &hv, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR; i++)
        header_bytes += std::strlen(name) + hs + 8;
    }
    {
      std::unique_lock lock(mu);
      auto full = [&] {
        return slots.size() >= window || (!slots.empty() && inflight_bytes >= kInFlightBytes);
      };
      while (full()) {
        drain(lock);
        if (full()) cv.wait_for(lock, std::chrono::milliseconds(100));
      }
      slots.push_back(slot);
      inflight_bytes += slot->bytes;
    }
    const std::int64_t size =
        static_cast<std::int64_t>(value.size() + m->key_len + header_bytes) + kBatchOverhead;
    if (size > limit || producer == nullptr) {
      // The target would refuse it (and the messages batched with it): an
      // EXCEPTION record instead, in its place.
      if (headers) rd_kafka_headers_destroy(headers);
      std::unique_lock lock(mu);
      slot->done = true;
      slot->err =
          producer == nullptr ? RD_KAFKA_RESP_ERR__TRANSPORT : RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE;
      drain(lock);
      continue;
    }
    rd_kafka_timestamp_type_t tstype;
    const std::int64_t ts = rd_kafka_message_timestamp(m.get(), &tstype);
    const std::int32_t to_partition = plan.changepartitionperc == 0 ? p : RD_KAFKA_PARTITION_UA;
    producer->send(topic, to_partition, m->key, m->key_len, value, headers, ts < 0 ? 0 : ts,
                   [&, slot](rd_kafka_resp_err_t err, std::int32_t part, std::int64_t off) {
                     std::unique_lock lock(mu);
                     slot->done = true;
                     slot->err = err;
                     slot->partition = part;
                     slot->offset = off;
                     if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
                       core::log_error("startmainstreamwrite Writing to Topic: " + topic +
                                       " on Broker: " + dst.settings.address + " - " +
                                       rd_kafka_err2str(err));
                     cv.notify_all();
                   });
    std::unique_lock lock(mu);
    drain(lock);
  }
  std::unique_lock lock(mu);
  while (!slots.empty() || log_outstanding > 0) {
    cv.wait_for(lock, std::chrono::milliseconds(100));
    drain(lock);
  }
}

}  // namespace

// Records [start, end) of partition 0 of a topic, newest first.
std::vector<std::string> read_back_impl(const kafka::KafkaProperties& base,
                                        const std::string& address, const std::string& topic,
                                        std::int64_t start, std::int64_t end);

std::expected<void, CopyFailure> writestreamtobrokers(const WriteStreamRequest& request) {
  auto planned = plan_copy(request);
  if (!planned) return std::unexpected(planned.error());
  const CopyPlan& plan = *planned;

  // ---- clusters: one administration client each, the target's producers ----
  std::vector<Cluster> sources(plan.sources.size()), targets(plan.targets.size());
  auto setup = [](Cluster& c, const ClusterSettings& settings) {
    c.settings = settings;
    c.config = cluster_config(settings);
    auto admin = kafka::AdminClient::open({settings.address}, *c.config);
    if (!admin) {
      core::log_error("writestreamtobrokers " + open_failure(settings, admin.error(), "client"));
      return;
    }
    c.admin = std::move(*admin);
    c.brokers = broker_count(c.admin->get());
  };
  for (std::size_t k = 0; k < plan.sources.size(); k++) setup(sources[k], plan.sources[k]);
  for (std::size_t k = 0; k < plan.targets.size(); k++) {
    Cluster& t = targets[k];
    setup(t, plan.targets[k]);
    if (!t.admin) continue;
    auto log = Producer::open(t.settings.address, t.config->snapshot(), 1000000);
    if (!log)
      core::log_error("writestreamtobrokers " +
                      open_failure(t.settings, log.error(), "log producer"));
    else
      t.log = std::move(*log);
  }
  std::vector<std::size_t> usable;
  for (std::size_t k = 0; k < sources.size(); k++)
    if (sources[k].admin && targets[k].admin && targets[k].log) usable.push_back(k);
  if (usable.empty()) {
    const std::string text = "There is an error with the broker from and broker to information";
    core::log_error("writestreamtobrokers " + text);
    return std::unexpected(CopyFailure{text});
  }

  // ---- topics of each source ----
  std::map<std::size_t, std::vector<TopicEntry>> topics;
  for (std::size_t k : usable) {
    Cluster& s = sources[k];
    std::vector<std::pair<std::string, std::pair<int, int>>> chosen;  // name, (count, replication)
    if (plan.listed) {
      std::size_t j = 0;
      for (std::size_t i = 0; i < plan.sources.size() && i < plan.listed->size(); i++)
        if (plan.sources[i].address == s.settings.address) j = i;
      for (const auto& l : (*plan.listed)[j]) {
        const auto n = common::parse_whole(l.count);
        if (!n || *n < 1) continue;
        chosen.push_back({l.topic,
                          {static_cast<int>(*n),
                           static_cast<int>(common::parse_whole(l.replication).value_or(0))}});
      }
    } else {
      auto listing = kafka::list_topics(*s.admin);
      if (!listing) {
        core::log_error("writestreamtobrokers Cannot connect to Kafka cluster administrator");
        continue;
      }
      for (const auto& [name, l] : *listing)
        if (checktopicfilter(plan.filter, name))
          chosen.push_back({name, {l.num_partitions, l.replication_factor}});
    }
    for (const auto& [name, cr] : chosen) {
      TopicEntry e{name, cr.first, cr.second, s.settings.paired, ""};
      for (int p = 0; p < e.partitions; p++) {
        auto marks = watermarks(s.admin->get(), name, p);
        if (p) e.lastoffsets += ':';
        e.lastoffsets += std::to_string(p) + "_" + std::to_string(marks ? marks->second - 1 : -2);
      }
      topics[k].push_back(std::move(e));
    }
    if (core::tarvodebug() == "2") {
      std::string list;
      for (const auto& e : topics[k])
        list += e.topic + "," + std::to_string(e.partitions) + "," + std::to_string(e.replication) +
                "," + e.target + "," + e.lastoffsets + " ";
      core::log_info("writestreamtobrokers Source Broker=" + s.settings.address +
                     " contains topics=\n" + list);
    }
  }

  // ---- phase 1: target topics, migration topics, resume points ----
  std::vector<PartitionJob> jobs;
  for (std::size_t k : usable) {
    Cluster& s = sources[k];
    Cluster& t = targets[k];
    std::vector<kafka::NewTopicSpec> wanted;
    std::map<std::string, std::pair<int, int>> dest;  // count, replication
    for (const auto& e : topics[k]) {
      const int count = target_partitions(e.partitions, plan.changepartitionperc);
      const int replication = target_replication(e.replication, 0);
      dest[e.topic] = {count, replication};
      wanted.push_back({e.topic, count, replication});
    }
    const auto created = kafka::create_topics(*t.admin, wanted);
    std::vector<std::string> small;
    for (std::size_t i = 0; i < wanted.size(); i++) {
      const auto& name = wanted[i].name;
      if (created[i]) continue;
      if (created[i].error().code != RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
        core::log_error("startmainstreamwrite Cannot create topic:" + name +
                        " on broker:" + t.settings.address + " - " + created[i].error().reason);
        continue;
      }
      // An existing topic with fewer partitions than wanted is raised.
      const int real = partition_count(t.admin->get(), name);
      if (real > 0 && real < dest[name].first) {
        if (auto raised = kafka::create_partitions(*t.admin, name, dest[name].first); !raised)
          core::log_warn("Createtopicbroker - " + raised.error().reason);
      } else if (real > dest[name].first) {
        dest[name].first = real;
      }
    }
    std::vector<std::string> names;
    for (const auto& w : wanted) names.push_back(w.name);
    t.limits = message_limits(t.admin->get(), names);
    for (const auto& [name, limit] : t.limits)
      if (limit < kDefaultMessageLimit) small.push_back(name);
    auto copy = Producer::open(t.settings.address, t.config->snapshot(), 1000000);
    if (!copy)
      core::log_error("writestreamtobrokers " + open_failure(t.settings, copy.error(), "producer"));
    else
      t.copy = std::move(*copy);
    for (const auto& name : small)
      if (auto p = Producer::open(t.settings.address, t.config->snapshot(), t.limits[name]); p)
        t.small_batches[name] = std::move(*p);

    // The migration topics: one partition, replicated as far as the target allows.
    const int log_replication = std::clamp(t.brokers, 1, 3);
    std::vector<kafka::NewTopicSpec> logs;
    for (const auto& e : topics[k])
      for (int p = 0; p < e.partitions; p++) {
        logs.push_back(
            {log_topic(e.topic, p, s.settings.address, t.settings.address), 1, log_replication});
        logs.push_back({exception_topic(e.topic, p, s.settings.address, t.settings.address), 1,
                        log_replication});
      }
    const auto made = kafka::create_topics(*t.admin, logs);
    std::size_t i = 0;
    for (const auto& e : topics[k])
      for (int p = 0; p < e.partitions; p++, i += 2) {
        const bool log_ok =
            made[i] || made[i].error().code == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS;
        if (!log_ok) {
          core::log_error("startmainstreamwrite Cannot create topic:" + logs[i].name +
                          " on broker:" + t.settings.address + " - " + made[i].error().reason +
                          "; partition " + std::to_string(p) + " of " + e.topic + " is not copied");
          continue;
        }
        PartitionJob job{e, p, dest[e.topic].first, dest[e.topic].second, -1, &s, &t};
        if (!made[i]) {
          // The topic exists: its newest records say where the last call ended.
          auto marks = watermarks(t.admin->get(), logs[i].name, 0);
          if (!marks) {
            core::log_error("startmainstreamwrite Cannot get offset from topic: " + logs[i].name +
                            " on broker:" + t.settings.address + "; partition " +
                            std::to_string(p) + " of " + e.topic + " is not copied");
            continue;
          }
          std::vector<std::string> newest_first;
          std::int64_t upto = marks->second;
          std::int64_t chunk = 64;
          std::optional<std::int64_t> resume;
          while (!resume) {
            const std::int64_t from = std::max(marks->first, upto - chunk);
            auto more =
                read_back_impl(t.config->snapshot(), t.settings.address, logs[i].name, from, upto);
            newest_first.insert(newest_first.end(), more.begin(), more.end());
            upto = from;
            chunk *= 8;
            resume = resume_offset(newest_first, p, upto <= marks->first);
          }
          job.resume = *resume;
        } else {
          core::log_info("startmainstreamwrite Success creating topic:" + logs[i].name +
                         " on broker:" + t.settings.address);
        }
        jobs.push_back(std::move(job));
      }
  }

  // ---- phase 2: one source after another, its partitions on a few workers ----
  for (std::size_t k : usable) {
    std::vector<const PartitionJob*> mine;
    for (const auto& j : jobs)
      if (j.source == &sources[k]) mine.push_back(&j);
    core::rethrow_first(core::run_bounded(mine.size(), kPartitionWorkers,
                                          [&](std::size_t i) { copy_partition(*mine[i], plan); }));
  }
  core::log_info(
      "startmainstreamwrite Processing channel - attempting to produce unique messages to "
      "cluster(s) - if any");
  core::log_info("closeconns Closing open connections");
  return {};
}

std::vector<std::string> read_back_impl(const kafka::KafkaProperties& base,
                                        const std::string& address, const std::string& topic,
                                        std::int64_t start, std::int64_t end) {
  std::vector<std::string> out;
  if (end <= start) return out;
  auto consumer = SourceConsumer::open(base, address, topic, 0, start);
  if (!consumer) return out;
  std::int64_t last = start - 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (last < end - 1 && Clock::now() < deadline) {
    MessagePtr m(rd_kafka_consumer_poll(consumer->get(), 200));
    if (!m || m->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    if (m->offset >= end) break;
    last = m->offset;
    out.emplace_back(static_cast<const char*>(m->payload), m->payload ? m->len : 0);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tarvo::admin::streamwriter
