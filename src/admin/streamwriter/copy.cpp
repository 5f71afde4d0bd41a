// The copy side of the stream writer: clusters, target and migration topics,
// resume points, and the ordered copy of each partition.
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "admin/streamwriter/log_writer.hpp"
#include "admin/streamwriter/partition_reader.hpp"
#include "admin/streamwriter/producer.hpp"
#include "admin/streamwriter/streamwriter.hpp"
#include "admin/streamwriter/target_setup.hpp"
#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/bounded_run.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "kafka/topic_admin.hpp"

namespace tarvo::admin::streamwriter {

namespace {

// At most this many messages of one partition are on their way at once (the
// hand-over bound); partitions of one source are copied by this many workers.
constexpr std::size_t kInFlight = 100000;
// ... and at most this many bytes, so that large messages keep memory flat.
constexpr std::size_t kInFlightBytes = 8u << 20;
constexpr std::size_t kPartitionWorkers = 8;
// The copy producer has room for what the partition copies may have on their
// way at once (the window bounds each), so a send never waits for room behind
// other partitions. The log producer's smaller queue holds the copy back when
// the LOG falls behind: the window then fills with delivered messages waiting
// for their records.
constexpr std::size_t kCopyQueueBytes = (kPartitionWorkers + 1) * kInFlightBytes;
// The broker's default largest record batch (message.max.bytes).
constexpr std::int64_t kDefaultMessageLimit = 1048588;
// A partition read gives up after this long without a message.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// How long a message may wait for its delivery to the target (seconds).
constexpr std::int64_t kDefaultSendSeconds = 60;
// How long a partition whose target refused messages that fit its limit
// reads that limit again before it gives up on finding it lower.
constexpr auto kLimitReadFor = std::chrono::seconds(10);
// How soon a failed log producer that still holds records is purged again.
constexpr auto kPurgeAgain = std::chrono::milliseconds(200);
// At most this many source partitions in one call (0: no bound).
constexpr std::int64_t kDefaultMaxPartitions = 5000;

// A whole-number setting within [min, max]; another value keeps the default
// with a WARN line, so a typo neither lifts a bound nor stops the copy.
std::int64_t bounded_setting(const char* name, std::int64_t fallback, std::int64_t min,
                             std::int64_t max) {
  const std::string text = core::setting(name);
  if (text.empty()) return fallback;
  if (auto n = common::parse_whole(text); n && *n >= min && *n <= max) return *n;
  core::log_warn(std::string("writestreamtobrokers ") + name + "=" + text +
                 " is not a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ": " + std::to_string(fallback) + " is used");
  return fallback;
}

// Refusals of one message by the target (its size or form): that message
// gets an EXCEPTION record and the copy goes on. Every other failed delivery
// (time-outs, a target gone, refused access) ends the partition's copy in
// this call, and its LOG there: the next call starts again at that message.
bool refused_message(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE:
    case RD_KAFKA_RESP_ERR_INVALID_RECORD:
    case RD_KAFKA_RESP_ERR_INVALID_MSG:
    case RD_KAFKA_RESP_ERR_INVALID_TIMESTAMP:
      return true;
    default:
      return false;
  }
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

// A source cluster of the call: how it is reached (its own configuration,
// built from a copy of the settings) and one administration client, which
// lists its topics and reads its offsets. Each partition's reader is opened
// by the copy itself. (kafka::Brokerconfigto is the partition reader's record
// of its migration mode; the copy keeps these records of its own.)
struct Brokerconfigfrom {
  ClusterSettings settings;  // the address (Kafkacluster), switch, credentials, pairing
  std::shared_ptr<kafka::KafkaConfig> Kafkaconfig;
  std::unique_ptr<kafka::AdminClient> Client;
  int brokers = 0;
  std::string identity;  // target_identity of the cluster
  SetupWatch setup;      // started for a target only
};

// A target cluster: also its copy producer and its migration-log producers
// (one for each partition being copied; see log_writer.hpp).
struct Brokerconfigto : Brokerconfigfrom {
  std::unique_ptr<Producer> Mainproducerconn0;
  std::unique_ptr<LogProducers> Producertolog;
  // Topics whose record limit is below the default get a producer of their
  // own. Both maps are made by the set-up; while partitions copy, a limit
  // read again (see refresh_limit) changes them, under producers_mu, and the
  // producer it replaces stays open, for the partitions still sending on it,
  // among the retired until the call closes its producers.
  std::map<std::string, std::unique_ptr<Producer>> small_batches;
  std::map<std::string, std::int64_t> limits;
  std::vector<std::unique_ptr<Producer>> retired;
  mutable std::mutex producers_mu;
  // Set once a partition's copy stopped because the target took nothing
  // within the send bound: its other partitions stop or are not started, its
  // producers are closed without waiting, and everything the call still
  // waits on from this target ends by one deadline (`cut`): one send bound
  // after the first partition found it silent.
  std::atomic<bool> silent{false};
  Deadline cut;
  // Why: the first partition's reason (the one that found the silence).
  std::mutex cut_mu;
  std::string cut_why;
  // The earliest deadline of a partition that stopped for any reason: the
  // closing waits no longer for what is left.
  Deadline settle_by;

  // When the target last answered: a set-up request, or a delivery to one
  // of its producers.
  Clock::time_point last_answer() const {
    Clock::time_point at = setup.last_answer();
    {
      std::lock_guard g(producers_mu);
      for (const auto& [name, producer] : small_batches)
        if (producer) at = std::max(at, producer->taken_at());
    }
    if (Mainproducerconn0) at = std::max(at, Mainproducerconn0->taken_at());
    // The log producers' deliveries reach the watch (report_to).
    return at;
  }
  // Whether a set-up request was left unanswered after that: the target
  // has been silent since.
  bool owes() const { return setup.quiet_at() > last_answer(); }

  // Whether the target has answered nothing for the send bound.
  bool silent_for(Clock::duration bound) const { return Clock::now() - last_answer() >= bound; }

  // How long a question put to the target now (a producer opened) may
  // wait for its answer: until one send bound after its last answer, and
  // at least one attempt of the set-up's however long it has been quiet (a
  // target not asked is not silent: a slow source or a long read asks it
  // nothing), but never past the cut.
  std::chrono::milliseconds question_wait() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(cut.get() - Clock::now());
    const auto wait =
        std::max(setup.wait_to_limit(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                            setup.attempt() == Clock::duration::max()
                                                ? Clock::duration(std::chrono::seconds(5))
                                                : setup.attempt()));
    return std::max(std::chrono::milliseconds(0), std::min(wait, left));
  }

  // Whether the target has answered nothing of the set-up for the send
  // bound: it then counts as silent like a target that took no message, and
  // nothing more is waited for from it.
  bool setup_silent() {
    if (!silent && setup.silent()) {
      cut_for(
          "Broker: " + setup.silent_addresses(settings.address) + " answered nothing within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(setup.bound()).count()) +
          " seconds while the copy was set up");
      cut_at(Clock::now());
    }
    return silent;
  }

  // Whether the cluster did not make, within the bound, a topic (or
  // partitions) the set-up asked for, though its nodes answer: a controller
  // stopped holds every creation. The target is then cut like a silent one,
  // and the next call finds what the cluster made meanwhile.
  bool setup_not_made() {
    if (!silent) {
      const std::string why = setup.not_made();
      if (why.empty()) return false;
      cut_for(why);
      cut_at(Clock::now());
    }
    return silent;
  }

  // Reads the topic's record limit again, after the target refused as too
  // large a message that fitted the limit the set-up read (the limit was
  // lowered since): true when a producer whose batches fit a limit below
  // `used` now serves the topic. It is opened outside the lock: the
  // partitions' delivery callbacks and cuts take that lock meanwhile.
  bool refresh_limit(const std::string& topic, std::int64_t used, std::int64_t send_seconds) {
    auto lowered = [&] {
      const auto known = limits.find(topic);
      return known != limits.end() && known->second < used;
    };
    {
      std::lock_guard g(producers_mu);
      if (lowered()) return true;  // another partition of the topic read it
    }
    if (!Client || silent) return false;
    // A node may not have the change yet (a topic's settings reach the
    // nodes one by one): the limit is read again for a while.
    const auto until =
        Clock::now() + std::min<Clock::duration>(kLimitReadFor, std::chrono::seconds(send_seconds));
    std::map<std::string, std::int64_t> read;
    for (;;) {
      read = message_limits(Client->get(), {topic}, setup);
      const auto known = read.find(topic);
      if ((known != read.end() && known->second < used) || Clock::now() >= until || silent) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto now = read.find(topic);
    if (now == read.end() || now->second >= used) return false;
    auto p = Producer::open(setup.bootstrap(settings.address), Kafkaconfig->snapshot(), now->second,
                            send_seconds, kCopyQueueBytes, question_wait());
    if (!p) return false;
    setup.answered();
    (*p)->report_to(setup);
    std::lock_guard g(producers_mu);
    if (lowered()) {
      retired.push_back(std::move(*p));
      return true;
    }
    if (auto old = small_batches.find(topic); old != small_batches.end())
      retired.push_back(std::move(old->second));
    small_batches[topic] = std::move(*p);
    limits[topic] = now->second;
    return true;
  }

  // Notes why the target is cut, unless a reason is noted already; called
  // before cut_at, so that a partition that finds the target cut reads it.
  void cut_for(const std::string& why) {
    std::lock_guard g(cut_mu);
    if (cut_why.empty()) cut_why = why;
  }
  std::string cut_reason() {
    std::lock_guard g(cut_mu);
    return cut_why.empty() ? "the target is cut short" : cut_why;
  }

  void cut_at(Clock::time_point at) {
    silent = true;
    cut.lower(at);
    {
      std::lock_guard g(producers_mu);
      for (auto& [name, producer] : small_batches)
        if (producer) producer->cut(at);
      for (auto& producer : retired) producer->cut(at);
    }
    if (Mainproducerconn0) Mainproducerconn0->cut(at);
    if (Producertolog) Producertolog->cut(at);
  }
};

// Source address -> its record; source + "_" + target -> the target's record;
// source address -> its selected topics.
using Brokermapfrom = std::map<std::string, Brokerconfigfrom>;
using Brokermapto = std::map<std::string, Brokerconfigto>;
using Topicmap = std::map<std::string, std::vector<TopicEntry>>;

// " (node N at host:port left a request unanswered)" when one did: a line
// about a cluster whose other nodes answered names the one that did not.
std::string unanswered_by(const SetupWatch& watch) {
  const std::string node = watch.unanswering();
  return node.empty() ? "" : " (" + node + " left a request unanswered)";
}

std::string open_failure(const ClusterSettings& c, const std::string& reason, const char* what) {
  return std::string("Cannot create ") + what + " for broker=" + c.address + " - Error=" + reason;
}

// The cluster's topics with their partition counts and replication factors,
// from one metadata request (no configuration request per topic: a cluster
// of 10,000 topics answers this in one go); nullopt when it does not answer.
std::optional<std::map<std::string, std::pair<int, int>>> topic_layout(rd_kafka_t* rk) {
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 60000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::nullopt;
  std::map<std::string, std::pair<int, int>> out;
  for (int i = 0; i < md->topic_cnt; i++) {
    const rd_kafka_metadata_topic_t& t = md->topics[i];
    if (t.err != RD_KAFKA_RESP_ERR_NO_ERROR || t.partition_cnt < 1) continue;
    out[t.topic] = {t.partition_cnt, t.partitions[0].replica_cnt};
  }
  rd_kafka_metadata_destroy(md);
  return out;
}

// One partition to copy.
struct PartitionJob {
  Topoffset at;  // where to start and what the log records carry
  Brokerconfigfrom* source = nullptr;
  Brokerconfigto* target = nullptr;
};

std::string timestamp_with_fraction(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto frac = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count() /
                    100;  // 1/10,000 s
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%04d", static_cast<int>(frac));
  return common::timestamp_text(now) + buf;
}

// Whether the consumer's position in the partition is at or past `end`
// (the messages before it are all read or skipped).
bool read_past(rd_kafka_t* rk, const std::string& topic, int partition, std::int64_t end) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  bool past = false;
  if (rd_kafka_position(rk, list) == RD_KAFKA_RESP_ERR_NO_ERROR)
    past = list->elems[0].offset >= 0 && list->elems[0].offset >= end;
  rd_kafka_topic_partition_list_destroy(list);
  return past;
}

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
  bool maybe_written = false;   // failed, yet sent: the target may hold it
  Clock::time_point sent_at{};  // handed to the producer
  // Refused as too large though it fits the limit the set-up read: the
  // limit was lowered since. Not this message's fault: it is copied again
  // once the limit is read anew, and gets no EXCEPTION record.
  bool limit_changed = false;
  std::string value;  // kept only for the debug line of a delivered message
};

// What one partition's copy shares with its delivery callbacks. The
// callbacks hold it too, so a copy that stops waiting for a silent target
// may end while some of its messages have not been answered yet.
struct PartitionState {
  std::string topic, target, hosts;
  // " (its leader when the copy was set up: node <id> at <host:port>)", or
  // "": lines about what the target did not take name the node that was to
  // take it, since the target's address names the node the call named,
  // which may be live and answering.
  std::string led_by;
  int partition = 0;
  bool debug2 = false;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Slot>> slots;
  std::int64_t log_outstanding = 0;
  std::size_t inflight_bytes = 0;
  // Failed deliveries: the first gets its ERROR line, the rest are counted;
  // so are those that may be on the target all the same.
  std::int64_t failed = 0;
  std::int64_t unacknowledged = 0;
  std::int64_t log_failed = 0;
  // The failure that says why the LOG stopped: the first, unless the
  // target's own refusal of a record came after it. And whether the copy
  // stopped for it.
  struct LogFailure {
    std::string key, topic, why;
    bool refusal = false;
  };
  LogFailure log_failure;
  bool stopped_by_log = false;
  // ... of which the target may hold all the same, by topic (LOG, then
  // EXCEPTION); and whether the target refused a record of that topic. A
  // log producer keeps a topic's records in order and goes no further past
  // one refused (gap-less), and a node answers one connection's requests in
  // order: so once a topic refused a record, the records of it that failed
  // were all certainly not written, whatever the client says of those it
  // gave up on.
  std::int64_t log_maybe_written[2] = {0, 0};
  bool log_refused[2] = {false, false};
  std::int64_t log_maybe_written_total() const {
    return (log_refused[0] ? 0 : log_maybe_written[0]) +
           (log_refused[1] ? 0 : log_maybe_written[1]);
  }
  // Set once a LOG or EXCEPTION record of this partition failed: no later one
  // is sent in this call, so that none is acknowledged above it.
  bool log_broken = false;
  // The LOG and EXCEPTION records on their way, by the order they were
  // sent, with when and to which topic: one that waits for the send bound
  // stops the copy (the client itself never gives up on one): this
  // partition's alone while the target answers otherwise (its LOG topic
  // was deleted, say), the target's as one that takes nothing when it
  // answers nothing. And how many of them are EXCEPTION records: a LOG
  // record waits until those before it are acknowledged, since the client
  // keeps the order of one topic's records only.
  struct Waiting {
    Clock::time_point since;
    bool exception = false;
  };
  std::map<std::uint64_t, Waiting> log_waiting;
  std::uint64_t log_sends = 0;
  std::int64_t exceptions_waiting = 0;
  // Set once a message at the front of the window failed for a reason other
  // than a refusal of that message: the LOG of this call ends before it.
  // Messages delivered after it (the client goes on with later messages when
  // earlier ones time out) get no LOG record and are counted here.
  bool broken = false;
  std::int64_t unlogged = 0;
  // The unbroken run from the start of the range: how many messages were
  // handed on (delivered, or refused with an EXCEPTION record), the source
  // offset of the last one the target acknowledged, and how many of their
  // log records it acknowledged.
  std::int64_t handed_on = 0;
  std::int64_t acknowledged_through = -1;
  std::int64_t records_acknowledged = 0;
  // The highest source offset of a LOG record of this call that the target
  // acknowledged: the next call resumes after it (-1: none).
  std::int64_t logged_through = -1;
  // Set once the target refused as too large a message that fits the limit
  // the set-up read: the copy stops there, to go on once the limit is read
  // again.
  bool limit_changed = false;
  std::string stopped;     // why the target stopped taking messages ("" while it takes them)
  bool timed_out = false;  // ... because it took nothing within the send bound
  Clock::time_point taken = Clock::now();  // the last delivery the target took
  // Whether the target owes the call an answer since `taken`: its set-up
  // left a request unanswered, and the partition has had nothing from it
  // since. The silence is then counted from the target's last answer, not
  // from the partition's start.
  bool owed = false;
  Clock::time_point stopped_at{};
  Clock::duration send_bound{};
  // Once stopped: one send bound later nothing of this partition is waited
  // for any more (record writes included).
  Deadline deadline;
  // Set once a LOG or EXCEPTION record could not even be queued because
  // its log producer's queue stayed full for the send bound (the records
  // before it are not taken): its topic and since when. Such a record
  // waited the bound as surely as one sent and left unanswered, and is
  // told the same way (see check_silence).
  bool log_gave_up = false;
  Waiting gave_up_record;
  // Set once the partition's log producer has failed for good: what it
  // still holds is given up at once (see purge_failed_log), never waited for.
  bool log_fatal = false;
  Clock::time_point purged_at{};
  // How many bytes of messages may be on their way at once: as many as the
  // target takes well within the send bound. A message's time-out runs from
  // its send, so behind a full window of a target that takes little (a
  // topic whose small record limit makes small batches) the last messages
  // would time out while the target keeps taking the first: the time-out
  // would measure the queue in front of a message, not the target's
  // silence. The window grows while messages are acknowledged within an
  // eighth of the bound, and halves when one took more than a quarter of
  // it (once for each window sent since the last time it halved).
  std::size_t window_bytes = 0;
  std::size_t least_window_bytes = 0;
  Clock::time_point halved_at{};
};

bool timed_out_error(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT || err == RD_KAFKA_RESP_ERR__TIMED_OUT ||
         err == RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE;
}

// Whether the target acknowledged the message at an offset its LOG record
// can name.
bool delivered(const Slot& s) {
  return s.err == RD_KAFKA_RESP_ERR_NO_ERROR && s.offset >= 0;
}

// Whether a failed message's status is "not acknowledged" rather than "not
// written": the client timed it out (its delivery was not acknowledged in
// time), or gave up on it after sending it. Such a message may be on the
// target. A send that was never queued (our own give-up on a full queue) or
// that the target refused was certainly not written.
bool not_acknowledged(const Slot& s) {
  return s.maybe_written || s.err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT ||
         s.err == RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE;
}

// Whether the front of the window can be taken off it now: its message is
// answered, and its record need not wait. A LOG record waits for the
// EXCEPTION records before it (see PartitionState::exceptions_waiting): the
// window holds its message until their answers come, which needs st.mu, so
// whoever finds the front not ready must wait on st.cv (which gives the lock
// up) rather than look again at once. Under st.mu.
bool front_ready(const PartitionState& st) {
  if (st.slots.empty() || !st.slots.front()->done) return false;
  return !(delivered(*st.slots.front()) && !st.broken && st.exceptions_waiting > 0);
}

// Notes why the target stopped taking this partition's messages (the first
// reason holds). Under st.mu.
void stop_copy(PartitionState& st, const std::string& why, bool timed_out) {
  if (!st.stopped.empty()) return;
  st.stopped = why;
  st.timed_out = timed_out;
  st.stopped_at = Clock::now();
  st.deadline.lower(st.stopped_at + st.send_bound);
  st.cv.notify_all();
}

// The window after one message was acknowledged (see
// PartitionState::window_bytes): it grows by the message while messages
// come back within an eighth of the send bound, as many again for every
// window acknowledged so, and halves, down to a few batches, when one took
// more than a quarter of it, once for the messages sent before it halved.
// The window so holds at most about an eighth of a bound of the target's
// pace: a target that slows down to an eighth of it still takes every
// message within the bound (at a quarter and a half, a loaded target that
// slowed four times over for a few seconds cut a copy at a bound of 8).
// Under st.mu.
void fit_window(PartitionState& st, const Slot& s) {
  const Clock::time_point now = Clock::now();
  const Clock::duration took = now - s.sent_at;
  if (took > st.send_bound / 4) {
    if (s.sent_at < st.halved_at) return;
    st.window_bytes = std::max(st.least_window_bytes, st.window_bytes / 2);
    st.halved_at = now;
  } else if (took < st.send_bound / 8) {
    st.window_bytes = std::min(kInFlightBytes, st.window_bytes + std::max<std::size_t>(s.bytes, 1));
  }
}

// The copy of one partition's range, in the steps a reader follows: where
// the range lies and which producer takes it (prepare), the logger that
// writes the LOG beside the reading (drain), the read loop that hands each
// message on through the window, the final wait for the answers, and the
// lines that say how it ended. run() is false when the copy stopped before
// the range's end (the reason has its ERROR line), true when every message
// of the range was handed on (written, or refused with an EXCEPTION record).
// No wait is without a bound: when the target takes nothing of the
// partition within the send bound, the copy stops, and it waits at most
// that long again for the answers to what it sent; a target that went
// silent so is not sent the partitions that had not started.
class PartitionCopy {
 public:
  PartitionCopy(const PartitionJob& job, const CopyPlan& plan, std::int64_t send_seconds)
      : job_(job),
        plan_(plan),
        topic_(job.at.Topic),
        p_(job.at.Partition),
        src_(*job.source),
        dst_(*job.target),
        where_("topic=" + topic_ + " on source broker:" + src_.settings.address),
        send_seconds_(send_seconds),
        send_bound_(std::chrono::seconds(send_seconds)) {}
  PartitionCopy(const PartitionCopy&) = delete;
  PartitionCopy& operator=(const PartitionCopy&) = delete;
  // Also on a way out by exception: the logger must not wait for a reader
  // gone, and the log producer goes back to the target (closed unless every
  // record it was given was written), after the reader is closed: a
  // partition waiting for room takes it back up with the reader's room.
  ~PartitionCopy() {
    stop_logger();
    consumer_.reset();
    give_back_log();
  }

