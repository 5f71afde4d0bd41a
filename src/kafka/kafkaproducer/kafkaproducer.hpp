// Shared producers, the send helpers and partition counts.
//
// A producer is opened once (start-up, or per source cluster by the stream
// writer) and used by many request tasks at once; each sync send waits for its
// own result. Every send helper answers (error, partition, offset) with the
// partition and offset as decimal text, both "-1" when the send failed or no
// producer was given. A "-1" is a failed send for every caller: use
// SendResult::failed(), never the error alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kafka/error.hpp"
#include "kafka/kafkaconfig.hpp"

namespace tarvo::kafka {

struct SendResult {
  std::string error;  // empty: no error from the client
  std::string partition = "-1";
  std::string offset = "-1";
  // A failed send the broker may have written all the same: it was sent and
  // its answer never came (cut off with its connection, timed out, or ended
  // by a stop while sent or queued again for a retry). Such a value is never
  // "not delivered": a caller who sends it again may write it twice.
  bool maybe_written = false;
  bool failed() const { return !error.empty() || partition == "-1" || offset == "-1"; }
};

// A message ready to send: topic, key, value, and a partition (-1: the
// partitioner chooses, by the hash of the key).
struct PreparedMessage {
  std::string topic;
  std::string key;
  std::string value;
  std::int32_t partition = -1;
};

enum class ProducerKind { Sync, Async };

// The failure of a message ended by a stop that was certainly never written:
// never sent, or refused by the broker on every try (and of a send handed on
// once the stop closed the producers).
inline constexpr const char* kClosedAtStop = "not delivered before the producer closed";
// The failure of a message ended by a stop that the broker may have written:
// it was sent and no answer came.
inline constexpr const char* kMaybeWrittenAtStop =
    "sent, but not acknowledged before the producer closed: it may be in the topic";
// The failure of a message whose delivery time-out passed after it was sent.
inline constexpr const char* kMaybeWrittenInTime =
    "sent, but not acknowledged in time: it may be in the topic";
// Why a message the caller would not wait for is refused once the stop has
// closed the producers, and why an opening of a producer ended at the stop.
inline constexpr const char* kRefusedAtStop = "the service is stopping";

// Why a send found no producer (none opened, or not the pair start-up chose).
inline constexpr const char* kProducerNotInitialized = "Producer not initialized";

// The longest pause of a sync producer between attempts to reach a broker
// that is down (unless the properties say otherwise).
inline constexpr int kSyncReconnectBackoffMaxMs = 1000;

// The most that the ask about a topic before its first value waits for the
// cluster (the cluster's own time-out for it is a second less).
inline constexpr std::chrono::milliseconds kTopicAskWait{6000};
// How long an ask about a topic that got no answer counts for that topic: its
// values meanwhile go to the client's queue without asking again.
inline constexpr std::chrono::seconds kUnansweredTopicFor{10};

// How long an async producer keeps a message it cannot deliver (unless the
// properties say otherwise): long enough for a broker restart.
inline constexpr int kAsyncDeliveryTimeoutMs = 300000;
// How long a sync producer keeps a message it cannot deliver (unless the
// properties say otherwise): a caller waits for it.
inline constexpr int kSyncDeliveryTimeoutMs = 30000;

// How long an opening waits for the cluster's first answer, unless its
// caller says otherwise (the handles' own connect wait).
inline constexpr std::chrono::seconds kProducerOpenWait{30};

class KafkaProducer;

// Values a caller has counted in with a producer before handing them on
// (KafkaProducer::announce): a stop counts them among the messages not
// delivered yet while they wait, for the ask about their topic or for room,
// so its count lines name every value it ends. Each value handed to
// send_then with this object moves into the producer's own count; those
// never handed on are counted out when it goes. Used from any thread; must
// not outlive its producer.
class ValuesAnnounced {
 public:
  ValuesAnnounced() = default;
  ValuesAnnounced(const ValuesAnnounced&) = delete;
  ValuesAnnounced& operator=(const ValuesAnnounced&) = delete;
  ~ValuesAnnounced();
  // Takes one value over for a send; false when none is left.
  bool take_one();
  // Counts out n values that will not be handed on (their outcome given).
  void give_up(std::size_t n);

