/*
 * Places and runs the read of one partition's newest messages. getconsumelinuxchanneldata leases a
 * client, asks the partition's oldest and next offsets, and derives a window of about maxrows
 * messages, which stored commits may shift or refuse. Consumelinuxmess then turns that window into
 * inclusive bounds, runs the consumer and keeps its result in its members, from which the output
 * is filled. Window ends are exclusive up to consumelinux_bounds and inclusive after it. The
 * installed commit store and GLOBALMAXROWS are shared by the reads of the whole process.
 */
#include "streams/window.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <mutex>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/settings.hpp"
#include "kafka/detail/log.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaconsumer/partition_consumer.hpp"
#include "streams/lastcommit.hpp"

namespace tarvo::streams {

using kafka::detail::Gate;
using kafka::detail::Level;

// Holds the size of the window placed last by whichever read got that far. It serves progress_line
// only in this code, so the first progress line of a read shows the value an earlier read left, 0
// at the start.
std::atomic<int> GLOBALMAXROWS{0};

// Copies the settings once, so a read given this object works with the same values from its
// offsets to its last log line, even if a setting changes meanwhile.
ReadSettings ReadSettings::current() {
  ReadSettings s;
  s.TARVODEBUG = tarvo::core::setting("TARVODEBUG");
  s.MAXTRAININGROWS = tarvo::core::setting("MAXTRAININGROWS");
  s.MAXPREDICTIONROWS = tarvo::core::setting("MAXPREDICTIONROWS");
  s.MAXPREPROCESSMESSAGES = tarvo::core::setting("MAXPREPROCESSMESSAGES");
  s.MAXCONSUMEMESSAGES = tarvo::core::setting("MAXCONSUMEMESSAGES");
  s.WRITELASTCOMMIT = tarvo::core::setting("WRITELASTCOMMIT");
  s.NOWINDOWOVERLAP = tarvo::core::setting("NOWINDOWOVERLAP");
  s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = tarvo::core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
  return s;
}

// L is the offset the next message will get, so the newest message is at L - 1. With L=100 and
// maxrows=10 the start is 89, and reading to 99 covers 11 offsets. A partition with no more than
// maxrows offsets is read from 0.
std::int64_t window_start(std::int64_t L, int maxrows) {
  return L > maxrows ? L - maxrows - 1 : 0;
}

// Goes back by maxrows + 10 percent of start, held between 0 and 100 percent, but not below the
// oldest offset. For start=1250 and maxrows=20 that is 30 percent: 12 * 30 + 50 * 30 / 100 = 375,
// giving 875. Splitting start into hundreds and remainder keeps the product from overflowing for
// large offsets.
std::int64_t earlier_start_offset(std::int64_t start, int maxrows, std::int64_t oldestoffset) {
  const std::int64_t back = std::clamp<std::int64_t>(std::int64_t{maxrows} + 10, 0, 100);
  const std::int64_t earlier = start - start / 100 * back - start % 100 * back / 100;
  return std::max({std::int64_t{0}, oldestoffset, earlier});
}

// end is exclusive and b.last inclusive. The order matters: first the window by the sign of start,
// then the message limit, which counts back from end, and last the oldest offset, so that neither
// earlier step can leave the start before what the partition still holds.
ConsumerBounds consumelinux_bounds(std::int64_t start, std::int64_t end,
                                   std::string_view MAXCONSUMEMESSAGES, std::int64_t oldestoffset) {
  ConsumerBounds b;
  if (start < 0) {
    // A negative start asks for the newest message alone: with end=100 both bounds become 99. An
    // empty partition gives 0 for both instead of -1.
    b.last = std::max<std::int64_t>(end - 1, 0);
    b.start = b.last;
  } else if (start >= 1) {
    b.last = end - 1;
    // A start past the newest message falls back to it: start=120 with end=100 reads offset 99.
    b.start = std::min(start, b.last);
  } else {
    // A window from offset 0 ends at the newest message too. Ending at end
    // itself took in a message written after the offsets were asked: a young
    // partition's newest-message window gave offsets 0 and 1 together, and
    // any window from 0 one message more than it was placed for.
    b.last = std::max<std::int64_t>(end - 1, 0);
    b.start = 0;
  }
  if (!MAXCONSUMEMESSAGES.empty()) {
    // The limit keeps the newest messages. With end=100, start=20 and a limit of 30, 30 is less
    // than 80 and the start moves to 70, leaving 70 to 99. A limit as large as the window changes
    // nothing.
    const long long n = common::parse_whole(MAXCONSUMEMESSAGES).value_or(0);
    if (n < end - b.start)
      b.start = end - n;
    else if (end - b.start < 0)
      b.start = end;
  }
  if (b.start < oldestoffset) {
    b.start = oldestoffset;
    b.moved_to_oldest = true;
  }
  return b;
}

namespace {
// Guards g_store. Readers get their own shared_ptr, so a store replaced during a read lives on
// until that read lets go of it.
std::mutex g_store_mu;
std::shared_ptr<LastCommits> g_store;
}  // namespace

void install_last_commits(std::shared_ptr<LastCommits> store) {
  std::lock_guard lock(g_store_mu);
  g_store = std::move(store);
}

// Falls back to the MySQL store while none is installed. That call runs with the lock held, so it
// must not come back into this function or install_last_commits, as the mutex is not recursive.
std::shared_ptr<LastCommits> installed_last_commits() {
  std::lock_guard lock(g_store_mu);
  return g_store ? g_store : mysql_last_commits();
}

kafka::KafkaProperties read_properties(int enabletls) {
  auto config = tarvo::kafka::kafkaconfig(enabletls);
  if (!config) return {};
  // Every read writes its client values into the shared configuration, where
  // they stay for the clients opened on it later.
  config->set("client.id", std::string(tarvo::kafka::kKafkaClientId));
  config->set("max.in.flight.requests.per.connection", "10");
  return kafka::read_handle_properties(*config);
}

// Has three outcomes the caller must tell apart: failed set when the offsets could not be asked, a
// result without offsets when the stored commit shows the messages were already processed, and
// otherwise the offsets to place a window with.
PartitionOffsets getlastoffsetchannel(rd_kafka_t* client, const std::string& topic, int enabletls,
                                      int partition, int numpartitions, int maxrows,
                                      const ReadSettings& settings,
                                      const std::string& kafkacluster) {
  const auto& d = settings.TARVODEBUG;
  if (client == nullptr) {
    kafka::detail::log(Level::Error, Gate::None, d, "getlastoffsetchannel Client is nil",
                       tarvo::core::Ship::Stream);
    return {.failed = true};
  }
  std::int64_t low = 0, high = 0;
  const rd_kafka_resp_err_t err = kafka::query_watermarks(
      client, topic, partition, &low, &high, std::chrono::milliseconds(kafka::kOffsetQueryWaitMs));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    kafka::detail::log(Level::Error, Gate::None, d,
                       std::string("getlastoffsetchannel Error=") + rd_kafka_err2str(err),
                       tarvo::core::Ship::Stream);
    return {.failed = true};
  }
  // L takes the high watermark, one past the newest message, and O the low one. S stays -1 unless
  // a stored commit is found below.
  PartitionOffsets po{high, low, -1};
  if (settings.WRITELASTCOMMIT == "1") {
    if (auto store = installed_last_commits()) {
      const StoredCommit sc = store->checkstorecommit(kafkacluster, topic, enabletls, partition,
                                                      po.L, numpartitions, maxrows);
      if (sc.flag == 1) {
        kafka::detail::log(
            Level::Info, Gate::Quiet, d,
            "getlastoffsetchannel This last offset=" + std::to_string(po.L - 1) +
                ", in partition=" + std::to_string(partition) + " in topic=" + topic +
                " has already been processed. Stored offset=" + std::to_string(sc.S));
        // Not marked failed: there is nothing new to read, and the caller must not report the
        // partition as lost.
        return {};
      }
      po.S = sc.S;
    }
  }
  return po;
}