  bool run() {
    if (auto outcome = find_range()) return *outcome;
    if (!choose_producer() || !open_ends()) return false;
    start_state();
    start_logger();
    const bool complete = read_range();
    stop_logger();
    std::unique_lock lock(state_->mu);
    const std::int64_t unanswered = wait_for_answers(lock);
    return finish(complete, unanswered);
  }

 private:
  // ---- the range and the producer ----

  // The range [start_, end_) of this call; an outcome when nothing is to be
  // copied (or cannot be), nullopt when there is something to copy.
  std::optional<bool> find_range() {
    if (!src_.Client) return false;
    if (dst_.silent) {
      not_copied(dst_.cut_reason());
      return false;
    }
    // The set-up waited its bound for this target partition's leader: no second one.
    if (const auto why = dst_.setup.unled(topic_, p_);
        !why.empty() && plan_.changepartitionperc == 0) {
      not_copied(why);
      return false;
    }
    auto marks = watermarks(src_.Client->get(), topic_, p_);
    if (!marks) {
      core::log_error("startmainstreamwrite Cannot get offsets of " + where_ + " partition " +
                      std::to_string(p_));
      return false;
    }
    // The end of this call's range: what the last offsets recorded (the log's
    // records say so too); later messages are left to the next call.
    end_ = marks->second;
    const auto entries = common::split(job_.at.Lastoffsets, ':');
    if (static_cast<std::size_t>(p_) < entries.size()) {
      const auto pair = common::split(entries[p_], '_');
      if (pair.size() == 2)
        end_ = std::min<std::int64_t>(end_, common::parse_whole(pair[1]).value_or(-2) + 1);
    }
    // A source that answers the offsets' question with none (a partition
    // whose leader has just come back, say), or whose offsets could not be
    // read when the call began, gives no range: that partition is not
    // copied, and the reply says so, rather than taking it as one with
    // nothing to copy.
    if (marks->second < 0 || end_ < 0) {
      core::log_error("startmainstreamwrite Cannot get offsets of " + where_ + " partition " +
                      std::to_string(p_));
      return false;
    }
    start_ = job_.at.Offset < 0 ? marks->first : std::max(job_.at.Offset + 1, marks->first);
    if (start_ > end_) {
      core::log_warn("startmainstreamwrite Oldest Offset EXCEEDS Newest Offset check " + where_ +
                     ", Oldest offset=" + std::to_string(start_) +
                     ", Newest offset=" + std::to_string(end_));
      return true;
    }
    total_ = end_ - start_;
    if (total_ <= 0) return true;
    return std::nullopt;
  }

