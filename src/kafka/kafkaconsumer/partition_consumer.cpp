/*
 * Turns a window of one partition into a single text. Startconsumer refuses negative positions,
 * has open_partition pick a start offset through the pure search in plan_start, and then starts a
 * read whose client objects PartitionRead owns. A polling loop passes values to shape_message,
 * which builds the result text in place, so an ending in mid-window still returns what was
 * gathered. The comingfrom label steers the row cap, the handling of empty values and the two copy
 * branches. The read must have started before the first poll; until then every failure returns an
 * empty text.
 */
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "common/text.hpp"
#include "kafka/topic_name.hpp"

#include <librdkafka/rdkafka.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/time_text.hpp"
#include "kafka/detail/log.hpp"
#include "kafka/detail/text.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafkaconsumer/interrupt.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"

namespace tarvo::kafka {

using detail::Gate;
using detail::Level;

// ---- helpers ----

std::string sha1_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes, so the result has 40 digits. An empty text is hashed like any other.
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; i++) {
    // High half first, which keeps leading zeros: byte 0x0a becomes "0a", from hex[0] and hex[10].
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

RowCap row_cap(const StartconsumerArgs& a) {
  using detail::cap_value;
  if (a.comingfrom == "tarvokolptraining") return {true, cap_value(a.MAXTRAININGROWS, 500)};
  // The filter is lowered before the comparison, so "TopicID-1001_" in any letter case exempts a
  // prediction read. Such a read matches none of the later labels either and ends up uncapped.
  if (a.comingfrom == "getpredictioninputdata" &&
      !detail::contains(common::ascii_lower(a.FILTER), "topicid-1001_"))
    return {true, cap_value(a.MAXPREDICTIONROWS, 50)};
  if (a.comingfrom == "consumefromtopic") return {true, cap_value(a.MAXCONSUMEMESSAGES, 10000)};
  if (a.comingfrom == "preprocessproducetotopicstream")
    return {true, cap_value(a.MAXPREPROCESS, 2000)};
  // With capped false, Startconsumer skips the sort as well as the trimming, so the text stays in
  // the order the messages arrived.
  return {};
}

StartPlan plan_start(std::int64_t offset, std::int64_t smainoffset, const OffsetRange* range) {
  // Both bounds are inclusive. Without a range nothing opens, not even -2 or -1, so both searches
  // below run through and the plan comes back with opens false.
  auto opens = [&](std::int64_t off) {
    if (range == nullptr) return false;
    if (off == -2 || off == -1) return true;
    return off >= range->low && off <= range->high;
  };
  StartPlan plan;
  // With smainoffset 10 the limit is 5, and the probe gives up after k = 6, having tried seven
  // offsets. With 1000 the limit is 100 and it gives up at k = 101. With 0 the loop ends after k =
  // 0 by its own condition, and stopped_at_k stays -1.
  const std::int64_t limit = std::min<std::int64_t>(smainoffset / 2, 100);
  for (std::int64_t k = 0; k <= smainoffset; k++) {
    const std::int64_t off = offset + k;
    plan.last_tried = off;
    if (opens(off)) {
      plan.opens = true;
      plan.at = off;
      plan.forward = true;
      plan.k = k;
      return plan;
    }
    plan.forward_failed_once = true;
    if (k > limit) {
      plan.stopped_at_k = k;
      break;
    }
  }
  // For a small last offset this loop starts below zero and meets the logical offsets first. With
  // smainoffset 10 it starts at -40, passes values that do not open and stops at -2, the oldest
  // offset. With 500 it tries 450 to 500 and takes the first one in the range. The forward flag
  // stays false, which tells open_partition which search succeeded.
  for (std::int64_t off = smainoffset - 50; off <= smainoffset; off++) {
    if (opens(off)) {
      plan.opens = true;
      plan.at = off;
      return plan;
    }
  }
  return plan;
}

namespace {

std::string where(const StartconsumerArgs& a) {
  return "Partition=" + std::to_string(a.partition) + ", Offset=" + std::to_string(a.offset);
}

// Opening the partition: the log lines of the probe, then the start offset.
std::optional<std::int64_t> open_partition(const StartconsumerArgs& a) {
  const auto& d = a.TARVODEBUG;
  detail::log(Level::Info, Gate::Quiet, d, "consume Topics=");
  if (detail::gate_open(Gate::Quiet, d)) detail::print_raw("[" + a.topic + "]");
  // The match is on any part of the name. The empty result makes Startconsumer report the read as
  // not started.
  if (detail::contains(a.topic, "__consumer_offsets")) return std::nullopt;

  std::optional<OffsetRange> range = a.known_range;
  std::string query_error;
  // The cluster is asked only when the caller brought no range. A failed query leaves range empty
  // and keeps its reason for the warning below, since plan_start then finds nothing to open.
  if (!range) {
    int64_t low = 0, high = 0;
    const rd_kafka_resp_err_t err = query_watermarks(a.master, a.topic, a.partition, &low, &high,
                                                     std::chrono::milliseconds(kOffsetQueryWaitMs));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR)
      range = OffsetRange{low, high};
    else
      query_error = rd_kafka_err2str(err);
  }
  const StartPlan plan = plan_start(a.offset, a.smainoffset, range ? &*range : nullptr);
  const std::string reading =
      " - Reading partition=" + std::to_string(a.partition) + " for topic=" + a.topic;
  if (plan.forward_failed_once) {
    const std::int64_t first = a.offset;
    const std::string why = range ? "offset out of range [" + std::to_string(range->low) + "," +
                                        std::to_string(range->high) + "]"
                                  : query_error;
    detail::log(Level::Warn, Gate::None, d,
                "consume Invalid OFFSET=" + std::to_string(first) + " will re-try" + reading +
                    ", Cluster=" + a.kafkacluster + ":" + why);
  }
  if (plan.stopped_at_k >= 0) {
    detail::log(Level::Warn, Gate::None, d, "consume No messages found in Topic=" + a.topic);
    // The original line carries these after its closing bracket.
    detail::print_raw(" ki= " + std::to_string(plan.stopped_at_k) +
                      " smainoffset= " + std::to_string(a.smainoffset) +
                      " Cluster= " + a.kafkacluster + " partition= " + std::to_string(a.partition));
  }
  if (plan.forward) {
    detail::log(Level::Info, Gate::Quiet, d,
                "consume Valid offset found at OFFSET=" + std::to_string(plan.at) + ", ki=" +
                    std::to_string(plan.k) + ", Lastoffset=" + std::to_string(a.smainoffset) +
                    reading + " on Cluster=" + a.kafkacluster);
    return plan.at;
  }
  const std::string not_found = "consume Offset=" + std::to_string(plan.last_tried) + " not found" +
                                reading + ", Cluster=" + a.kafkacluster;
  detail::log(Level::Warn, Gate::None, d, not_found + ".  Will try rewinding offsets");
  // This can be -2 or -1, which the client takes as the beginning or end of the partition. A
  // rewound start may also lie below the requested offset; the read loop drops the messages in
  // between.
  if (plan.opens) return plan.at;
  detail::log(Level::Warn, Gate::None, d, not_found + ".  Still no data found");
  return std::nullopt;
}

// A partition read through a queue of the read's own, released whole.
//
// Every message and error the client hands over for the partition holds the
// partition (and through it the topic and its leader broker) until it is
// destroyed. When a topic goes away during a read, the client puts errors on
// the partition's own queue that nobody takes once the read has ended: the
// partition then holds itself for good, and destroying the client waits for
// ever on the broker it still refers to. Read through a queue of our own,
// everything the client hands over lands there until the read stops, and
// destroying that queue destroys whatever the read did not take.
struct PartitionRead {
  rd_kafka_topic_t* rkt = nullptr;
  rd_kafka_queue_t* queue = nullptr;
  std::int32_t partition = 0;
  bool started = false;
  ~PartitionRead() {
    // The order matters: stopping needs the topic object, so the topic goes last, and the queue
    // goes only once nothing more is fed into it. A read that failed halfway, with a topic but no
    // start, skips the stop and still releases what it had made.
    if (started) rd_kafka_consume_stop(rkt, partition);
    if (queue != nullptr) rd_kafka_queue_destroy(queue);
    if (rkt != nullptr) rd_kafka_topic_destroy(rkt);
  }
};

struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
using Message = std::unique_ptr<rd_kafka_message_t, MessageDeleter>;

}  // namespace