 private:
  friend class KafkaProducer;
  ValuesAnnounced(std::atomic<std::size_t>* counted, std::size_t n);
  std::atomic<std::size_t>* counted_ = nullptr;
  std::atomic<std::size_t> left_{0};
};

class KafkaProducer {
 public:
  // Opens a producer on the brokers with the properties and waits until the
  // cluster answered (within `wait`); fails with the client's reason
  // otherwise. Once `stop` is requested nothing is opened: the wait for the
  // cluster ends at its next look at the client (they are a quarter of a
  // second apart) and the opening fails with kRefusedAtStop, also when the
  // cluster answered meanwhile.
  static std::expected<std::shared_ptr<KafkaProducer>, Error> open_checked(
      const std::vector<std::string>& brokers, const KafkaProperties& properties, ProducerKind kind,
      bool manual_partition, std::chrono::milliseconds wait = kProducerOpenWait,
      std::stop_token stop = {});
  static std::expected<std::shared_ptr<KafkaProducer>, std::string> open(
      const std::vector<std::string>& brokers, const KafkaProperties& properties, ProducerKind kind,
      bool manual_partition);
  ~KafkaProducer();
  KafkaProducer(const KafkaProducer&) = delete;
  KafkaProducer& operator=(const KafkaProducer&) = delete;

  // Sends and waits for the broker's answer (sync and async producers alike).
  SendResult send(const PreparedMessage& message);
  // Sends; done runs once with the outcome: on the producer's delivery thread,
  // or on the caller's thread when the client refuses the message at once.
  // While the client's queue is full the call waits for room. done must not
  // send on the same producer (it runs on the thread that makes room). A
  // value counted in by announce() is passed its announcement.
  void send_then(const PreparedMessage& message, std::function<void(SendResult)> done,
                 ValuesAnnounced* announced = nullptr);
  // Counts n values in that the caller is about to hand to send_then (see
  // ValuesAnnounced).
  ValuesAnnounced announce(std::size_t n);
  // Hands the message to the client without waiting: done runs once with its
  // delivery report, on the producer's delivery thread. A message the client
  // cannot take now (its queue is full, or no broker accepts the topic name)
  // is refused at once with the reason, and done never runs. The topic is not
  // looked up first: a broker that is down must not hold the caller.
  std::expected<void, std::string> try_send_then(const PreparedMessage& message,
                                                 std::function<void(SendResult)> done);

  // Values not delivered yet: handed to the client and waiting for their
  // delivery reports, waiting in a send for the ask about their topic, or
  // counted in by announce() and not handed on yet.
  std::size_t held() const;
  // Waits until every message held has its delivery report, or the deadline
  // passes; true when none is held any more.
  bool deliver_until(std::chrono::steady_clock::time_point deadline);
  // Ends every message held now, delivered or not: each gets its delivery
  // report soon after, as a failed send: kClosedAtStop when the client knows
  // it was never written, kMaybeWrittenAtStop (maybe_written) when it was
  // sent and its answer never came, even if it was queued again since.
  void end_held();
  // How many delivery reports so far were failures the broker may have
  // written (SendResult::maybe_written).
  std::size_t maybe_written_reports() const;
  // From now on every new message is refused at once: a send ends with
  // kClosedAtStop, try_send_then refuses with kRefusedAtStop. For the end of
  // a stop, when no broker is waited for any more.
  void refuse_new_messages();
  // From now on a send hands its message to the client without asking the
  // cluster about its topic first, and the asks under way end now, as asks
  // that got no answer. For the start of a stop: the values that waited for
  // an ask join the client's queue, whose delivery the stop waits for and
  // whose end names each one not delivered.
  void end_topic_asks();

  // Why a send to the topic would fail at once ("" when it can be tried): a
  // name no broker accepts, or a topic the cluster said (within the last
  // seconds) it does not have.
  std::string topic_refusal(const std::string& topic);
  // How many topic objects the client handle holds (it asks the cluster about them).
  std::size_t topic_objects_for_testing();

  ProducerKind kind() const { return kind_; }
  // Whether a message's own partition is honoured (manual assignment).
  bool manual_partition() const { return manual_partition_; }
  const std::string& brokers() const { return brokers_; }

  struct Impl;