  // The copy producer (a topic whose record limit is below the default has
  // its own), the target topic's record limit and the LOG's topic names.
  bool choose_producer() {
    std::lock_guard g(dst_.producers_mu);
    producer_ = dst_.Mainproducerconn0.get();
    if (auto it = dst_.small_batches.find(topic_); it != dst_.small_batches.end())
      producer_ = it->second.get();
    const auto known_limit = dst_.limits.find(topic_);
    if (known_limit == dst_.limits.end()) {
      core::log_error("startmainstreamwrite Cannot read max.message.bytes of topic=" + topic_ +
                      " on target broker:" + dst_.settings.address + unanswered_by(dst_.setup));
      return false;
    }
    limit_ = known_limit->second;
    logt_ = log_topic(topic_, p_, src_.settings.address, dst_.settings.address);
    exct_ = exception_topic(topic_, p_, src_.settings.address, dst_.settings.address);
    return true;
  }

  // The producer of this partition's LOG and EXCEPTION records, its own for
  // the whole copy, and the reader of its source partition. Without a log
  // producer nothing copied could be logged: the partition waits for the
  // next call. Opening one asks the target, at least for one attempt while
  // the cut allows it: a target asked nothing for a while (a slow source, a
  // long read) is not silent for that, and only one that left this
  // question unanswered, and everything else for the send bound, is cut as
  // silent. When there is no room for the threads of either, the partition
  // waits for one that another partition of the call gives back.
  bool open_ends() {
    bool freed = false;
    // Whether this partition holds the pool's turn to try again after
    // waiting for room; given up as soon as the try is over.
    bool trying = false;
    const auto tried = [&] {
      if (trying) dst_.Producertolog->tried();
      trying = false;
    };
    for (;;) {
      if (dst_.silent) {
        tried();
        not_copied(dst_.cut_reason());
        return false;
      }
      std::string failure;
      auto log = dst_.Producertolog->take(dst_.question_wait());
      if (log) {
        auto consumer = SourceConsumer::open(src_.Kafkaconfig->snapshot(), {src_.settings.address},
                                             topic_, p_, start_);
        if (consumer) {
          tried();
          log_ = std::move(*log);
          consumer_.emplace(std::move(*consumer));
          return true;
        }
        // It has sent nothing: sound for the next partition.
        dst_.Producertolog->give_back(std::move(*log), true, false);
        tried();
        failure = "startmainstreamwrite Cannot read " + where_ + " - " + consumer.error();
        if (!for_want_of_threads(consumer.error())) {
          core::log_error(failure);
          return false;
        }
      } else {
        tried();
        const std::string why = "the log producer could not be opened: " + log.error().text;
        if (log.error().kind != OpenFailure::Kind::no_room) {
          not_copied(why);
          // A target that left this question unanswered after answering
          // nothing for the send bound is silent.
          if (log.error().kind == OpenFailure::Kind::unanswered && dst_.silent_for(send_bound_)) {
            dst_.cut_for(why);
            dst_.cut_at(Clock::now());
          }
          return false;
        }
        failure = not_copied_line(why);
      }
      trying = dst_.Producertolog->wait_for_room([this] { return dst_.silent.load(); }, freed);
      if (!trying) {
        core::log_error(failure);
        return false;
      }
    }
  }

  std::string not_copied_line(const std::string& why) const {
    return "startmainstreamwrite Not copying " + where_ + " partition " + std::to_string(p_) +
           ": " + why;
  }
  void not_copied(const std::string& why) const { core::log_error(not_copied_line(why)); }

  // Back to the target: kept for the next partition when every record it
  // was given was written, else closed.
  void give_back_log() {
    if (!log_) return;
    bool sound = false;
    {
      std::lock_guard g(state_->mu);
      const PartitionState& st = *state_;
      sound = st.log_outstanding == 0 && st.log_failed == 0 && !st.log_broken;
    }
    dst_.Producertolog->give_back(std::move(log_), sound);
  }

  void start_state() {
    PartitionState& st = *state_;
    st.topic = topic_;
    st.target = dst_.settings.address;
    st.partition = p_;
    st.send_bound = send_bound_;
    st.debug2 = core::tarvodebug() == "2";
    st.hosts = "_" + host_of(src_.settings.address) + "_" + host_of(dst_.settings.address);
    // A topic whose record limit makes small batches starts with a few of
    // them on their way, and the window grows as the target takes them.
    st.least_window_bytes = static_cast<std::size_t>(
        std::clamp<std::int64_t>(4 * limit_, 16 << 10, static_cast<std::int64_t>(kInFlightBytes)));
    st.window_bytes = static_cast<std::size_t>(
        std::clamp<std::int64_t>(16 * limit_, static_cast<std::int64_t>(st.least_window_bytes),
                                 static_cast<std::int64_t>(kInFlightBytes)));
    if (dst_.owes()) {
      st.owed = true;
      st.taken = dst_.last_answer();
    }
    window_ = static_cast<std::size_t>(std::min<std::int64_t>(total_, kInFlight));
    // The silence is this partition's: the target's other nodes may be
    // serving (a follower that stopped holds back the leader's answers, and
    // a leader that stopped those of its partitions only), so the line names
    // the partition and its leader as the set-up last saw it, not the node
    // the call named as silent.
    const std::string leader = dst_.setup.leader_of(topic_, p_);
    st.led_by = leader.empty() ? "" : " (its leader when the copy was set up: " + leader + ")";
    silence_ = "partition " + std::to_string(p_) + " of topic=" + topic_ + " took nothing within " +
               std::to_string(send_seconds_) + " seconds" + st.led_by;
  }