StartconsumerResult Startconsumer(const StartconsumerArgs& a) {
  const auto& d = a.TARVODEBUG;
  const RowCap cap = row_cap(a);
  const long long consume_cap = detail::cap_value(a.MAXCONSUMEMESSAGES, 10000);
  detail::log(Level::Info, Gate::Quiet, d,
              "Startconsumer Topic=" + a.topic + " offset= " + std::to_string(a.offset) +
                  ", Partition = " + std::to_string(a.partition) +
                  ", lastoffset=" + std::to_string(a.smainoffset) +
                  ",Topicid=" + std::to_string(a.topicid) + ",Comingfrom=" + a.comingfrom +
                  ",Filter=" + a.FILTER + ",consumerid=" + a.consumerid +
                  ", cluster=" + a.kafkacluster + ", Formattype=" + std::to_string(a.formattype));

  StartconsumerResult result;
  const std::int64_t started_at = common::unix_nanos_now();
  // The logical offsets -2 and -1 are refused as input here, although plan_start knows them; they
  // reach the client only through the rewind. The result has no error text, only the start offset
  // echoed in lastoffset.
  if (a.offset < 0 || a.partition < 0) {
    detail::log(Level::Warn, Gate::None, d,
                "Startconsumer Invalid offset or partition: Topic=" + a.topic +
                    ", Partition=" + std::to_string(a.partition) +
                    ", Offset=" + std::to_string(a.offset) + ", Cluster=" + a.kafkacluster);
    result.lastoffset = a.offset;
    return result;
  }
  std::optional<std::int64_t> start;
  if (a.master != nullptr && valid_topic_name(a.topic)) start = open_partition(a);

  // Declared ahead of the loop so that it outlives each message taken in it: a message is
  // destroyed at the end of its pass, before the queue and topic are released.
  PartitionRead pr;
  pr.partition = a.partition;
  if (start) {
    pr.rkt = read_topic(a.master, a.topic);
    pr.queue = rd_kafka_queue_new(a.master);
    if (pr.rkt != nullptr &&
        rd_kafka_consume_start_queue(pr.rkt, a.partition, *start, pr.queue) == 0)
      pr.started = true;
  }
  // One exit for every way of not starting: no handle, an invalid topic name, no offset that
  // opens, or a refusal by the client.
  if (!pr.started) {
    detail::log(Level::Warn, Gate::None, d,
                "Startconsumer consuming topic=" + a.topic + " on cluster=" + a.kafkacluster +
                    ", " + where(a) +
                    ".   Either topic does not exist or your offset does not exist");
    result.lastoffset = a.offset;
    return result;
  }

  ShapeContext ctx;
  ctx.formattype = a.formattype;
  ctx.topic = a.topic;
  ctx.consumerid = a.consumerid;
  ctx.filter = a.FILTER;
  ctx.comingfrom = a.comingfrom;
  ctx.topicid = a.topicid;
  ctx.preprocesstype = a.preprocesstype;
  ctx.tarvodebug = a.TARVODEBUG;
  ctx.smainoffset = a.smainoffset;
  ctx.generated = generated_time_text(started_at);

  InterruptScope interrupt;
  // A reference to the result's own text, so each break out of the loop returns the gathered
  // pieces without a further copy.
  std::string& acc = result.text;
  bool accumulating = false;
  std::int64_t message_count = 0;
  std::int64_t forwarded = 0;
  std::int64_t current = -1;
  int idle = 0;
  int idle_ms = 0;
  constexpr int kSliceMs = 100;  // interrupts are noticed within one slice
  bool done = false;

  auto stop_asked = [&] { return a.stop != nullptr && a.stop->load(std::memory_order_relaxed); };
  while (!done) {
    if (interrupt.fired()) {
      result.interrupted = true;
      break;
    }
    if (stop_asked()) {
      result.stopped = true;
      break;
    }
    Message msg(rd_kafka_consume_queue(pr.queue, kSliceMs));
    if (!msg) {
      // Looked at only when a poll brought nothing, so messages already in the queue are still
      // used after the brokers have gone.
      if (brokers_down(a.master)) {
        const std::string text = "kafka: error while consuming " + a.topic + "/" +
                                 std::to_string(a.partition) + ": all brokers are down";
        detail::log(Level::Error, Gate::None, d,
                    "Startconsumer " + text + "  Cluster=" + a.kafkacluster);
        result.error = text;
        break;
      }
      // Ten empty slices of 100 ms make one idle second, and kIdleSecondsToEnd of these in a row
      // end the read, after about 10 s. A message resets both counters, including one below the
      // start offset.
      idle_ms += kSliceMs;
      if (idle_ms >= 1000) {
        idle_ms = 0;
        // Idle polls end the read, whether or not something arrived before.
        if (++idle >= kIdleSecondsToEnd) break;
      }
      continue;
    }
    // With a last offset of 10 and 9 as the newest message, the read ends here at once instead of
    // idling for ten seconds. If the window is not that far along, polling goes on and the idle
    // count decides.
    if (msg->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      // Nothing waits after the newest message: the window is complete when the
      // read has reached the offset before the last one.
      if (forwarded > 0 && current >= a.smainoffset - 1) break;
      continue;
    }
    if (msg->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const std::string cause = rd_kafka_message_errstr(msg.get());
      const std::string text = "kafka: error while consuming " + a.topic + "/" +
                               std::to_string(a.partition) + ": " + cause;
      detail::log(Level::Error, Gate::None, d, "consume " + text);
      detail::log(Level::Error, Gate::None, d,
                  "Startconsumer " + text + "  Cluster=" + a.kafkacluster);
      message_count++;
      result.error = text;
      break;
    }
    idle = 0;
    idle_ms = 0;
    current = msg->offset;
    // Skipped messages come from a rewound start. They leave lastoffset, received and forwarded
    // untouched, so the end of the partition cannot complete a window from which nothing was used.
    if (current < a.offset) continue;
    forwarded++;
    // Offsets can have gaps, for example after compaction, so equality would not do. With a last
    // offset of 120 and messages at 118 and 123, the one at 123 ends the read and is still shaped.
    // Setting done before the skips below lets an empty or skipped final message end it too.
    const bool final_message = current >= a.smainoffset;
    if (final_message) done = true;

    // The reader's part.
    message_count++;
    result.lastoffset = current;
    result.received = true;
    // Once raised, the flag stays up. With a last offset of 25000 and a cap of 10000 it is raised
    // at offset 15000, or at the first message after it.
    if (a.smainoffset - current <= consume_cap) accumulating = true;
    // A message can have a null payload (a tombstone); it becomes an empty string, because
    // building one from a null pointer is undefined.
    const std::string value = msg->payload != nullptr
                                  ? std::string(static_cast<const char*>(msg->payload), msg->len)
                                  : std::string();
    // The copy hands over every value, empty ones included; other reads skip
    // an empty value and go on with the rest of the window.
    if (value.empty() && a.comingfrom != "brokermigration") {
      detail::log(Level::Warn, Gate::None, d,
                  "Startconsumer No data found in topic: " + a.topic + " on Cluster=" +
                      a.kafkacluster + ", Partition=" + std::to_string(a.partition) +
                      ", Offset=" + std::to_string(current) + ".  Empty message skipped");
      continue;
    }
    if (a.comingfrom == "brokermigration") {
      acc = value;
      if (a.topicreads != nullptr) {
        Brokersname rec;
        if (a.mbto != nullptr) {
          const auto& m = *a.mbto;
          // Assigns only the CopySettings part; the fields below have other names in the two types
          // and are set one by one.
          static_cast<CopySettings&>(rec) = m;
          rec.Brokerto = m.Kafkacluster;
          rec.Brokerfrom = m.Brokerfrom;
          rec.Producertoa = m.Mainproducerconn0a;
          rec.Producerto = m.Mainproducerconn0;
        }
        rec.Msg = value;
        rec.Topic = a.topic;
        rec.Frompartition = a.partition;
        rec.Topartition = msg->partition;
        rec.Fromoffset = current;
        rec.Tooffset = current;
        rec.ConsumptionCount = message_count;
        rec.Checksum = sha1_hex(value);
        if (!a.topicreads->push(std::move(rec),
                                [&] { return interrupt.fired() || stop_asked(); })) {
          // The push gave up, so this record was not handed over. The signal takes precedence over
          // the caller's flag when both are raised.
          result.interrupted = interrupt.fired();
          result.stopped = !result.interrupted && stop_asked();
          break;
        }
      }
    } else if (a.comingfrom == "brokermigrationlastjson") {
      acc = value;
      // Without a channel, or when it does not take the empty record, the read goes on and a later
      // value replaces this one. The continue still tests done, so the final message ends the loop
      // either way.
      if (a.topicreads == nullptr || !a.topicreads->try_push(Brokersname{})) continue;
      done = true;
    }
    // The shape message only views value, which therefore has to live until shape_message returns.
    ShapeMessage m{value, current, msg->partition, accumulating};
    if (!shape_message(ctx, m, acc)) {
      // A refused value does not end the read. The log line carries at most its first 200 bytes.
      detail::log(
          Level::Warn, Gate::None, d,
          "Startconsumer SKIPPING INVALID JSON in topic: " + a.topic +
              " on Cluster=" + a.kafkacluster + ", Partition=" + std::to_string(a.partition) +
              ", Offset=" + std::to_string(current) + ".  INVALID JSON=" + value.substr(0, 200));
    }
  }

  // Runs after every way out of the loop, errors and interrupts included, so a partial text is
  // trimmed like a complete one.
  if (cap.capped) acc = SortJsonarray(acc, cap.cap);
  return result;
}

}  // namespace tarvo::kafka