 private:
  KafkaProducer() = default;
  std::unique_ptr<Impl> impl_;
  ProducerKind kind_ = ProducerKind::Sync;
  bool manual_partition_ = false;
  std::string brokers_;
};

using ProducerPtr = std::shared_ptr<KafkaProducer>;

// ---- openers -------------------------------------------------------------------

// Sets the sync producer values on the configuration (retries 100, back-off,
// acknowledgements from all in-sync replicas, 100 open requests, largest
// message 2,000,000 bytes) and opens a sync producer on a snapshot of it.
// `wait` and `stop` as for KafkaProducer::open_checked, here and below.
std::expected<ProducerPtr, Error> open_sync_producer(
    const std::vector<std::string>& brokers, KafkaConfig& config, bool manual_partition,
    std::chrono::milliseconds wait = kProducerOpenWait, std::stop_token stop = {});
// Opens a sync producer on the configuration as it stands, without setting
// the sync values on it (the second opening of a start-up pair, once the
// async opener's values are the ones in force).
std::expected<ProducerPtr, Error> open_sync_producer_as_configured(
    const std::vector<std::string>& brokers, const KafkaConfig& config,
    std::chrono::milliseconds wait = kProducerOpenWait, std::stop_token stop = {});
std::expected<ProducerPtr, std::string> InitKafkaEventClient(
    const std::vector<std::string>& brokers, KafkaConfig& config, int setmanualpartition);
// Sets retries 3 and largest message 1,000,000 bytes, and opens an async producer.
// The async producer's values, set on the configuration before it opens.
void set_async_producer_values(KafkaConfig& config);
std::expected<ProducerPtr, Error> open_async_producer(
    const std::vector<std::string>& brokers, KafkaConfig& config,
    std::chrono::milliseconds wait = kProducerOpenWait, std::stop_token stop = {});
std::expected<ProducerPtr, std::string> InitKafkaEventClientAsync(
    const std::vector<std::string>& brokers, KafkaConfig& config);

// How an opener tries: start-up's way by default (each attempt waiting
// kProducerOpenWait for the cluster, the sync opener trying once more after
// a pause), or once, within what a caller waiting for it has left.
struct OpenerTries {
  std::chrono::milliseconds wait = kProducerOpenWait;
  // The sync opener: on failure, wait retry_wait (10 seconds) and try once
  // more. Without it a failure is the ERROR line at once, and the next
  // opening is its retry.
  bool second_try = true;
  std::stop_token stop;
};

// Holder of the producers opened last through it.
struct Openconnectionkeepalive {
  ProducerPtr Connvalueproducer;
  ProducerPtr Connvalueproducerasync;