// The caller sets offsets and stop before this call and reads the result members after it.
// mainlastoffset is exclusive, and consumer is only borrowed, so its lease has to outlast the
// call.
void Consumelinuxmess::consumelinux(rd_kafka_t* consumer, const std::string& topic, int partition,
                                    std::int64_t mainoffset, const std::string& consumerid,
                                    int /*enabletls*/, int formattype, const std::string& filter,
                                    std::int64_t mainlastoffset, const std::string& comingfrom,
                                    std::int64_t topicid, const std::string& preprocess,
                                    const std::string& kafkacluster, std::int64_t oldestoffset,
                                    const ReadSettings& settings) {
  const auto& d = settings.TARVODEBUG;
  kafka::detail::log(Level::Info, Gate::Quiet, d,
                     "consumelinux Topic=" + topic + " Filter=" + filter + " mainoffset= " +
                         std::to_string(mainoffset) + " Partition=" + std::to_string(partition));
  const ConsumerBounds b =
      consumelinux_bounds(mainoffset, mainlastoffset, settings.MAXCONSUMEMESSAGES, oldestoffset);
  const std::string trimmed(common::trim_white_space(topic));
  std::string text =
      "mainoffset=" + std::to_string(b.start) + ", nextoffset=" + std::to_string(b.last + 1) +
      ", oldestoffset=" + std::to_string(oldestoffset) + ", partition=" + std::to_string(partition);
  if (b.moved_to_oldest)
    text += " - mainoffset < oldestoffset, it will be adjusted to  mainoffset = oldestoffset ";
  if (b.last == oldestoffset)
    kafka::detail::log(
        Level::Warn, Gate::Quiet, d,
        "consumelinux Next offset is the SAME as the oldest offset - which indicates no new "
        "data has been added to the topic for a while and older offsets are flushed leaving "
        "no historical data: " +
            text);
  else
    kafka::detail::log(Level::Info, Gate::Quiet, d, "consumelinux " + text);

  kafka::StartconsumerArgs a;
  a.master = consumer;
  a.topic = trimmed;
  a.partition = partition;
  a.offset = b.start;
  a.consumerid = consumerid;
  a.formattype = formattype;
  // The last offset to read, itself included, unlike mainlastoffset.
  a.smainoffset = b.last;
  a.TARVODEBUG = settings.TARVODEBUG;
  a.FILTER = filter;
  a.comingfrom = comingfrom;
  a.topicid = topicid;
  a.MAXTRAININGROWS = settings.MAXTRAININGROWS;
  a.MAXPREDICTIONROWS = settings.MAXPREDICTIONROWS;
  a.preprocesstype = preprocess;
  a.MAXPREPROCESS = settings.MAXPREPROCESSMESSAGES;
  a.MAXCONSUMEMESSAGES = settings.MAXCONSUMEMESSAGES;
  a.kafkacluster = kafkacluster;
  // Passes on the watermarks the caller already asked for.
  a.known_range = offsets;
  a.stop = stop;
  kafka::StartconsumerResult r = Startconsumer(a);
  stopped = r.stopped;
  if (r.text.empty())
    tarvo::core::ship_log_line(tarvo::core::format_log_line(
                                   Level::Warn, "getconsumelinuxchanneldata No JSON message found",
                                   std::chrono::system_clock::now()),
                               false);
  // Copied even when no text came, so the caller can still see the error, the last offset and
  // whether anything was received.
  Topic = trimmed;
  Mainjson = std::move(r.text);
  Lastoffset = r.lastoffset;
  Merr = std::move(r.error);
  received = r.received;
}