  // Whether the target has taken nothing of this partition within the send
  // bound while something was on its way, or another partition found it so:
  // the copy then stops, and from then on everything the call waits on from
  // this target ends by one deadline. A LOG or EXCEPTION record that waited
  // that long stops this partition alone while the target answers (see
  // log_stalled). A log producer that failed for good is given up on at once
  // (purge_failed_log). `lock` holds st.mu; it is given up while the target
  // is asked whether it answers, and while a failed producer is purged.
  void check_silence(std::unique_lock<std::mutex>& lock) {
    PartitionState& st = *state_;
    purge_failed_log(lock);
    if (st.stopped.empty()) {
      if (dst_.silent)
        stop_copy(st, dst_.cut_reason(), true);
      else if (const auto overdue = log_overdue(); overdue)
        log_stalled(lock, *overdue);
      else if (st.slots.empty() && st.log_outstanding == 0 && !st.owed)
        st.taken = Clock::now();  // nothing waits for the target
      else if (Clock::now() - st.taken >= send_bound_)
        stop_copy(st, silence_, true);
    }
    if (st.timed_out) {
      dst_.cut_for(st.stopped);
      dst_.cut_at(st.stopped_at + send_bound_);
    }
  }

  // The LOG or EXCEPTION record that has waited the send bound for its
  // answer (the oldest of those on their way), or the one that gave up
  // waiting that long for room in its producer's queue; nullopt while none
  // has. Under st.mu.
  std::optional<PartitionState::Waiting> log_overdue() const {
    const PartitionState& st = *state_;
    if (!st.log_waiting.empty() &&
        Clock::now() - st.log_waiting.begin()->second.since >= send_bound_)
      return st.log_waiting.begin()->second;
    if (st.log_gave_up) return st.gave_up_record;
    return std::nullopt;
  }

  // A LOG or EXCEPTION record of this partition has waited the send bound
  // for its answer. While the target answers (an answer that came after the
  // record was sent, and lately, or one to a question put to it now), the
  // fault is this partition's log topic (deleted, or its leader stopped):
  // its copy stops alone. A target that answers nothing is cut as one that
  // takes nothing. Under st.mu (given up while the target is asked).
  void log_stalled(std::unique_lock<std::mutex>& lock, const PartitionState::Waiting& overdue) {
    PartitionState& st = *state_;
    const std::string& to = overdue.exception ? exct_ : logt_;
    const bool answers = target_answers(lock, overdue.since, to);
    if (!st.stopped.empty()) return;  // stopped otherwise meanwhile
    if (!answers) {
      stop_copy(st, rd_kafka_err2str(RD_KAFKA_RESP_ERR__MSG_TIMED_OUT), true);
      return;
    }
    stop_copy(st,
              "its record in " + to + " was not acknowledged within " +
                  std::to_string(send_seconds_) +
                  " seconds, while Broker: " + dst_.settings.address + " answers",
              false);
  }

  // Whether the target answers while a record sent at `since` to `topic`
  // waits: an answer of any of its nodes that came after the record was
  // sent, within the last attempt, counts (one older than the record proves
  // nothing of it, and one long past nothing of now); else a question is
  // put to it now over new connections, first to nodes other than the one
  // that leads the record's topic (whose connection holds the record, and
  // which answers its requests in order), waiting about one set-up attempt,
  // outside st.mu. An answer counts for the whole call, as any answer of the
  // target does.
  bool target_answers(std::unique_lock<std::mutex>& lock, Clock::time_point since,
                      const std::string& topic) {
    const auto attempt =
        std::chrono::duration_cast<std::chrono::milliseconds>(dst_.setup.attempt());
    const Clock::time_point last = dst_.last_answer();
    if (last > since && Clock::now() - last < attempt) return true;
    const std::int32_t holder = dst_.setup.leader_id(topic, 0);
    lock.unlock();
    std::optional<bool> answered;
    if (dst_.Client)
      answered = answers_anew(*dst_.Client, dst_.setup, dst_.settings.address, holder, attempt);
    // No client could be made to ask (no room for its threads): the copy
    // producer's connections are asked instead.
    if (!answered) answered = producer_ != nullptr && producer_->cluster_answers(attempt);
    if (*answered) dst_.setup.answered();
    lock.lock();
    return *answered;
  }

  // Once the partition's log producer has failed for good it sends nothing
  // more, and a record it still holds in its queue would never be answered
  // (the LOG's records do not time out). The client purges its queues once
  // as it fails, but a record whose send passed the client's check just
  // before the failure reaches the queue after that purge and stays there
  // for good (and a request the target leaves unanswered puts its records
  // back there once it times out). So the partition gives up on what is
  // queued at once, and again while any record is still missing. The
  // answers then come through the callbacks, each counted as possibly
  // written where the client says so. Under st.mu (given up while purging).
  void purge_failed_log(std::unique_lock<std::mutex>& lock) {
    PartitionState& st = *state_;
    if (!st.log_fatal || st.log_outstanding == 0 || !log_) return;
    const auto now = Clock::now();
    if (now - st.purged_at < kPurgeAgain) return;
    st.purged_at = now;
    lock.unlock();
    log_->purge();
    lock.lock();
  }

  // ---- the LOG ----

  LogRecordFields record_of(const Slot& s) const {
    LogRecordFields f;
    f.brokerfrom = src_.settings.address;
    f.brokerto = dst_.settings.address;
    f.topic = topic_;
    f.frompartition = p_;
    const bool written = delivered(s);
    f.topartition = written ? s.partition : -1;
    f.fromoffset = s.fromoffset;
    f.tooffset = written ? s.offset : -1;
    f.source_replication = job_.at.Totalreplicationfrom;
    f.source_partitions = job_.at.Totalpartitionsfrom;
    f.dest_replication = job_.at.Totalreplication;
    f.dest_partitions = job_.at.Totalpartitions;
    f.partitionchangeperc = plan_.changepartitionperc;
    f.filter = plan_.filter;
    const auto now = std::chrono::system_clock::now();
    f.unixtime = common::unix_nanos(now);
    f.timestamp = timestamp_with_fraction(now);
    f.kafkakey = core::GenerateRandomStringConsumer(30);
    f.servicenamefrom = plan_.servicenamefrom;
    f.servicenameto = plan_.servicenameto;
    f.sourcelastoffsets = job_.at.Lastoffsets;
    f.totalrecords = total_;
    f.source_sha1 = s.checksum;
    // The text sent is the value read, byte for byte (the client copies it
    // as it stands), so its digest is the one the reader took.
    f.dest_sha1 = written ? s.checksum : "";
    f.consumptioncount = s.count;
    f.status = written               ? Delivery::produced
               : not_acknowledged(s) ? Delivery::not_acknowledged
                                     : Delivery::not_produced;
    return f;
  }

  // Log records of the answered front of the window, in source order: taken
  // off the window under the lock, then built and sent outside it, so
  // deliveries and the reader are not held up meanwhile. One drainer at a
  // time (the logger below, or the reader when there is none) keeps the LOG
  // in source order; a record is sent only once its message's delivery has
  // been reported.
  //
  // The LOG of a call holds only the unbroken run of messages delivered from
  // where the call started, since the next call resumes after its highest
  // record. Once a message fails for any reason other than a refusal of that
  // message (timed out, purged, not enough replicas, no producer), the copy
  // stops, and no later message gets a LOG record: the client goes on
  // delivering later messages after earlier ones time out, and a LOG record
  // of one of those would make the next call skip the failed ones. What
  // reached the target after the failure is copied again by the next call.
  // Every failed message gets its EXCEPTION record. The same holds of the
  // records themselves: the LOG is whole below its highest record, so once
  // one fails, no later one of the partition is sent and its copy stops.
  void drain(std::unique_lock<std::mutex>& lock) {
    PartitionState& st = *state_;
    std::vector<std::shared_ptr<Slot>> ready;
    bool freed = false;
    while (front_ready(st)) {
      const bool written = delivered(*st.slots.front());
      std::shared_ptr<Slot> s = std::move(st.slots.front());
      st.slots.pop_front();
      st.inflight_bytes -= s->bytes;
      freed = true;
      if (st.broken && written) {
        st.unlogged++;
        continue;
      }
      if (!st.broken && !written && (!refused_message(s->err) || s->limit_changed)) {
        st.broken = true;
        stop_copy(st, rd_kafka_err2str(s->err), timed_out_error(s->err));
      }
      // Copied again once the limit is read anew (or by the next call).
      if (s->limit_changed) continue;
      if (!st.broken) {
        st.handed_on++;
        if (written) st.acknowledged_through = s->fromoffset;
      }
      st.log_outstanding++;
      if (!written) st.exceptions_waiting++;
      ready.push_back(std::move(s));
    }
    if (freed) st.cv.notify_all();  // room in the window
    if (ready.empty()) return;
    lock.unlock();
    for (auto& s : ready) send_record(std::move(s));
    lock.lock();
  }