  // Opens a sync producer with the opener's lines ("Connecting to", then
  // "Success connecting" or the ERROR line, a WARN line before a second try).
  std::expected<ProducerPtr, Error> open_sync(const std::vector<std::string>& brokers,
                                              KafkaConfig& config, int setmanualpartition,
                                              const OpenerTries& tries = {});
  std::expected<ProducerPtr, std::string> Openconntoproducer(
      const std::vector<std::string>& brokers, KafkaConfig& config, int setmanualpartition);
  std::expected<ProducerPtr, Error> open_async(const std::vector<std::string>& brokers,
                                               KafkaConfig& config, const OpenerTries& tries = {});
  std::expected<ProducerPtr, std::string> Openconntoproducerasync(
      const std::vector<std::string>& brokers, KafkaConfig& config);
};

// The pause before the sync opener's second attempt (10 seconds; tests shorten it).
void set_producer_retry_wait_for_testing(std::chrono::milliseconds wait);

// ---- send helpers ----------------------------------------------------------------

// One keyed message. No producer: ERROR "Producer not initialized" and (no error, "-1", "-1").
SendResult Startproducerfast(const ProducerPtr& producer, const std::string& topic,
                             const std::string& message, const std::string& kkey);
// A prepared message (sent as a copy).
SendResult Startproducerfastone(const ProducerPtr& producer, const PreparedMessage& message);
// Without a key; names its partition when partition and offset are not -1 and
// perc is 0 (honoured by a producer opened with manual assignment).
SendResult Startproducerfastbroker(const ProducerPtr& producer, const std::string& topic,
                                   const std::string& message, std::int32_t partition,
                                   std::int64_t offset, int perc);

// ---- partition counts ----------------------------------------------------------------

struct TopicPartitions {
  std::string topic;
  std::string error;  // the cluster's error for this topic, "" when none
  int partitions = 0;
};
struct PartitionCount {
  int count = -1;
  std::vector<TopicPartitions> topics;
};

class AdminClient;
// The partitions of the first named topic (0 for a topic the cluster does not
// know; nothing is created), and the answer's topic list. kBadTopic or
// kRequestFailed (the cluster's reason).
std::expected<PartitionCount, Error> getnumpartitions_checked(
    const std::vector<std::string>& topics, AdminClient& client);
std::expected<PartitionCount, std::string> getnumpartitions(const std::vector<std::string>& topics,
                                                            AdminClient& client);
// The same answer asked on an idle read handle of the cluster (made from
// config), over a connection already open: nothing when the names are not all
// valid, no such handle is idle, or the request fails; the caller then asks
// through an administration client of its own.
std::optional<PartitionCount> partitions_on_idle_handle(const std::vector<std::string>& topics,
                                                        const KafkaConfig& config,
                                                        const std::string& kafkacluster);
// How long one metadata request for partition counts waits for the cluster.
inline constexpr int kPartitionCountWaitMs = 10000;

// The partition count of a topic on the cluster kafkacluster (brokers joined by
// commas) through kafkaconfig(enabletls), or -1 with the ERROR line "Cannot
// connect to Kafka cluster administrator". A read handle that has just served
// a read answers when one is idle (no client to open).
int gettopicpartition(const std::string& topic, int enabletls, const std::string& kafkacluster);

// ---- process-wide producers ---------------------------------------------------------

// The producers start-up opened. Mainproducersync is the sync producer of the
// pair that was opened; the other pair stays empty.
struct MainProducers {
  ProducerPtr Mainproducersync;
  ProducerPtr Mainproducerconn1, Mainproducerconn1a;
  ProducerPtr Mainproducerconn0, Mainproducerconn0a;
};

// One pair of producers on one configuration.
struct ProducerPair {
  ProducerPtr sync;
  ProducerPtr async;
};
// Opens what is missing of the pair start-up chose (given as it stands),
// waiting for the cluster no later than the deadline, and returns the pair as
// it then is. Once `stop` is requested (the service stops) it opens nothing
// more and returns soon.
using PairOpener = std::function<ProducerPair(const ProducerPair& open_now,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop)>;

// How long an opening of the pair for sends that found a producer of it
// missing waits for the cluster in all: the sends wait for it, and their
// message time-out comes after it, within the outage bound of a call.
inline constexpr std::chrono::seconds kReopenWait{6};
// How long an opening that left the pair incomplete counts: meanwhile a send
// that finds a producer missing answers at once instead of waiting for
// another opening; the first one after it opens again.
inline constexpr std::chrono::seconds kReopenFailedFor{5};

// A snapshot; never opens anything.
MainProducers main_producers();
// Stores the producers. With an opener, the pair of `tls` (1: Mainproducerconn1
// and 1a, 0: Mainproducerconn0 and 0a, with Mainproducersync its sync
// producer) is opened when a send asks for a producer of it that is missing:
// one opening at a time, shared by every send that waits meanwhile. Without
// one, a missing producer stays missing.
void set_main_producers(MainProducers producers, int tls = -1, PairOpener reopen = {});
// The sync producer a request's enabletls chooses: Mainproducerconn1 for 1,
// else Mainproducerconn0; opened first when it is missing from the pair
// start-up chose (see set_main_producers); none for the other pair.
ProducerPtr request_producer(int enabletls);
// The async producer of the same pair (Mainproducerconn1a / Mainproducerconn0a).
ProducerPtr request_async_producer(int enabletls);
ProducerPtr Mainproducersync();
// How many openings of a missing pair have run (each shared by the sends
// that waited for it).
std::size_t producer_reopenings();

// At a stop of the service, from the signal on and beside the replies still
// open: the process-wide producers get until `deadline` to deliver the
// messages they hold, the acknowledged pass-through values above all (a
// broker that comes back meanwhile takes them). The wait ends sooner once
// nothing is held and nothing_more_comes() (no reply open that could hand
// on more) says so (without it, once nothing is held), or at once when
// skip_wait() says so (a second signal). Then the producers refuse every
// new message, each message still held is ended, and its delivery report
// (for a pass-through value, its one ERROR line naming the topic and the
// value; for a sync send, the failure its caller answers) has run when
// deliver_before_stop returns: at most kStopReportTime after the wait
// ended, and never after `reports_by`. Its count lines count every value not
// delivered, those still waiting in a send (for the ask about their topic,
// or counted in by announce()) included. From its start no producer is
// opened any more (a send that finds one missing goes without), and an
// opening under way ends its wait for the cluster then: the send that runs
// it goes without as well, within half a second.
struct DeliveryAtStop {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point reports_by;
  std::function<bool()> nothing_more_comes;
  std::function<bool()> skip_wait;
};
// Returns how many messages were ended so.
std::size_t deliver_before_stop(const DeliveryAtStop& stop);
inline constexpr std::chrono::seconds kStopReportTime{5};

}  // namespace tarvo::kafka