namespace {

std::string progress_line(const std::string& topic, int pi, std::int64_t L, int rows,
                          std::int64_t O, std::int64_t from, std::int64_t to) {
  // An empty partition prints 0 rather than -1.
  const std::string newest = std::to_string(L >= 1 ? L - 1 : L);
  // Loaded once, so both numbers in the line agree even when another read stores a new size in
  // between.
  const int g = GLOBALMAXROWS.load();
  return "getconsumelinuxchanneldata Successfully Processing Topic=" + topic +
         ",Partition=" + std::to_string(pi) + ", Lastoffset=" + newest +
         ", Rollingback=" + std::to_string(rows) +
         " offsets from last offset, Oldestoffset=" + std::to_string(O) +
         ". Sliding Time Window: From_Offset:" + std::to_string(from) +
         " - To_Offset=" + std::to_string(to) + ", Size in Offsets=" + std::to_string(g) +
         ", therefore " + std::to_string(g) + " messages are being processed from this partition.";
}

}  // namespace

// The output tells apart lost (no client or no offsets), stopped, and delivered. With none of
// these set, the partition had nothing to give: it was empty, already processed, refused by the
// commit store, or no message matched.
PartitionReadOutput getconsumelinuxchanneldata(const PartitionReadRequest& req,
                                               const ReadSettings& settings) {
  PartitionReadOutput out;
  const auto& d = settings.TARVODEBUG;
  auto lease = kafka::kafka_handles().acquire(req.kafkacluster, read_properties(req.enabletls));
  if (!lease) {
    kafka::detail::log(Level::Error, Gate::None, d,
                       "consumelinuxchannels Client and Master are nil..Topic=" + req.topic +
                           " - " + lease.error(),
                       tarvo::core::Ship::Stream);
    out.lost = true;
    return out;
  }
  rd_kafka_t* rk = lease->get();
  if (!req.filter.empty())
    kafka::detail::log(Level::Info, Gate::Quiet, d,
                       "getconsumelinuxchanneldata Using topic filter=" + req.filter +
                           ", Topicid=" + std::to_string(req.topicid));
  else
    kafka::detail::log(Level::Info, Gate::Quiet, d,
                       "getconsumelinuxchanneldata Topic=" + req.topic);

  const PartitionOffsets po =
      getlastoffsetchannel(rk, req.topic, req.enabletls, req.pi, req.numpartitions, req.maxrows,
                           settings, req.kafkacluster);
  out.lost = po.failed;
  if (po.failed) lease->spoil();
  if (po.L == -1 && po.O == -1) return out;
  // Checked after the offset query, which can block, so that a stopped request does not start a
  // consumer.
  if (req.stop != nullptr && req.stop->load()) {
    out.stopped = true;
    return out;
  }

  std::int64_t mainoffset = window_start(po.L, req.maxrows);
  kafka::detail::log(Level::Info, Gate::Quiet, d,
                     progress_line(req.topic, req.pi, po.L, req.maxrows, po.O,
                                   std::max(po.O, mainoffset), po.L - 1));
  // Catches the empty partition: L=0 places the start at 0, which is not below L.
  if (mainoffset >= po.L) return out;

  std::int64_t mainlastoffset = po.L;
  // These defaults let the window through as placed when no commit store is consulted.
  int rowsgood = 1;
  int size = req.maxrows;
  if (settings.WRITELASTCOMMIT == "1") {
    if (auto store = installed_last_commits()) {
      const AdjustedWindow w =
          store->adjustoffsets(po.S, mainoffset, po.L, req.pi, req.maxrows, req.topic);
      // The store may move both ends and change the size. Any rowsgood other than 1 drops the
      // window below.
      mainoffset = w.start;
      mainlastoffset = w.end;
      rowsgood = w.rowsgood;
      size = w.size;
    }
  }
  if (rowsgood != 1) return out;
  // Must come before the progress line that follows the read, which prints this size.
  GLOBALMAXROWS.store(size);
  Consumelinuxmess mess;
  mess.offsets = kafka::OffsetRange{po.O, po.L};
  mess.stop = req.stop;
  mess.consumelinux(rk, req.topic, req.pi, mainoffset, req.consumerid, req.enabletls,
                    req.formattype, req.filter, mainlastoffset, req.comingfrom, req.topicid,
                    req.preprocess, req.kafkacluster, po.O, settings);
  tarvo::core::ship_log_line(
      tarvo::core::format_log_line(Level::Info,
                                   progress_line(req.topic, req.pi, po.L, size, po.O,
                                                 std::max(po.O, mainoffset), mainlastoffset - 1),
                                   std::chrono::system_clock::now()),
      false);

  // Taken before the stop check, so a stopped read still reports its error.
  out.error = mess.Merr;
  if (mess.stopped) {
    out.stopped = true;
    return out;
  }
  // A window whose only message is at offset 0 is delivered too: what counts
  // is that something was received, not the offset it had.
  if (!mess.Mainjson.empty() && mess.received) {
    out.delivered = true;
    // A bare JSON member without braces, for the caller to place in an object: partition 2 read up
    // to offset 41 gives "LastOffset_partition_2":41.
    out.offset_member = "\"LastOffset_partition_" + std::to_string(req.pi) +
                        "\":" + std::to_string(mess.Lastoffset);
    out.read_text = std::move(mess.Mainjson);
    kafka::detail::log(Level::Info, Gate::Debug2, d,
                       "getconsumelinuxchanneldata Success reading message(s) from topic=" +
                           req.topic + " partition: " + std::to_string(req.pi) +
                           " from_offset=" + std::to_string(std::max(po.O, mainoffset)) +
                           ", to_offset=" + std::to_string(mainlastoffset - 1) + " - " +
                           std::to_string(out.read_text.size()) + " bytes read");
  } else if (mess.Lastoffset >= 1 && req.comingfrom != "preprocessproducetotopicstream" &&
             tarvo::core::gate_open(Gate::Debug2)) {
    // Serves the log hint only; the read is not repeated from there.
    const std::int64_t earlier = earlier_start_offset(mainoffset, req.maxrows, po.O);
    kafka::detail::log(Level::Warn, Gate::Debug2, d,
                       "getconsumelinuxchanneldata No messages matched in topic=" + req.topic +
                           " partition=" + std::to_string(req.pi) + " filter=" + req.filter +
                           " last offset=" + std::to_string(mess.Lastoffset) +
                           "; try an earlier start offset=" + std::to_string(earlier),
                       tarvo::core::Ship::Stream);
  }
  return out;
}

}  // namespace tarvo::streams