  // The LOG or EXCEPTION record of one answered message. Outside st.mu.
  void send_record(std::shared_ptr<Slot> s) {
    PartitionState& st = *state_;
    const LogRecordFields f = record_of(*s);
    const std::string text = log_record(f);
    const bool produced = f.status == Delivery::produced;
    if (!produced && st.debug2)
      core::log_error("startmainstreamwrite Writing to Topic: " + topic_ + " on Broker: " +
                      dst_.settings.address + " in Partition=" + std::to_string(f.topartition) +
                      ",Offset=" + std::to_string(f.tooffset));
    std::uint64_t id = 0;
    {
      // After a record that failed, none goes out: the LOG of this call
      // ends before it.
      std::lock_guard g(st.mu);
      if (st.log_broken) {
        st.log_outstanding--;
        if (!produced) st.exceptions_waiting--;
        return;
      }
      id = ++st.log_sends;
      st.log_waiting.emplace(id, PartitionState::Waiting{Clock::now(), !produced});
    }
    const std::string& to = produced ? logt_ : exct_;
    log_->send(
        to, 0, f.kafkakey.data(), f.kafkakey.size(), text, nullptr, 0,
        [state = state_, s, id, key = f.kafkakey, produced, to, log = log_.get(),
         bound = send_bound_](rd_kafka_resp_err_t err, std::int32_t, std::int64_t offset,
                              bool maybe_written) {
          PartitionState& st = *state;
          std::unique_lock lock(st.mu);
          st.log_waiting.erase(id);
          if (!produced) st.exceptions_waiting--;
          bool purge = false;
          if (err == RD_KAFKA_RESP_ERR__TIMED_OUT && !st.stopped.empty()) {
            // Not queued because the copy had stopped and its wait was over:
            // given up, as what is left at the end is, and no fault of the
            // log's. None after it is sent either.
            st.log_broken = true;
          } else if (err == RD_KAFKA_RESP_ERR__TIMED_OUT) {
            // Not queued: its producer's queue stayed full for the send
            // bound, the records before it not taken. It has waited the
            // bound like a record sent and left unanswered, and is told the
            // same way: the waits find out whether the target answers (see
            // check_silence). None after it is sent.
            st.log_broken = true;
            if (!st.log_gave_up) {
              st.log_gave_up = true;
              st.gave_up_record = {Clock::now() - bound, !produced};
            }
          } else if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
            // A record failed because its producer had turned fatal: the
            // reason is what made it so. A producer that has sends nothing
            // more: what it still holds is given up at once.
            std::string why = rd_kafka_err2str(err);
            if (auto fatal = log->fatal()) {
              if (err == RD_KAFKA_RESP_ERR__FATAL) why = *fatal;
              purge = !st.log_fatal;
              st.log_fatal = true;
            }
            // The target's own refusal says best why the records failed;
            // the client may report those it gave up on after it first.
            const bool refusal = err > RD_KAFKA_RESP_ERR_NO_ERROR;
            if (st.log_failed++ == 0 || (refusal && !st.log_failure.refusal))
              st.log_failure = {key, to, why, refusal};
            const int which = produced ? 0 : 1;
            if (maybe_written) st.log_maybe_written[which]++;
            if (refusal) st.log_refused[which] = true;
            // The records after it are not sent: the copy of this partition
            // stops, and the next call resumes below the failed record.
            st.log_broken = true;
            const std::string stop =
                "its record in " + st.log_failure.topic + " was not written: " + st.log_failure.why;
            if (st.stopped.empty()) {
              stop_copy(st, stop, false);
              st.stopped_by_log = true;
            } else if (st.stopped_by_log) {
              st.stopped = stop;
            }
          } else {
            st.taken = Clock::now();
            st.owed = false;
            st.records_acknowledged++;
            if (produced) st.logged_through = std::max(st.logged_through, s->fromoffset);
            if (produced && st.debug2)
              core::log_info("startmainstreamwrite Success Writing: " + s->value +
                             " to Topic: " + st.topic + " on Broker: " + st.target +
                             ".  Updated Log file: " + st.topic + "_log_" +
                             std::to_string(st.partition) + st.hosts +
                             ", log offset=" + std::to_string(offset));
          }
          s->value.clear();
          st.log_outstanding--;
          if (purge) st.purged_at = Clock::now();
          st.cv.notify_all();
          lock.unlock();
          // On the producer's own poller, which outlives no callback of it:
          // the answers to what is purged come through here later.
          if (purge) log->purge();
        },
        &st.deadline);
  }

  // The logger writes the LOG while the reader goes on reading and sending:
  // the two halves of the copy overlap instead of taking turns. Without a
  // thread for it, the reader drains as it goes.
  void start_logger() {
    try {
      logger_ = std::jthread([this] {
        PartitionState& st = *state_;
        std::unique_lock lock(st.mu);
        for (;;) {
          drain(lock);
          // Once the reading is over, the reader waits for the rest itself
          // (within its bound): the logger must not wait for a silent target.
          // A front that is answered but must wait (for the EXCEPTION records
          // before it) is waited for like one not answered: looking again
          // without giving up the lock would hold back the very answers it
          // waits for, and every other user of the partition's lock.
          const bool front_waits = !front_ready(st);
          if (!reading_ && front_waits) return;
          if (front_waits) st.cv.wait_for(lock, std::chrono::milliseconds(100));
        }
      });
    } catch (const std::system_error&) {
    }
    own_logger_ = logger_.joinable();
  }

  void stop_logger() {
    {
      std::lock_guard g(state_->mu);
      reading_ = false;
    }
    state_->cv.notify_all();
    if (logger_.joinable()) logger_.join();
  }

  // ---- the read loop ----

  // Reads the range and hands each message on; false when the reading
  // stopped before the range's end.
  bool read_range() {
    std::int64_t last = start_ - 1;
    auto idle_since = Clock::now();
    while (last < end_ - 1) {
      if (target_stopped()) return false;
      MessagePtr m(rd_kafka_consumer_poll(consumer_->get(), 200));
      if (!m) {
        if (read_past(consumer_->get(), topic_, p_, end_)) return true;
        if (Clock::now() - idle_since > kIdleLimit) {
          core::log_error("startmainstreamwrite No message within 10 seconds from " + where_ +
                          " at offset " + std::to_string(last + 1));
          return false;
        }
        continue;
      }
      // Transaction markers and aborted messages take offsets that no
      // consumer is given, so the last offset of a range may never arrive:
      // the range is read whole once the partition's end is at or past the
      // range end.
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
        if (m->offset >= end_) return true;
        continue;
      }
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        core::log_error("startmainstreamwrite Cannot read " + where_ + " - " +
                        rd_kafka_message_errstr(m.get()));
        return false;
      }
      idle_since = Clock::now();
      if (m->offset < start_) continue;
      if (m->offset >= end_) return true;
      if (!hand_on(*m)) return false;
      last = m->offset;
    }
    return true;
  }

  bool target_stopped() {
    std::unique_lock lock(state_->mu);
    check_silence(lock);
    return !state_->stopped.empty();
  }

  // Waits for room in the window, while the target takes something, and
  // puts the slot there; false when the copy stopped meanwhile.
  bool take_room(const std::shared_ptr<Slot>& slot) {
    PartitionState& st = *state_;
    std::unique_lock lock(st.mu);
    auto full = [&] {
      return st.slots.size() >= window_ ||
             (!st.slots.empty() && st.inflight_bytes >= st.window_bytes);
    };
    while (full() && st.stopped.empty()) {
      if (!own_logger_) drain(lock);
      if (full()) st.cv.wait_for(lock, std::chrono::milliseconds(100));
      check_silence(lock);
    }
    if (!st.stopped.empty()) return false;
    st.slots.push_back(slot);
    st.inflight_bytes += slot->bytes;
    return true;
  }

  // One message of the range: a slot in the window, then its send (or, for
  // one the target would refuse, its EXCEPTION record in its place). False
  // when the copy stopped before it was sent.
  bool hand_on(rd_kafka_message_t& m) {
    PartitionState& st = *state_;
    const std::string_view value(static_cast<const char*>(m.payload), m.payload ? m.len : 0);
    auto slot = std::make_shared<Slot>();
    slot->fromoffset = m.offset;
    slot->bytes = value.size() + m.key_len;
    if (!take_room(slot)) return false;
    slot->count = ++count_;
    slot->checksum = kafka::sha1_hex(std::string(value));
    if (st.debug2) slot->value = value;
    rd_kafka_headers_t* headers = nullptr;
    std::size_t header_bytes = 0;
    if (rd_kafka_headers_t* hdrs = nullptr;
        rd_kafka_message_headers(&m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs != nullptr) {
      headers = rd_kafka_headers_copy(hdrs);
      const char* name = nullptr;
      const void* hv = nullptr;
      std::size_t hs = 0;
      for (std::size_t i = 0;
           rd_kafka_header_get_all(hdrs, i, &name, &hv, &hs) == RD_KAFKA_RESP_ERR_NO_ERROR; i++)
        header_bytes += std::strlen(name) + hs + 8;
    }
    const std::int64_t size =
        static_cast<std::int64_t>(value.size() + m.key_len + header_bytes) + kBatchOverhead;
    if (size > limit_ || producer_ == nullptr) {
      // The target would refuse it (and the messages batched with it): an
      // EXCEPTION record instead, in its place. Without a copy producer
      // nothing can be written: that message's EXCEPTION record ends the copy.
      if (headers) rd_kafka_headers_destroy(headers);
      std::unique_lock lock(st.mu);
      slot->done = true;
      slot->err = producer_ == nullptr ? RD_KAFKA_RESP_ERR__TRANSPORT
                                       : RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE;
      if (producer_ == nullptr) stop_copy(st, "no copy producer is open for the target", false);
      if (own_logger_)
        st.cv.notify_all();
      else
        drain(lock);
      return true;
    }
    rd_kafka_timestamp_type_t tstype;
    const std::int64_t ts = rd_kafka_message_timestamp(&m, &tstype);
    const std::int32_t to_partition = plan_.changepartitionperc == 0 ? p_ : RD_KAFKA_PARTITION_UA;
    slot->sent_at = Clock::now();
    producer_->send(
        topic_, to_partition, m.key, m.key_len, value, headers, ts < 0 ? 0 : ts,
        [state = state_, slot, size, limit = limit_](rd_kafka_resp_err_t err, std::int32_t part,
                                                     std::int64_t off, bool maybe_written) {
          PartitionState& st = *state;
          std::unique_lock lock(st.mu);
          slot->done = true;
          slot->err = err;
          slot->partition = part;
          slot->offset = off;
          // Delivered without an offset: on the target, yet its
          // LOG record could not name it.
          slot->maybe_written = maybe_written || (err == RD_KAFKA_RESP_ERR_NO_ERROR && off < 0);
          if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
            st.taken = Clock::now();
            st.owed = false;
            fit_window(st, *slot);
          } else if ((err == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE ||
                      err == RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE) &&
                     size <= limit) {
            // The message fits: the target's limit was lowered after the
            // set-up read it (its batches, made for the old limit, are
            // refused whole). Not a refusal of this message.
            slot->limit_changed = true;
            st.limit_changed = true;
            stop_copy(st,
                      std::string(rd_kafka_err2str(err)) + " for a message of " +
                          std::to_string(size) + " bytes, within the limit of " +
                          std::to_string(limit) + " bytes that topic=" + st.topic +
                          " had as the copy was set up: its limit was lowered since",
                      false);
          } else {
            if (not_acknowledged(*slot)) st.unacknowledged++;
            if (st.failed++ == 0)
              core::log_error("startmainstreamwrite Writing to Topic: " + st.topic +
                              " on Broker: " + st.target + " - " + rd_kafka_err2str(err) +
                              (not_acknowledged(*slot) ? st.led_by : std::string()));
            if (!refused_message(err)) stop_copy(st, rd_kafka_err2str(err), timed_out_error(err));
          }
          st.cv.notify_all();
        },
        &st.deadline);
    if (!own_logger_) {
      std::unique_lock lock(st.mu);
      drain(lock);
    }
    return true;
  }

  // ---- the end ----

  // The logger has written the records of every message on its way that is
  // answered; what is left is their delivery. Once the copy has stopped,
  // the answers still missing are waited for at most the send bound, and no
  // longer than the target's deadline once it stopped taking messages.
  // Returns how many messages and records got no answer. Under st.mu.
  std::int64_t wait_for_answers(std::unique_lock<std::mutex>& lock) {
    PartitionState& st = *state_;
    while (!st.slots.empty() || st.log_outstanding > 0) {
      check_silence(lock);
      const auto now = Clock::now();
      auto until = now + std::chrono::milliseconds(100);
      if (!st.stopped.empty()) {
        const auto by = std::min(st.deadline.get(), dst_.cut.get());
        if (now >= by) return static_cast<std::int64_t>(st.slots.size()) + st.log_outstanding;
        until = std::min(until, by);
      }
      st.cv.wait_until(lock, until);
      drain(lock);
    }
    return 0;
  }

  // The lines of the partition's end, and whether its range was copied.
  // Under st.mu.
  bool finish(bool complete, std::int64_t unanswered) {
    PartitionState& st = *state_;
    const std::string of = " of topic=" + topic_ + " partition " + std::to_string(p_);
    const std::string& to = dst_.settings.address;
    // What the target may hold is said apart from what it certainly does not.
    const std::int64_t not_written = st.failed - st.unacknowledged;
    if (st.failed > 1 && not_written > 0)
      core::log_error("startmainstreamwrite " + std::to_string(not_written) + " messages" + of +
                      " were not written to Broker: " + to);
    if (st.failed > 1 && st.unacknowledged > 0)
      core::log_error("startmainstreamwrite " + std::to_string(st.unacknowledged) + " messages" +
                      of + " were not acknowledged in time by Broker: " + to + st.led_by +
                      "; they may be on it, and the next call copies them again");
    if (st.unlogged > 0)
      core::log_warn("startmainstreamwrite " + std::to_string(st.unlogged) + " messages" + of +
                     " reached Broker: " + to +
                     " after an earlier one failed; they have no LOG record, and the next call "
                     "copies them again");
    // One line per partition (a target gone would otherwise give one for
    // every record on its way), naming the log topic and why: a topic that
    // refuses its records stops its own partition alone, since the
    // producer is the partition's own.
    if (st.log_failed > 0)
      core::log_warn("startmainstreamwrite Cannot write the log record " + st.log_failure.key +
                     " of " + topic_ + " partition " + std::to_string(p_) + " to " +
                     st.log_failure.topic + ": " + st.log_failure.why);
    // A record the client had sent before it failed may still be written
    // once the target answers again (a frozen target writes what it had
    // taken when it goes on); the client says which those are.
    if (const std::int64_t maybe = st.log_maybe_written_total(); maybe > 0)
      core::log_warn("startmainstreamwrite " + std::to_string(maybe) + " log records" + of +
                     " were not acknowledged in time by Broker: " + to +
                     "; they may still be written there");
    if (unanswered > 0)
      core::log_warn("startmainstreamwrite " + std::to_string(unanswered) +
                     " messages and log records" + of + " got no answer from Broker: " + to +
                     st.led_by + "; the next call copies again what the log does not hold");
    if (st.stopped.empty()) return complete;
    // A target that took nothing for the bound is sent no more partitions;
    // closing waits for nothing of this partition past its deadline.
    if (st.timed_out) {
      dst_.cut_for(st.stopped);
      dst_.cut_at(st.stopped_at + send_bound_);
    }
    dst_.settle_by.lower(st.deadline.get());
    // A stop that came when every message of the range and its log record
    // were acknowledged already (another partition found the target silent)
    // cut nothing of this one.
    if (!st.broken && unanswered == 0 && st.log_failed == 0 && st.handed_on == total_ &&
        st.records_acknowledged == st.handed_on)
      return true;
    // What was delivered has its LOG record (when the log could take it);
    // the next call starts after the last one. The offset named is that of
    // the last message the target acknowledged in order (start - 1: none).
    // The LOG may end below it (records still on their way when the target
    // stopped): the next call resumes after the last record written, and
    // copies the messages between again.
    const std::int64_t through = st.acknowledged_through < 0 ? start_ - 1 : st.acknowledged_through;
    const std::int64_t resume = std::max(st.logged_through, start_ - 1);
    const std::string next = resume >= through
                                 ? "the next call resumes after it"
                                 : "the next call resumes after offset " + std::to_string(resume) +
                                       ", the last its LOG holds, and copies offsets " +
                                       std::to_string(resume + 1) + " to " +
                                       std::to_string(through) + " again";
    // A limit lowered since the set-up stops the copy only until the limit
    // is read again (copy_partition says what came of it).
    const std::string line = "startmainstreamwrite Stopped copying " + where_ + " partition " +
                             std::to_string(p_) + " to Broker: " + to + " after offset " +
                             std::to_string(through) +
                             " (the last message it acknowledged in order; the range ends at " +
                             std::to_string(end_ - 1) + "; " + next + "): " + st.stopped;
    if (st.limit_changed)
      core::log_warn(line);
    else
      core::log_error(line);
    return false;
  }

 public:
  // After run(): whether the copy stopped at a message that fitted the
  // limit the set-up read, the limit it used, and the last source offset
  // its LOG holds (where a copy made again starts after).
  bool limit_changed() const {
    std::lock_guard g(state_->mu);
    return state_->limit_changed;
  }
  std::int64_t limit() const { return limit_; }
  std::int64_t logged_through() const {
    std::lock_guard g(state_->mu);
    return std::max(state_->logged_through, start_ - 1);
  }
  const std::string& where() const { return where_; }

 private:
  const PartitionJob& job_;
  const CopyPlan& plan_;
  const std::string& topic_;
  const int p_;
  Brokerconfigfrom& src_;
  Brokerconfigto& dst_;
  const std::string where_;
  const std::int64_t send_seconds_;
  const Clock::duration send_bound_;
  std::int64_t start_ = 0, end_ = 0, total_ = 0;
  Producer* producer_ = nullptr;
  // This partition's own log producer, from the target's pool.
  std::unique_ptr<Producer> log_;
  std::int64_t limit_ = 0;
  std::string logt_, exct_;
  std::optional<SourceConsumer> consumer_;
  std::size_t window_ = 0;
  std::string silence_;
  std::int64_t count_ = 0;  // messages handed on, the count their records carry
  // Shared with the delivery callbacks, which may outlive the copy: one that
  // stops waiting for a silent target ends while some answers are missing.
  const std::shared_ptr<PartitionState> state_ = std::make_shared<PartitionState>();
  bool reading_ = true;  // guarded by state_->mu
  bool own_logger_ = false;
  std::jthread logger_;
};

// A copy that stopped because the target's limit was lowered after the
// set-up read it is made again this many times, each after reading it anew.
constexpr int kLimitRereads = 2;

bool copy_partition(const PartitionJob& job, const CopyPlan& plan, std::int64_t send_seconds) {
  PartitionJob at = job;
  for (int reread = 0;; reread++) {
    PartitionCopy copy(at, plan, send_seconds);
    if (copy.run()) return true;
    if (!copy.limit_changed()) return false;
    const std::string partition = " partition " + std::to_string(at.at.Partition);
    if (reread == kLimitRereads ||
        !at.target->refresh_limit(at.at.Topic, copy.limit(), send_seconds)) {
      core::log_error("startmainstreamwrite Stopped copying " + copy.where() + partition +
                      ": its target refused as too large messages that fit the limit read at "
                      "the set-up, and no lower limit could be read since; the next call reads "
                      "it again");
      return false;
    }
    at.at.Offset = copy.logged_through();
    core::log_info("startmainstreamwrite Copying " + copy.where() + partition +
                   " again after offset " + std::to_string(at.at.Offset) +
                   ": its target's limit, read again, is lower than at the set-up");
  }
}

// Closes every client and producer of the call and empties the maps. The
// producers go first, so their last log records are delivered (or time out)
// while the administration clients still stand. All producers share one
// deadline of the send bound, or the earlier deadline of a partition of
// theirs that stopped (it has waited its bound already); those of a target
// that went silent do not wait, and what they hold is purged.
void closeconns(Brokermapfrom& brokermapfrom, Brokermapto& brokermapto, Topicmap& topicmap,
                std::int64_t send_seconds) {
  core::log_info("closeconns Closing open connections");
  const auto bound = Clock::now() + std::chrono::seconds(send_seconds);
  for (auto& [key, t] : brokermapto) {
    const auto deadline = std::min({bound, t.settle_by.get(), t.cut.get()});
    auto close = [&](std::unique_ptr<Producer>& producer) {
      if (producer) producer->close(deadline, t.silent);
      producer.reset();
    };
    for (auto& [name, producer] : t.small_batches) close(producer);
    t.small_batches.clear();
    for (auto& producer : t.retired) close(producer);
    t.retired.clear();
    close(t.Mainproducerconn0);
    if (t.Producertolog) t.Producertolog->close(deadline, t.silent);
    t.Producertolog.reset();
    t.Client.reset();
  }
  for (auto& [address, s] : brokermapfrom) s.Client.reset();
  brokermapto.clear();
  brokermapfrom.clear();
  topicmap.clear();
}

// The partitions whose copy did not reach the end of its range, which the
// reply names: a caller that hears only a count cannot tell which topic to
// look at. Partition tasks add to it from several threads.
class CutPartitions {
 public:
  void add(const std::string& topic, int partition) {
    std::lock_guard g(mu_);
    count_++;
    of_[topic].insert(partition);
  }
  std::int64_t count() const {
    std::lock_guard g(mu_);
    return count_;
  }
  // "topic=a partitions 0-2,5; topic=b partition 1": runs of partitions as ranges.
  std::string names() const {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& [topic, parts] : of_) {
      std::string runs;
      for (auto it = parts.begin(); it != parts.end();) {
        const int first = *it;
        int last = first;
        for (++it; it != parts.end() && *it == last + 1; ++it) last = *it;
        runs += (runs.empty() ? "" : ",") + std::to_string(first) +
                (last > first ? "-" + std::to_string(last) : "");
      }
      out += (out.empty() ? "" : "; ") + std::string("topic=") + topic +
             (parts.size() > 1 ? " partitions " : " partition ") + runs;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::int64_t count_ = 0;
  std::map<std::string, std::set<int>> of_;
};

// The copy of every selected topic: target topics, migration topics and
// resume points (phase 1), then each source's partitions (phase 2), then
// closeconns. Notes in `cut` each partition whose copy did not reach the end
// of its range.
void startmainstreamwrite(Topicmap& topicmap, Brokermapfrom& brokermapfrom,
                          Brokermapto& brokermapto, const CopyPlan& plan, std::int64_t send_seconds,
                          CutPartitions& cut) {
  core::log_info("startmainstreamwrite");
  std::map<std::string, Topoffset> topicoffsetmap;
  auto offset_key = [](const std::string& from, const std::string& topic, int p) {
    return from + "_" + topic + "_" + std::to_string(p);
  };

  // ---- phase 1 ----
  for (auto& [from, entries] : topicmap) {
    Brokerconfigfrom& s = brokermapfrom.at(from);
    Brokerconfigto& t = brokermapto.at(from + "_" + s.settings.paired);
    // Every wait of this target's set-up from here on is bounded by its watch.
    t.setup.start(std::chrono::seconds(send_seconds));
    // A target that answered nothing for the send bound while the call set
    // up: none of these partitions is copied, and nothing more is asked.
    auto not_set_up = [&](const TopicEntry& e, int p) {
      core::log_error("startmainstreamwrite Not copying topic=" + e.topic + " on source broker:" +
                      from + " partition " + std::to_string(p) + ": " + t.cut_reason());
    };
    auto none_set_up = [&] {
      for (const auto& e : entries)
        for (int p = 0; p < e.partitions; p++) not_set_up(e, p);
      for (const auto& e : entries)
        for (int p = 0; p < e.partitions; p++) cut.add(e.topic, p);
    };
    std::vector<kafka::NewTopicSpec> wanted;
    for (const auto& e : entries)
      wanted.push_back({e.topic, target_partitions(e.partitions, plan.changepartitionperc),
                        target_replication(e.replication, 0)});
    const auto created = Createtopicbroker(t.Client, wanted, true, false, t.brokers, t.setup);
    if (t.setup_silent() || t.setup_not_made()) {
      none_set_up();
      continue;
    }
    std::map<std::string, int> dest_count;
    std::vector<std::string> names, small;
    for (std::size_t i = 0; i < wanted.size(); i++) {
      const auto& name = wanted[i].name;
      names.push_back(name);
      dest_count[name] = wanted[i].partitions;
      if (created[i] == -1)
        core::log_error("startmainstreamwrite Cannot create topic:" + name +
                        " on broker:" + t.settings.address);
      // A topic that has more partitions than wanted keeps them; its log
      // records say how many it has.
      if (created[i] == 0)
        dest_count[name] =
            std::max(dest_count[name], partition_count(t.Client->get(), name, t.setup));
    }
    if (!t.setup_silent()) t.limits = message_limits(t.Client->get(), names, t.setup);
    for (const auto& [name, limit] : t.limits)
      if (limit < kDefaultMessageLimit) small.push_back(name);
    auto open_producer = [&](std::int64_t batch_limit) {
      auto p = Producer::open(t.setup.bootstrap(t.settings.address), t.Kafkaconfig->snapshot(),
                              batch_limit, send_seconds, kCopyQueueBytes, t.setup.wait_to_limit());
      if (p) {
        t.setup.answered();
        (*p)->report_to(t.setup);
      } else {
        t.setup.unanswered(-1);
      }
      return p;
    };
    if (!t.Mainproducerconn0 && !t.setup_silent()) {
      auto copy = open_producer(1000000);
      if (!copy)
        core::log_error("writestreamtobrokers " +
                        open_failure(t.settings, copy.error().text, "producer"));
      else
        t.Mainproducerconn0 = std::move(*copy);
    }
    for (const auto& name : small)
      if (t.setup_silent())
        break;
      else if (auto p = open_producer(t.limits[name]); p)
        t.small_batches[name] = std::move(*p);
    if (t.setup_silent()) {
      none_set_up();
      continue;
    }

    // The migration topics: one partition, replicated as far as the target allows.
    const int log_replication = std::clamp(t.brokers, 1, 3);
    std::vector<kafka::NewTopicSpec> logs;
    for (const auto& e : entries)
      for (int p = 0; p < e.partitions; p++) {
        logs.push_back({exception_topic(e.topic, p, from, t.settings.address), 1, log_replication});
        logs.push_back({log_topic(e.topic, p, from, t.settings.address), 1, log_replication});
      }
    const auto made = Createtopicbroker(t.Client, logs, false, true, t.brokers, t.setup);
    if (!t.setup_silent() && !t.setup_not_made()) {
      std::map<std::string, int> ready;
      for (std::size_t i = 0; i < wanted.size(); i++)
        if (created[i] != -1) ready[wanted[i].name] = static_cast<int>(wanted[i].partitions);
      for (std::size_t i = 0; i < logs.size(); i++)
        if (made[i] != -1) ready[logs[i].name] = 1;
      wait_until_led(t.Client->get(), ready, t.setup);
    }
    if (t.setup_silent()) {
      none_set_up();
      continue;
    }
    // The resume points, read from the LOG topics a few at a time: the reads
    // of one target overlap instead of adding up, and all of them end by its
    // set-up watch.
    struct Resume {
      const TopicEntry* entry;
      int partition;
    };
    std::vector<Resume> resumes;
    for (const auto& e : entries)
      for (int p = 0; p < e.partitions; p++) resumes.push_back({&e, p});
    std::mutex found_mu;
    core::rethrow_first(core::run_bounded(resumes.size(), kPartitionWorkers, [&](std::size_t k) {
      const TopicEntry& e = *resumes[k].entry;
      const int p = resumes[k].partition;
      // Each partition has its EXCEPTION and its LOG topic, in that order.
      const std::size_t i = 2 * k;
      const std::string& logt = logs[i + 1].name;
      const int res = made[i + 1];
      auto not_copied = [&] { cut.add(e.topic, p); };
      Topoffset r{e.topic,
                  -1,
                  p,
                  t.settings.address,
                  from,
                  e.lastoffsets,
                  e.partitions,
                  e.replication,
                  dest_count.at(e.topic),
                  target_replication(e.replication, 0),
                  plan.changepartitionperc,
                  0,
                  plan.filter};
      if (res == -1) {
        // Without a log nothing copied could be recorded: the partition waits.
        core::log_error("startmainstreamwrite Cannot create topic on broker:" + t.settings.address +
                        " - " + logt + "; partition " + std::to_string(p) + " of " + e.topic +
                        " is not copied");
        return not_copied();
      }
      if (res == 0) {
        if (t.setup_silent()) {
          not_set_up(e, p);
          return not_copied();
        }
        // The topic exists: its newest records say where the last call ended.
        // A busy target, or one moving the log's leadership, may not answer
        // at once; without an answer the partition waits for the next call.
        LogReader reader(logt, t.Kafkaconfig->snapshot(), t.setup.bootstrap(t.settings.address),
                         t.Client->get(), t.setup);
        auto marks = reader.offsets();
        if (!marks) {
          core::log_error("startmainstreamwrite Cannot get offset from topic: " + logt +
                          " on broker:" + t.settings.address + unanswered_by(t.setup) +
                          "; partition " + std::to_string(p) + " of " + e.topic + " is not copied");
          return not_copied();
        }
        const auto resume =
            Consumebrokerlog(reader, t.settings.address, marks->first, marks->second, p);
        if (!resume) {
          core::log_error("startmainstreamwrite Cannot read topic: " + logt +
                          " on broker:" + t.settings.address + unanswered_by(t.setup) +
                          "; partition " + std::to_string(p) + " of " + e.topic + " is not copied");
          return not_copied();
        }
        r.Offset = *resume;
      } else {
        core::log_info("startmainstreamwrite Success creating topic:" + logt +
                       " on broker:" + t.settings.address);
      }
      std::lock_guard g(found_mu);
      topicoffsetmap[offset_key(from, e.topic, p)] = std::move(r);
    }));
    // Found silent during the reads: the partitions read before are not
    // copied either (each says so as its copy would start).
    t.setup_silent();
  }

  // ---- phase 2: one source after another, its partitions on a few workers ----
  for (auto& [from, s] : brokermapfrom) {
    auto entries = topicmap.find(from);
    if (entries == topicmap.end()) continue;
    Brokerconfigto& t = brokermapto.at(from + "_" + s.settings.paired);
    std::vector<PartitionJob> jobs;
    for (const auto& e : entries->second)
      for (int p = 0; p < e.partitions; p++)
        if (auto r = topicoffsetmap.find(offset_key(from, e.topic, p)); r != topicoffsetmap.end())
          jobs.push_back({r->second, &s, &t});
    core::rethrow_first(core::run_bounded(jobs.size(), kPartitionWorkers, [&](std::size_t i) {
      if (!copy_partition(jobs[i], plan, send_seconds))
        cut.add(jobs[i].at.Topic, jobs[i].at.Partition);
    }));
    // The log producers the partitions gave back hold nothing: their threads
    // are not kept while the next source copies.
    if (t.Producertolog) t.Producertolog->close(Clock::now(), t.silent);
  }
  core::log_info(
      "startmainstreamwrite Processing channel - attempting to produce unique messages to "
      "cluster(s) - if any");
  closeconns(brokermapfrom, brokermapto, topicmap, send_seconds);
}

// One administration client per cluster, made with the cluster's own
// configuration; the waits end by the cluster's set-up watch (a target's is
// started before).
void open_cluster(Brokerconfigfrom& c, const ClusterSettings& settings) {
  c.settings = settings;
  c.Kafkaconfig = cluster_config(settings);
  auto admin = kafka::AdminClient::open({settings.address}, *c.Kafkaconfig,
                                        c.setup.wait(kafka::kConnectTimeout));
  if (!admin) {
    core::log_error("writestreamtobrokers " + open_failure(settings, admin.error(), "client"));
    return;
  }
  c.setup.answered();
  c.Client = std::move(*admin);
  // Once a node has left a request unanswered, requests go first to the
  // node the call names.
  c.setup.prefer(settings.address);
  c.brokers = broker_count(c.Client, c.setup);
  std::string id;
  if (char* raw = rd_kafka_clusterid(
          c.Client->get(), static_cast<int>(c.setup.wait(std::chrono::seconds(10)).count()))) {
    id = raw;
    rd_kafka_mem_free(c.Client->get(), raw);
  }
  c.identity = target_identity(id, settings.address);
}

}  // namespace

std::expected<void, CopyFailure> writestreamtobrokers(const WriteStreamRequest& request) {
  auto planned = plan_copy(request);
  if (!planned) return std::unexpected(planned.error());
  const CopyPlan& plan = *planned;
  const std::int64_t send_seconds =
      bounded_setting("STREAMWRITERSENDSECONDS", kDefaultSendSeconds, 1, 86400);

  // Declared before the clusters: the claims are given back after the
  // producers are closed, on every way out.
  CopyClaims claims;
  // ---- clusters: every source, then every target with its log producer ----
  Brokermapfrom brokermapfrom;
  Brokermapto brokermapto;
  Topicmap topicmap;
  for (const auto& c : plan.sources) open_cluster(brokermapfrom[c.address], c);
  // A cluster is one source however many of its brokers or host names the
  // list gives: named twice, it would be copied twice to its targets. Known
  // by its cluster id, as a target is, and refused before anything is made.
  auto refuse = [&](const std::string& text) {
    core::log_error("writestreamtobrokers " + text);
    closeconns(brokermapfrom, brokermapto, topicmap, send_seconds);
    return std::unexpected(CopyFailure{text});
  };
  std::map<std::string, std::string> source_of;  // identity -> the source's address
  for (const auto& c : plan.sources) {
    const Brokerconfigfrom& s = brokermapfrom.at(c.address);
    if (!s.Client) continue;
    if (!source_of.emplace(s.identity, c.address).second)
      return refuse("A broker is listed twice in the From list: " + c.address);
  }
  for (const auto& c : plan.targets) {
    Brokerconfigto& t = brokermapto[c.paired + "_" + c.address];
    // From the call's first request to the target, no wait on it lasts
    // longer than the send bound without an answer.
    t.setup.start(std::chrono::seconds(send_seconds));
    open_cluster(t, c);
    if (!t.Client) continue;
    // A target that is one of the sources would have its topics copied onto themselves.
    if (auto same = source_of.find(t.identity); same != source_of.end())
      return refuse("A broker in the From list exists in the To list.  This is not allowed: " +
                    same->second);
    auto log = std::make_unique<LogProducers>(
        [&t, address = c.address] { return t.setup.bootstrap(address); }, t.Kafkaconfig->snapshot(),
        send_seconds);
    log->report_to(t.setup);
    if (auto opened = log->open_one(t.setup.wait_to_limit()); !opened)
      core::log_error("writestreamtobrokers " +
                      open_failure(c, opened.error().text, "log producer"));
    else
      t.Producertolog = std::move(log);
  }
  // A pair copies only when both ends answer and the target can keep its log
  // (nothing is copied that the log cannot record). A pair left out is no
  // success: the reply names it, whatever the other pairs did.
  std::vector<std::string> cut_short;
  for (const auto& c : plan.sources) {
    const std::string key = c.address + "_" + c.paired;
    const Brokerconfigto& t = brokermapto.at(key);
    const char* missing = !brokermapfrom.at(c.address).Client ? "the source cannot be reached"
                          : !t.Client                         ? "the target cannot be reached"
                          : !t.Producertolog ? "the target's log producer cannot be opened"
                                             : nullptr;
    if (missing == nullptr) continue;
    cut_short.push_back("Nothing was copied from " + c.address + " to " + c.paired + ": " +
                        missing);
    core::log_error("writestreamtobrokers " + cut_short.back());
    brokermapfrom.erase(c.address);
    brokermapto.erase(key);
  }
  if (brokermapfrom.empty()) {
    const std::string text = "There is an error with the broker from and broker to information";
    core::log_error("writestreamtobrokers " + text);
    closeconns(brokermapfrom, brokermapto, topicmap, send_seconds);
    return std::unexpected(CopyFailure{text});
  }

  // ---- topics of each source ----
  // name, (count, replication) per source address
  std::map<std::string, std::vector<std::pair<std::string, std::pair<std::int64_t, int>>>> picked;
  std::int64_t totaltopicsandpart = 0;
  std::int64_t unlisted = 0;  // sources whose topics could not be listed
  for (auto& [address, s] : brokermapfrom) {
    auto& chosen = picked[address];
    if (plan.listed) {
      std::size_t j = 0;
      for (std::size_t i = 0; i < plan.sources.size() && i < plan.listed->size(); i++)
        if (plan.sources[i].address == address) j = i;
      std::set<std::string> named;
      for (const auto& l : (*plan.listed)[j]) {
        const auto n = common::parse_whole(l.count);
        if (!n || *n < 1) continue;
        // A topic named again for the same source is copied once, as its
        // first usable entry gives it.
        if (!named.insert(l.topic).second) continue;
        chosen.push_back(
            {l.topic, {*n, static_cast<int>(common::parse_whole(l.replication).value_or(0))}});
      }
    } else {
      auto listing = topic_layout(s.Client->get());
      if (!listing) {
        core::log_error("writestreamtobrokers Cannot connect to Kafka cluster administrator");
        unlisted++;
        continue;
      }
      for (const auto& [name, l] : *listing)
        if (checktopicfilter(plan.filter, name)) chosen.push_back({name, {l.first, l.second}});
    }
    for (const auto& c : chosen) totaltopicsandpart += c.second.first;
  }
  // Every selected partition becomes a LOG and an EXCEPTION topic on the
  // target besides its copy: a filter that selects a whole large cluster (or
  // a count typed wrong on the list road) is refused before anything is made.
  const std::int64_t max_partitions =
      bounded_setting("STREAMWRITERMAXPARTITIONS", kDefaultMaxPartitions, 0, 1000000);
  if (max_partitions > 0 && totaltopicsandpart > max_partitions) {
    const std::string text = "The selected topics hold " + std::to_string(totaltopicsandpart) +
                             " partitions; one call copies at most " +
                             std::to_string(max_partitions) +
                             " (STREAMWRITERMAXPARTITIONS): narrow the filter or the topic list";
    core::log_error("writestreamtobrokers " + text);
    closeconns(brokermapfrom, brokermapto, topicmap, send_seconds);
    return std::unexpected(CopyFailure{text});
  }
  // A topic that another call is copying to the same target cluster is left
  // to that call (both would start at the same resume point and copy every
  // message twice); this call copies the rest of its list and names it.
  for (auto& [address, s] : brokermapfrom) {
    const Brokerconfigto& t = brokermapto.at(address + "_" + s.settings.paired);
    std::erase_if(picked[address], [&](const auto& chosen) {
      const std::string& name = chosen.first;
      if (claims.claim(t.identity, name)) return false;
      cut_short.push_back("Topic=" + name + " is being copied to " + t.settings.address +
                          " by another call");
      core::log_error("writestreamtobrokers " + cut_short.back());
      return true;
    });
  }
  for (auto& [address, s] : brokermapfrom) {
    std::vector<TopicEntry> entries;
    for (const auto& [name, cr] : picked[address]) {
      TopicEntry e{name, static_cast<int>(cr.first), cr.second, s.settings.paired, ""};
      for (int p = 0; p < e.partitions; p++) {
        auto marks = watermarks(s.Client->get(), name, p);
        if (p) e.lastoffsets += ':';
        e.lastoffsets += std::to_string(p) + "_" + std::to_string(marks ? marks->second - 1 : -2);
      }
      entries.push_back(std::move(e));
    }
    if (core::tarvodebug() == "2") {
      std::string list;
      for (const auto& e : entries)
        list += e.topic + "," + std::to_string(e.partitions) + "," + std::to_string(e.replication) +
                "," + e.target + "," + e.lastoffsets + " ";
      core::log_info("writestreamtobrokers Source Broker=" + address + " contains topics=\n" +
                     list);
    }
    if (!entries.empty()) topicmap[address] = std::move(entries);
  }

  CutPartitions cut;
  startmainstreamwrite(topicmap, brokermapfrom, brokermapto, plan, send_seconds, cut);
  if (cut.count() > 0) {
    // A copy cut short is no success: the caller hears of it, and of which
    // partitions, not only the log.
    const std::string text = "Copying stopped before the end of " + std::to_string(cut.count()) +
                             " partition(s) (" + cut.names() +
                             "); the next call resumes after the last logged message";
    core::log_error("startmainstreamwrite " + text);
    cut_short.insert(cut_short.begin(), text);
  }
  // A source whose topics could not be listed copied nothing: no success.
  if (unlisted > 0) cut_short.push_back("Cannot connect to Kafka cluster administrator");
  if (cut_short.empty()) return {};
  std::string text;
  for (const auto& part : cut_short) text += (text.empty() ? "" : "; ") + part;
  return std::unexpected(CopyFailure{text});
}

}  // namespace tarvo::admin::streamwriter
