#include "kafka/kafkaproducer/kafkaproducer.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/scope_exit.hpp"
#include "core/logline.hpp"
#include "core/lru_cache.hpp"
#include "core/settings.hpp"
#include "core/thread_name.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/topic_admin.hpp"
#include "kafka/topic_name.hpp"

namespace tarvo::kafka {

// ---- the producer handle ---------------------------------------------------------------

namespace {

// What waits for one message's outcome; owned by the send until it completes.
struct Completion {
  std::function<void(SendResult)> done;
  // The producer's count of messages whose report has not run, lowered once
  // done has run.
  std::atomic<std::size_t>* waiting = nullptr;
  // The producer's count of failures the broker may have written.
  std::atomic<std::size_t>* maybe_written = nullptr;
};

// The one place a delivery report becomes a send's outcome. A failed message
// is named "not delivered" only when the client knows it was never written:
// one that was sent and whose answer never came may be in the topic, also
// when it was queued again for a retry after its connection was cut and a
// stop or its time-out ended it there. Told it was not delivered, a caller
// would send it again and write it twice.
SendResult result_of(const rd_kafka_message_t* m) {
  SendResult r;
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    r.partition = std::to_string(m->partition);
    r.offset = std::to_string(m->offset);
    return r;
  }
  r.maybe_written = rd_kafka_message_status(m) != RD_KAFKA_MSG_STATUS_NOT_PERSISTED;
  if (m->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || m->err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT)
    r.error = r.maybe_written ? kMaybeWrittenAtStop : kClosedAtStop;
  else if (m->err == RD_KAFKA_RESP_ERR__MSG_TIMED_OUT && r.maybe_written)
    r.error = kMaybeWrittenInTime;
  else
    r.error = rd_kafka_err2str(m->err);
  return r;
}

void delivery_cb(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* c = static_cast<Completion*>(m->_private);
  if (c == nullptr) return;
  std::unique_ptr<Completion> owned(c);
  SendResult r = result_of(m);
  if (r.maybe_written && owned->maybe_written != nullptr)
    owned->maybe_written->fetch_add(1, std::memory_order_acq_rel);
  owned->done(std::move(r));
  if (owned->waiting != nullptr) owned->waiting->fetch_sub(1, std::memory_order_acq_rel);
}

void producer_error_cb(rd_kafka_t*, int err, const char* reason, void* opaque) {
  static_cast<HandleErrors*>(opaque)->record(static_cast<rd_kafka_resp_err_t>(err), reason);
}

}  // namespace

struct KafkaProducer::Impl {
  // Values not delivered yet: from the start of their send (or their
  // announcement) until their outcome has been given (first, so it outlives
  // the handle whose reports lower it).
  std::atomic<std::size_t> waiting{0};
  // Failed delivery reports the broker may have written.
  std::atomic<std::size_t> maybe_written{0};
  // Set at the end of a stop's delivery time: no new message is taken.
  std::atomic<bool> refusing{false};
  HandleErrors errors;
  RdKafkaPtr rk;
  std::atomic<bool> stop{false};
  std::thread poller;
  std::mutex topics_mu;
  // Both bounded in size and age: callers naming ever new topics cannot grow
  // them without end, and a topic deleted meanwhile is asked about again.
  core::LruCache<bool> known_topics{kKnownTopics, std::chrono::minutes(10)};
  // Topics the cluster said it does not have, with the refusal: a burst of
  // messages to such a topic fails at once instead of asking the broker again
  // for every message (each ask costs the broker a metadata request). Short,
  // so a topic created meanwhile is found soon.
  core::LruCache<std::string> unknown_topics{kKnownTopics, std::chrono::seconds(5)};
  static constexpr std::size_t kKnownTopics = 10000;
  // Topics whose last ask got no answer (the cluster is away or silent): for
  // a short time their values go to the client's queue without asking again,
  // as values to a topic written before do, and the message time-out bounds
  // them. Asking again for every value, one after another, held a bulk call
  // of 20 values four minutes in an outage.
  core::LruCache<bool> unanswered_topics{kKnownTopics, kUnansweredTopicFor};
  // The ask about a topic under way: the sends that need the same answer
  // meanwhile wait for it instead of each asking (guarded by topics_mu).
  struct TopicAsk {
    bool done = false;
    std::string refusal;
  };
  std::map<std::string, std::shared_ptr<TopicAsk>> asking;
  std::condition_variable asked;
  // Set when the service stops: asks under way end at once and no more are
  // made, so the values that waited for them reach the client's queue, where
  // the stop's delivery time covers them and its end names them.
  std::atomic<bool> asks_ended{false};

  // librdkafka asks for a new topic's metadata only on its once-a-second
  // topic scan, so the first message to a topic would wait up to a second,
  // and a message to a topic that does not exist would wait for its whole
  // time-out. Asking once, before the first message, takes one round trip and
  // refuses a topic the cluster does not know at once. "" when the topic can
  // be written to (or the answer did not come: librdkafka then decides).
  std::string learn_topic(const std::string& topic) {
    {
      std::optional<std::string> refused_lately;
      {
        std::lock_guard lock(topics_mu);
        if (known_topics.get(topic)) return {};
        refused_lately = unknown_topics.get(topic);
      }
      // A topic that this process has made since the cluster refused it is
      // asked about again: a write right after /createtopics must not meet the
      // refusal of a write just before it.
      if (refused_lately && !created_lately(topic)) return *refused_lately;
    }
    std::shared_ptr<TopicAsk> ask;
    {
      std::unique_lock lock(topics_mu);
      if (asks_ended.load(std::memory_order_acquire) || unanswered_topics.get(topic)) return {};
      auto [at, first] = asking.try_emplace(topic);
      if (!first) {
        ask = at->second;
        asked.wait(lock, [&] { return ask->done || asks_ended.load(std::memory_order_acquire); });
        return ask->done ? ask->refusal : std::string();
      }
      at->second = ask = std::make_shared<TopicAsk>();
    }
    const TopicAnswer answer = ask_cluster(topic);
    // A topic created here a moment ago that a busy broker has not taken on
    // yet: librdkafka holds the message until the topic shows (within the
    // delivery time-out) rather than it being refused, and nothing is kept.
    const bool just_created =
        answer.refused == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART && created_lately(topic);
    {
      std::lock_guard lock(topics_mu);
      if (!answer.answered)
        unanswered_topics.put(topic, true);
      else if (answer.error.empty())
        known_topics.put(topic, true);
      else if (!just_created)
        unknown_topics.put(topic, answer.error);
      ask->done = true;
      if (!just_created) ask->refusal = answer.error;
      asking.erase(topic);
    }
    asked.notify_all();
    return ask->refusal;
  }

  // Ends the asks under way and makes no more (see asks_ended).
  void end_asks() {
    {
      std::lock_guard lock(topics_mu);
      asks_ended.store(true, std::memory_order_release);
    }
    asked.notify_all();
  }

  struct TopicAnswer {
    bool answered = false;
    rd_kafka_resp_err_t refused = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::string error;  // the refusal's text, "" when the topic can be written to
  };

  // One ask about the topic, within kTopicAskWait in all. It ends
  // unanswered as soon as the client reports every broker down while it
  // waits (a cluster that is gone does not answer within any wait), or when
  // the stop ends the asks.
  TopicAnswer ask_cluster(const std::string& topic) {
    using std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(50);
    const auto began = steady_clock::now();
    const auto deadline = began + kTopicAskWait;
    TopicAnswer out;
    // Whether to ask the old way (below): the cluster answered, or it
    // refused the admin ask itself rather than leaving it unanswered.
    bool ask_metadata = false;
    // Asked through the admin interface, not through a topic object of the
    // handle: the client keeps every topic object it ever made until the
    // handle closes and looks each one up in a plain list, so asking about
    // ever new names grew the producer's memory and slowed every later ask
    // (a caller sending random names made each call take most of a second
    // after some thousands of them).
    {
      using Queue = std::unique_ptr<rd_kafka_queue_t, decltype(&rd_kafka_queue_destroy)>;
      using Names =
          std::unique_ptr<rd_kafka_TopicCollection_t, decltype(&rd_kafka_TopicCollection_destroy)>;
      using Options =
          std::unique_ptr<rd_kafka_AdminOptions_t, decltype(&rd_kafka_AdminOptions_destroy)>;
      using Event = std::unique_ptr<rd_kafka_event_t, decltype(&rd_kafka_event_destroy)>;
      Queue queue(rd_kafka_queue_new(rk.get()), &rd_kafka_queue_destroy);
      const char* name = topic.c_str();
      Names names(rd_kafka_TopicCollection_of_topic_names(&name, 1),
                  &rd_kafka_TopicCollection_destroy);
      Options options(rd_kafka_AdminOptions_new(rk.get(), RD_KAFKA_ADMIN_OP_DESCRIBETOPICS),
                      &rd_kafka_AdminOptions_destroy);
      char err[256];
      rd_kafka_AdminOptions_set_request_timeout(
          options.get(), static_cast<int>((kTopicAskWait - std::chrono::seconds(1)).count()), err,
          sizeof err);
      rd_kafka_DescribeTopics(rk.get(), names.get(), options.get(), queue.get());
      Event ev(nullptr, &rd_kafka_event_destroy);
      while (!ev && steady_clock::now() < deadline && !asks_ended.load(std::memory_order_acquire) &&
             !errors.all_down_reported_since(began))
        ev.reset(rd_kafka_queue_poll(queue.get(), static_cast<int>(kSlice.count())));
      const rd_kafka_resp_err_t asked_err =
          ev ? rd_kafka_event_error(ev.get()) : RD_KAFKA_RESP_ERR__TIMED_OUT;
      if (asked_err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        out.answered = true;
        std::size_t n = 0;
        const rd_kafka_TopicDescription_t** described = rd_kafka_DescribeTopics_result_topics(
            rd_kafka_event_DescribeTopics_result(ev.get()), &n);
        for (std::size_t i = 0; i < n; i++) {
          const rd_kafka_error_t* e = rd_kafka_TopicDescription_error(described[i]);
          const rd_kafka_resp_err_t code =
              e != nullptr ? rd_kafka_error_code(e) : RD_KAFKA_RESP_ERR_NO_ERROR;
          if (topic == rd_kafka_TopicDescription_name(described[i]) &&
              code != RD_KAFKA_RESP_ERR_NO_ERROR &&
              code != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE) {
            out.refused = code;
            out.error = rd_kafka_err2str(code);
          }
        }
        ask_metadata = out.error.empty();
      } else {
        // No answer at all is not asked again: that would only double the
        // wait of a cluster that is away.
        ask_metadata = asked_err != RD_KAFKA_RESP_ERR__TIMED_OUT &&
                       asked_err != RD_KAFKA_RESP_ERR__TRANSPORT &&
                       asked_err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN &&
                       asked_err != RD_KAFKA_RESP_ERR__DESTROY;
      }
    }
    // A topic the cluster has: the handle learns its partitions and leaders
    // now, one round trip, so the first message does not wait for the
    // client's own topic scan. Its topic object would be made by that first
    // message anyway, and there are only as many as the cluster has topics.
    // A cluster that does not take the admin ask (librdkafka's own mock
    // cluster, for one) is asked the old way. Both within the ask's time.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (ask_metadata && left.count() > 0 && !asks_ended.load(std::memory_order_acquire)) {
      if (rd_kafka_topic_t* t = rd_kafka_topic_new(rk.get(), topic.c_str(), nullptr)) {
        const rd_kafka_metadata_t* md = nullptr;
        if (rd_kafka_metadata(rk.get(), 0, t, &md,
                              static_cast<int>(std::min<std::int64_t>(left.count(), 5000))) ==
            RD_KAFKA_RESP_ERR_NO_ERROR) {
          if (!out.answered) {
            out.answered = true;
            for (int i = 0; i < md->topic_cnt; i++)
              if (topic == md->topics[i].topic && md->topics[i].err != RD_KAFKA_RESP_ERR_NO_ERROR &&
                  md->topics[i].err != RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE) {
                out.refused = md->topics[i].err;
                out.error = rd_kafka_err2str(out.refused);
              }
          }
          rd_kafka_metadata_destroy(md);
        }
        rd_kafka_topic_destroy(t);
      }
    }
    return out;
  }

  ~Impl() {
    if (rk) rd_kafka_flush(rk.get(), 10000);
    stop = true;
    if (poller.joinable()) poller.join();
    // Messages still queued complete (with an error) while the handle is destroyed.
    if (rk) rd_kafka_purge(rk.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    if (rk) rd_kafka_poll(rk.get(), 0);
  }
};

static_assert(kProducerOpenWait == kConnectTimeout);

std::expected<std::shared_ptr<KafkaProducer>, Error> KafkaProducer::open_checked(
    const std::vector<std::string>& brokers, const KafkaProperties& properties, ProducerKind kind,
    bool manual_partition, std::chrono::milliseconds wait, std::stop_token stop) {
  // A stop covers the producers it knows: one opened after it began would
  // hold messages the stop never delivers nor names.
  const auto stopped = [] {
    return std::unexpected(Error{ErrorKind::kUnreachable, kRefusedAtStop});
  };
  if (stop.stop_requested()) return stopped();
  KafkaProperties props = properties;
  // A sync send holds its caller: it ends within the time-outs of the
  // configuration instead of librdkafka's five-minute default. Nobody waits
  // for an async send, so its messages ride out a broker restart instead.
  props.try_emplace("message.timeout.ms",
                    std::to_string(kind == ProducerKind::Async ? kAsyncDeliveryTimeoutMs
                                                               : kSyncDeliveryTimeoutMs));
  // Waiting callers want their message on the wire at once; messages queued
  // while a request is in flight still travel together.
  props.try_emplace("linger.ms", "1");
  auto conf = make_rd_conf_checked(props, brokers);
  if (!conf) return std::unexpected(std::move(conf.error()));

  auto producer = std::shared_ptr<KafkaProducer>(new KafkaProducer());
  producer->impl_ = std::make_unique<Impl>();
  producer->kind_ = kind;
  producer->manual_partition_ = manual_partition;
  producer->brokers_ = join_brokers(brokers);
  Impl& impl = *producer->impl_;

  rd_kafka_conf_set_opaque(conf->get(), &impl.errors);
  rd_kafka_conf_set_error_cb(conf->get(), producer_error_cb);
  rd_kafka_conf_set_dr_msg_cb(conf->get(), delivery_cb);
  char err[512];
  rd_kafka_t* rk = new_rd_handle(RD_KAFKA_PRODUCER, conf->get(), err, sizeof err);
  if (rk == nullptr) return std::unexpected(Error{ErrorKind::kClientFailed, err});
  conf->release();
  impl.rk.reset(rk);
  try {
    impl.poller = std::thread([&impl] {
      core::name_this_thread("tarvo-prodpoll");
      while (!impl.stop.load(std::memory_order_relaxed)) rd_kafka_poll(impl.rk.get(), 50);
    });
  } catch (const std::system_error&) {
    // The handle is closed with the producer; the call gets the error.
    return std::unexpected(Error{ErrorKind::kClientFailed,
                                 "Kafka producer not opened: no thread could be started to serve "
                                 "its delivery reports"});
  }
  {
    // The wait for the cluster looks at what the client reported between
    // its polls: the stop is reported there as a failure that ends it, so
    // the caller waiting for this opening answers within the stop's bound
    // instead of when the cluster's time is up.
    const std::stop_callback on_stop(
        stop, [&impl] { impl.errors.record(RD_KAFKA_RESP_ERR__FATAL, kRefusedAtStop); });
    if (auto ok = wait_for_cluster_checked(rk, impl.errors, false, wait); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  if (stop.stop_requested()) return stopped();
  return producer;
}

std::expected<std::shared_ptr<KafkaProducer>, std::string> KafkaProducer::open(
    const std::vector<std::string>& brokers, const KafkaProperties& properties, ProducerKind kind,
    bool manual_partition) {
  return with_text(open_checked(brokers, properties, kind, manual_partition));
}

KafkaProducer::~KafkaProducer() = default;

ValuesAnnounced::ValuesAnnounced(std::atomic<std::size_t>* counted, std::size_t n)
    : counted_(counted), left_(n) {
  counted_->fetch_add(n, std::memory_order_acq_rel);
}

ValuesAnnounced::~ValuesAnnounced() {
  if (counted_ != nullptr) counted_->fetch_sub(left_.load(), std::memory_order_acq_rel);
}

bool ValuesAnnounced::take_one() {
  std::size_t n = left_.load(std::memory_order_acquire);
  while (n > 0 && !left_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  return n > 0;
}

void ValuesAnnounced::give_up(std::size_t n) {
  for (; n > 0 && take_one(); --n) counted_->fetch_sub(1, std::memory_order_acq_rel);
}

ValuesAnnounced KafkaProducer::announce(std::size_t n) {
  return ValuesAnnounced(&impl_->waiting, n);
}

void KafkaProducer::send_then(const PreparedMessage& m, std::function<void(SendResult)> done,
                              ValuesAnnounced* announced) {
  if (!valid_topic_name(m.topic)) {
    SendResult r;
    r.error = invalid_topic_text(m.topic);
    done(std::move(r));
    if (announced != nullptr && announced->take_one())
      impl_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // Counted from here, not only once in the client's queue: a stop that
  // comes while the value waits for the ask about its topic counts it among
  // those not delivered yet, and among those it drops.
  if (announced == nullptr || !announced->take_one())
    impl_->waiting.fetch_add(1, std::memory_order_acq_rel);
  // A value that ends here: its outcome first, then it is counted out, so
  // a stop that sees nothing held knows every outcome has been given.
  auto end_here = [&](std::string error) {
    SendResult r;
    r.error = std::move(error);
    done(std::move(r));
    impl_->waiting.fetch_sub(1, std::memory_order_acq_rel);
  };
  // Asked again after the topic look-up, which may wait for a broker that is
  // down: a send handed on once the stop has closed the producer would hold
  // its caller for a whole message time-out.
  auto refused_at_stop = [&] {
    if (!impl_->refusing.load(std::memory_order_acquire)) return false;
    end_here(kClosedAtStop);
    return true;
  };
  if (refused_at_stop()) return;
  if (std::string unknown = impl_->learn_topic(m.topic); !unknown.empty()) {
    end_here(std::move(unknown));
    return;
  }
  if (refused_at_stop()) return;
  // Counted already: the delivery report counts it out.
  auto* c = new Completion{std::move(done), &impl_->waiting, &impl_->maybe_written};
  std::int32_t partition = RD_KAFKA_PARTITION_UA;
  if (manual_partition_ && m.partition >= 0) partition = m.partition;
  // A full local queue is congestion, not a failure: the send waits for
  // room (the poller thread keeps serving delivery reports, which make it)
  // instead of failing with "Local: Queue full". Queued messages end within
  // message.timeout.ms, so the wait is bounded. Never called from a
  // delivery report, which would wait for itself.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      impl_->rk.get(), RD_KAFKA_V_TOPIC(m.topic.c_str()), RD_KAFKA_V_PARTITION(partition),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY | RD_KAFKA_MSG_F_BLOCK),
      RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
      // No key at all (not an empty one) lets the partitioner spread the messages.
      RD_KAFKA_V_KEY(m.key.empty() ? nullptr : m.key.data(), m.key.size()), RD_KAFKA_V_OPAQUE(c),
      RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::unique_ptr<Completion> owned(c);
    SendResult r;
    r.error = rd_kafka_err2str(err);
    owned->done(std::move(r));
    impl_->waiting.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::size_t KafkaProducer::held() const {
  return impl_->waiting.load(std::memory_order_acquire);
}

bool KafkaProducer::deliver_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  // The poller thread serves the delivery reports meanwhile, as it always does.
  return rd_kafka_flush(impl_->rk.get(), static_cast<int>(std::clamp<std::int64_t>(
                                             left, 0, std::numeric_limits<int>::max()))) ==
         RD_KAFKA_RESP_ERR_NO_ERROR;
}

void KafkaProducer::end_held() {
  rd_kafka_purge(impl_->rk.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
}

std::size_t KafkaProducer::maybe_written_reports() const {
  return impl_->maybe_written.load(std::memory_order_acquire);
}

void KafkaProducer::refuse_new_messages() {
  impl_->refusing.store(true, std::memory_order_release);
}

void KafkaProducer::end_topic_asks() {
  impl_->end_asks();
}

std::size_t KafkaProducer::topic_objects_for_testing() {
  // Asking about no topic in particular names the topics the handle holds.
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(impl_->rk.get(), 0, nullptr, &md, 10000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    return 0;
  const auto n = static_cast<std::size_t>(md->topic_cnt);
  rd_kafka_metadata_destroy(md);
  return n;
}

std::string KafkaProducer::topic_refusal(const std::string& topic) {
  if (!valid_topic_name(topic)) return invalid_topic_text(topic);
  return impl_->learn_topic(topic);
}

std::expected<void, std::string> KafkaProducer::try_send_then(
    const PreparedMessage& m, std::function<void(SendResult)> done) {
  if (!valid_topic_name(m.topic)) return std::unexpected(invalid_topic_text(m.topic));
  if (impl_->refusing.load(std::memory_order_acquire))
    return std::unexpected(std::string(kRefusedAtStop));
  auto c = std::make_unique<Completion>(std::move(done), &impl_->waiting, &impl_->maybe_written);
  impl_->waiting.fetch_add(1, std::memory_order_acq_rel);
  std::int32_t partition = RD_KAFKA_PARTITION_UA;
  if (manual_partition_ && m.partition >= 0) partition = m.partition;
  rd_kafka_resp_err_t err =
      rd_kafka_producev(impl_->rk.get(), RD_KAFKA_V_TOPIC(m.topic.c_str()),
                        RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                        RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()),
                        RD_KAFKA_V_KEY(m.key.empty() ? nullptr : m.key.data(), m.key.size()),
                        RD_KAFKA_V_OPAQUE(c.get()), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    impl_->waiting.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(std::string(rd_kafka_err2str(err)));
  }
  c.release();  // the delivery report owns it now
  return {};
}

namespace {

// One send's outcome, handed from the delivery-report thread to the caller
// waiting for it. The wait is one futex word instead of a mutex and a
// condition variable: the report thread completes the sends of every waiting
// caller one after the other, and with a condition variable each completion
// cost it a lock that the woken caller took straight back (and the caller a
// wake-up call on leaving), so under load callers queued behind each other's
// wake-ups.
class SendOutcome {
 public:
  void complete(SendResult r) {
    result_ = std::move(r);
    if (state_.exchange(kDone, std::memory_order_acq_rel) == kSleeping)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
  }
  SendResult wait() {
    std::uint32_t s = kPending;
    while ((s = state_.load(std::memory_order_acquire)) != kDone) {
      if (s == kPending && !state_.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel))
        continue;
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleeping,
                nullptr, nullptr, 0);
    }
    return std::move(result_);
  }

 private:
  static constexpr std::uint32_t kPending = 0, kSleeping = 1, kDone = 2;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kPending};
  SendResult result_;
};

}  // namespace

SendResult KafkaProducer::send(const PreparedMessage& m) {
  auto outcome = std::make_shared<SendOutcome>();
  send_then(m, [outcome](SendResult r) { outcome->complete(std::move(r)); });
  return outcome->wait();
}

// ---- openers -------------------------------------------------------------------------------

namespace {
std::atomic<std::int64_t> g_retry_wait_ms{10000};
}

void set_producer_retry_wait_for_testing(std::chrono::milliseconds wait) {
  g_retry_wait_ms = wait.count();
}

namespace {

// A sync producer's own values beside those of its configuration.
KafkaProperties sync_producer_properties(const KafkaConfig& config) {
  KafkaProperties props = config.snapshot();
  // A sync caller waits for the message time-out when its broker is down,
  // and the client's thread for that broker sees the time-outs only when it
  // wakes between reconnection attempts: with the default back-off of up to
  // 10 s such a call answered up to 10 s after its time-out (37 to 40 s in a
  // test outage, against 30.5 s with this). An attempt a second costs a
  // broker that is down next to nothing.
  props.try_emplace("reconnect.backoff.max.ms", std::to_string(kSyncReconnectBackoffMaxMs));
  return props;
}

const char* sync_success_text(int setmanualpartition) {
  return setmanualpartition == 1
             ? "Openconntoproducer Success connecting to Sync Producer on Cluster.  Partitions set "
               "to manual assignment."
             : "Openconntoproducer Success connecting to Sync Producer on Cluster";
}

}  // namespace

std::expected<ProducerPtr, Error> open_sync_producer(const std::vector<std::string>& brokers,
                                                     KafkaConfig& config, bool manual_partition,
                                                     std::chrono::milliseconds wait,
                                                     std::stop_token stop) {
  config.set("message.send.max.retries", "100");
  // librdkafka's back-off has a 1 ms floor; 1 ms is the shortest it can do.
  config.set("retry.backoff.ms", "1");
  config.set("acks", "all");
  config.set("max.in.flight.requests.per.connection", "100");
  config.set("message.max.bytes", "2000000");
  return KafkaProducer::open_checked(brokers, sync_producer_properties(config), ProducerKind::Sync,
                                     manual_partition, wait, std::move(stop));
}

std::expected<ProducerPtr, Error> open_sync_producer_as_configured(
    const std::vector<std::string>& brokers, const KafkaConfig& config,
    std::chrono::milliseconds wait, std::stop_token stop) {
  return KafkaProducer::open_checked(brokers, sync_producer_properties(config), ProducerKind::Sync,
                                     false, wait, std::move(stop));
}

std::expected<ProducerPtr, std::string> InitKafkaEventClient(
    const std::vector<std::string>& brokers, KafkaConfig& config, int setmanualpartition) {
  return with_text(open_sync_producer(brokers, config, setmanualpartition == 1));
}

void set_async_producer_values(KafkaConfig& config) {
  config.set("message.send.max.retries", "3");
  config.set("message.max.bytes", "1000000");
}

std::expected<ProducerPtr, Error> open_async_producer(const std::vector<std::string>& brokers,
                                                      KafkaConfig& config,
                                                      std::chrono::milliseconds wait,
                                                      std::stop_token stop) {
  set_async_producer_values(config);
  return KafkaProducer::open_checked(brokers, config.snapshot(), ProducerKind::Async, false, wait,
                                     std::move(stop));
}

std::expected<ProducerPtr, std::string> InitKafkaEventClientAsync(
    const std::vector<std::string>& brokers, KafkaConfig& config) {
  return with_text(open_async_producer(brokers, config));
}

std::expected<ProducerPtr, Error> Openconnectionkeepalive::open_sync(
    const std::vector<std::string>& brokers, KafkaConfig& config, int setmanualpartition,
    const OpenerTries& tries) {
  core::log_info("Openconntoproducer Connecting to: " + join_brokers(brokers));
  auto attempt = [&] {
    return open_sync_producer(brokers, config, setmanualpartition == 1, tries.wait, tries.stop);
  };
  auto p = attempt();
  if (!p && tries.second_try && !tries.stop.stop_requested()) {
    core::log_warn("Openconntoproducer Cannot open connection to Sync Producer - " +
                   p.error().message + ".  Going to try again in 10 seconds.");
    std::this_thread::sleep_for(std::chrono::milliseconds(g_retry_wait_ms.load()));
    p = attempt();
  }
  if (!p) {
    core::log_error("Openconntoproducer Cannot open connection to Sync Producer - " +
                    p.error().message);
    return p;
  }
  log_info(sync_success_text(setmanualpartition), core::LogGate::None);
  Connvalueproducer = *p;
  return p;
}

std::expected<ProducerPtr, std::string> Openconnectionkeepalive::Openconntoproducer(
    const std::vector<std::string>& brokers, KafkaConfig& config, int setmanualpartition) {
  return with_text(open_sync(brokers, config, setmanualpartition));
}

std::expected<ProducerPtr, Error> Openconnectionkeepalive::open_async(
    const std::vector<std::string>& brokers, KafkaConfig& config, const OpenerTries& tries) {
  core::log_info("Openconntoproducerasync Connecting to: " + join_brokers(brokers),
                 core::LogGate::None);
  auto p = open_async_producer(brokers, config, tries.wait, tries.stop);
  if (!p) {
    core::log_error("Openconntoproducerasync Cannot open connection to Async Producer - " +
                    p.error().message);
    return p;
  }
  log_info("Openconntoproducerasync Success connecting to Async Producer on Cluster",
           core::LogGate::None);
  Connvalueproducerasync = *p;
  return p;
}

std::expected<ProducerPtr, std::string> Openconnectionkeepalive::Openconntoproducerasync(
    const std::vector<std::string>& brokers, KafkaConfig& config) {
  return with_text(open_async(brokers, config));
}

// ---- send helpers ---------------------------------------------------------------------------

SendResult Startproducerfast(const ProducerPtr& producer, const std::string& topic,
                             const std::string& message, const std::string& kkey) {
  if (!producer) {
    core::log_error("Startproducerfast Producer not initialized");
    return {};
  }
  SendResult r = producer->send({topic, kkey, message, -1});
  if (!r.error.empty())
    core::log_warn("Startproducerfast Sending message - " + topic + ":" + r.error);
  return r;
}

SendResult Startproducerfastone(const ProducerPtr& producer, const PreparedMessage& message) {
  if (!producer) {
    core::log_error("Startproducerfastone Producer not initialized");
    return {};
  }
  SendResult r = producer->send(message);
  if (!r.error.empty())
    core::log_error("Startproducerfastone Sending message  - topic=" + message.topic + " - " +
                    r.error);
  return r;
}

SendResult Startproducerfastbroker(const ProducerPtr& producer, const std::string& topic,
                                   const std::string& message, std::int32_t partition,
                                   std::int64_t offset, int perc) {
  if (!producer) {
    core::log_error("Startproducerfastbroker Producer not initialized");
    return {};
  }
  // The offset is the cluster's to assign; only the partition can be named.
  PreparedMessage m{topic, "", message, -1};
  if (partition != -1 && offset != -1 && perc == 0) m.partition = partition;
  SendResult r = producer->send(m);
  if (!r.error.empty())
    core::log_error("Startproducerfastbroker Sending message - " + topic + ":" + r.error);
  return r;
}

// ---- partition counts -------------------------------------------------------------------------

namespace {

// The metadata answer about the named topics on an open handle (each name
// checked already); topic(rk, name) makes the topic object the request names.
template <typename MakeTopic>
std::expected<PartitionCount, Error> ask_partitions(const std::vector<std::string>& topics,
                                                    rd_kafka_t* rk, MakeTopic topic) {
  // One topic handle per name; the metadata request names them all and, on a
  // handle that does not allow it, creates none of them.
  std::vector<rd_kafka_topic_t*> handles;
  for (const auto& t : topics) handles.push_back(topic(rk, t));
  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  if (handles.size() == 1) {
    err = rd_kafka_metadata(rk, 0, handles[0], &md, kPartitionCountWaitMs);
  } else {
    // Several names: the locally known topics, among them these.
    err = rd_kafka_metadata(rk, 0, nullptr, &md, kPartitionCountWaitMs);
  }
  for (auto* h : handles) rd_kafka_topic_destroy(h);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::unexpected(Error{ErrorKind::kRequestFailed, rd_kafka_err2str(err)});
  PartitionCount out;
  for (int i = 0; i < md->topic_cnt; i++) {
    const auto& t = md->topics[i];
    TopicPartitions tp{t.topic, t.err ? rd_kafka_err2str(t.err) : "", t.err ? 0 : t.partition_cnt};
    out.topics.push_back(std::move(tp));
  }
  rd_kafka_metadata_destroy(md);
  // The answer's order is the cluster's; the count is the first named topic's.
  out.count = 0;
  for (const auto& tp : out.topics)
    if (tp.topic == topics.front()) {
      out.count = tp.partitions;
      break;
    }
  return out;
}

}  // namespace

std::expected<PartitionCount, Error> getnumpartitions_checked(
    const std::vector<std::string>& topics, AdminClient& client) {
  core::log_info("getnumpartitions");
  if (topics.empty()) return std::unexpected(Error{ErrorKind::kBadTopic, "no topic named"});
  if (auto bad = first_invalid_topic(topics))
    return std::unexpected(Error{ErrorKind::kBadTopic, invalid_topic_text(*bad)});
  auto out = ask_partitions(topics, client.get(), [](rd_kafka_t* rk, const std::string& t) {
    return rd_kafka_topic_new(rk, t.c_str(), nullptr);
  });
  if (!out) core::log_error("getnumpartitions - " + out.error().message);
  return out;
}

std::expected<PartitionCount, std::string> getnumpartitions(const std::vector<std::string>& topics,
                                                            AdminClient& client) {
  return with_text(getnumpartitions_checked(topics, client));
}

std::optional<PartitionCount> partitions_on_idle_handle(const std::vector<std::string>& topics,
                                                        const KafkaConfig& config,
                                                        const std::string& kafkacluster) {
  if (topics.empty() || first_invalid_topic(topics)) return std::nullopt;
  auto lease = kafka_handles().acquire_idle(kafkacluster, read_handle_properties(config));
  if (!lease) return std::nullopt;
  if (brokers_down(lease->get())) {
    lease->spoil();
    return std::nullopt;
  }
  auto out = ask_partitions(topics, lease->get(), read_topic);
  if (!out) {
    // Whatever went wrong, the administration client asks again and reports it.
    lease->spoil();
    return std::nullopt;
  }
  core::log_info("getnumpartitions");
  return std::move(*out);
}

int gettopicpartition(const std::string& topic, int enabletls, const std::string& kafkacluster) {
  auto config = kafkaconfig(enabletls);
  if (!config) {
    core::log_error("gettopicpartition Cannot connect to Kafka cluster administrator");
    return -1;
  }
  if (auto quick = partitions_on_idle_handle({topic}, *config, kafkacluster)) return quick->count;
  auto client = AdminClient::open(split_brokers(kafkacluster), *config);
  if (!client) {
    // Why no client: the brokers' reason, or a client that could not be made
    // (no thread room, a thread the system refused).
    core::log_error("gettopicpartition Cannot connect to Kafka cluster administrator - " +
                    client.error());
    return -1;
  }
  auto count = getnumpartitions({topic}, **client);
  if (!count) {
    core::log_error("gettopicpartition Cannot connect to Kafka cluster administrator");
    return -1;
  }
  return count->count;
}

// ---- process-wide producers ----------------------------------------------------------------

namespace {

// The process-wide producers and the opening of the pair start-up chose,
// all under one lock.
struct MainState {
  std::mutex mu;
  std::condition_variable opened;
  MainProducers producers;
  // What opens the pair again (none: nothing is opened), and which pair.
  PairOpener reopen;
  int tls = -1;
  // Raised by every set_main_producers: an opening begun before it does not
  // store what it opened.
  std::uint64_t generation = 0;
  bool opening = false;
  // Until when an opening that left the pair incomplete counts.
  std::optional<std::chrono::steady_clock::time_point> failed_until;
  // Set by the stop: nothing is opened from then on, and an opening under
  // way keeps what it opened to itself (the stop delivers and ends what the
  // producers it knows hold; a producer opened after it would not be among
  // them).
  bool stopping = false;
  // Requested with stopping: the opening under way ends its waits for the
  // cluster then, so the send that runs it answers within the stop's bound
  // as the sends waiting for it do. A new one with every set_main_producers.
  std::stop_source opening_stop;
  std::size_t openings = 0;
};

MainState& main_state() {
  static MainState state;
  return state;
}

ProducerPair pair_of(const MainProducers& mp, int tls) {
  return tls == 1 ? ProducerPair{mp.Mainproducerconn1, mp.Mainproducerconn1a}
                  : ProducerPair{mp.Mainproducerconn0, mp.Mainproducerconn0a};
}

void store_pair(MainProducers& mp, int tls, const ProducerPair& pair) {
  mp.Mainproducersync = pair.sync;
  (tls == 1 ? mp.Mainproducerconn1 : mp.Mainproducerconn0) = pair.sync;
  (tls == 1 ? mp.Mainproducerconn1a : mp.Mainproducerconn0a) = pair.async;
}

// The producer of the pair of `tls` that `pick` chooses. When it is missing
// from the pair start-up chose, the pair is opened now: by this caller when
// no opening is under way and none failed lately, else after waiting for the
// opening under way. One opening at a time, however many sends find the
// producer missing: each caller waits for at most one opening, and a failed
// one counts for kReopenFailedFor.
ProducerPtr producer_of(int tls, ProducerPtr ProducerPair::*pick) {
  MainState& st = main_state();
  std::unique_lock lock(st.mu);
  ProducerPtr p = pair_of(st.producers, tls).*pick;
  if (p || !st.reopen || st.tls != tls || st.stopping) return p;
  if (st.opening) {
    // The opening under way waits for the cluster no longer than
    // kReopenWait; the margin covers its making and closing of handles on
    // a busy machine.
    st.opened.wait_for(lock, kReopenWait + std::chrono::seconds(4),
                       [&] { return !st.opening || st.stopping; });
    return pair_of(st.producers, tls).*pick;
  }
  const auto now = std::chrono::steady_clock::now();
  if (st.failed_until && now < *st.failed_until) return nullptr;
  st.opening = true;
  ++st.openings;
  const std::uint64_t generation = st.generation;
  const PairOpener reopen = st.reopen;
  const ProducerPair before = pair_of(st.producers, tls);
  const std::stop_token stop = st.opening_stop.get_token();
  lock.unlock();
  ProducerPair after = before;
  {
    // However the opening ends, an exception of any type included, it is
    // over: what it opened is stored (or, after the stop, kept to itself)
    // and the sends waiting for it go on. Left under way, it would hold
    // every later send for the whole wait and open nothing again.
    const common::ScopeExit opening_ended([&] {
      if (!lock.owns_lock()) lock.lock();
      st.opening = false;
      if (st.generation == generation && !st.stopping) {
        store_pair(st.producers, tls, after);
        if (after.sync && after.async)
          st.failed_until.reset();
        else
          st.failed_until = std::chrono::steady_clock::now() + kReopenFailedFor;
      }
      p = pair_of(st.producers, tls).*pick;
      lock.unlock();
      st.opened.notify_all();
    });
    try {
      after = reopen(before, now + kReopenWait, stop);
    } catch (const std::exception& e) {
      // Out of memory or threads while opening: this call goes without; the
      // failure counts as any other.
      core::log_error(std::string("TARVO Kafka producers not opened - ") + e.what());
    }
  }
  // What an opening after the stop (or after new producers were stored)
  // made closes here, outside the lock, unused.
  return p;
}

}  // namespace

MainProducers main_producers() {
  MainState& st = main_state();
  std::lock_guard lock(st.mu);
  return st.producers;
}

void set_main_producers(MainProducers producers, int tls, PairOpener reopen) {
  MainState& st = main_state();
  MainProducers old;
  {
    std::lock_guard lock(st.mu);
    old = std::exchange(st.producers, std::move(producers));
    st.reopen = std::move(reopen);
    st.tls = tls;
    ++st.generation;
    st.failed_until.reset();
    st.stopping = false;
    st.opening_stop = std::stop_source();
  }
  // old's producers close here, outside the lock, once no request holds them.
}

ProducerPtr request_producer(int enabletls) {
  return producer_of(enabletls == 1 ? 1 : 0, &ProducerPair::sync);
}

ProducerPtr request_async_producer(int enabletls) {
  return producer_of(enabletls == 1 ? 1 : 0, &ProducerPair::async);
}

ProducerPtr Mainproducersync() {
  MainState& st = main_state();
  int tls = -1;
  {
    std::lock_guard lock(st.mu);
    if (st.producers.Mainproducersync || !st.reopen) return st.producers.Mainproducersync;
    tls = st.tls;
  }
  return producer_of(tls, &ProducerPair::sync);
}

std::size_t producer_reopenings() {
  MainState& st = main_state();
  std::lock_guard lock(st.mu);
  return st.openings;
}

namespace {
// How often the stop's wait looks again at what is held, what is open and
// whether it is to end at once: the most a second signal waits for its purge.
constexpr std::chrono::milliseconds kStopPoll{50};
}  // namespace

std::size_t deliver_before_stop(const DeliveryAtStop& stop) {
  using std::chrono::steady_clock;
  MainProducers mp;
  std::stop_source opening_stop;
  {
    // No producer is opened from here on: the stop covers those it knows.
    MainState& st = main_state();
    std::lock_guard lock(st.mu);
    st.stopping = true;
    mp = st.producers;
    opening_stop = st.opening_stop;
  }
  // The opening under way (its waits end now) and the sends waiting for it.
  opening_stop.request_stop();
  main_state().opened.notify_all();
  std::vector<ProducerPtr> producers;
  for (const ProducerPtr& p : {mp.Mainproducerconn1a, mp.Mainproducerconn0a, mp.Mainproducersync,
                               mp.Mainproducerconn1, mp.Mainproducerconn0})
    if (p && std::ranges::find(producers, p) == producers.end()) producers.push_back(p);
  auto held = [&producers] {
    std::size_t n = 0;
    for (const ProducerPtr& p : producers) n += p->held();
    return n;
  };
  // Values waiting for an ask about their topic (a topic this process has
  // not written yet, the cluster away) go to the queue now: the wait below
  // covers them, and its end names each one not delivered.
  for (const ProducerPtr& p : producers) p->end_topic_asks();
  auto settled = [&] { return !stop.nothing_more_comes || stop.nothing_more_comes(); };
  auto skipped = [&] { return stop.skip_wait && stop.skip_wait(); };
  const std::size_t at_stop = held();
  if (at_stop > 0 && !skipped())
    core::log_info("TARVO Stopping: " + std::to_string(at_stop) +
                       " Kafka message(s) not delivered yet, waiting up to " +
                       std::to_string(std::chrono::ceil<std::chrono::seconds>(stop.deadline -
                                                                              steady_clock::now())
                                          .count()) +
                       " s for them (STOPDELIVERYSECONDS)",
                   core::LogGate::None);
  // One deadline for all of them. Replies still open (a bulk call, a sync
  // send) may hand on messages meanwhile, so the wait ends early only once
  // nothing is held and nothing more can come, or when it is to end now.
  while (steady_clock::now() < stop.deadline && !skipped()) {
    if (held() == 0) {
      if (settled()) break;
      std::this_thread::sleep_for(
          std::min<steady_clock::duration>(stop.deadline - steady_clock::now(), kStopPoll));
      continue;
    }
    const auto slice = std::min(stop.deadline, steady_clock::now() + kStopPoll);
    for (const ProducerPtr& p : producers) p->deliver_until(slice);
    // Values still on their way to the client's queue (past the ask about
    // their topic) leave its flush nothing to wait for.
    if (held() > 0) std::this_thread::sleep_until(slice);
  }
  // From here on a send fails at once instead of waiting for a broker: the
  // calls still open get their failure reply within the stop's bound.
  for (const ProducerPtr& p : producers) p->refuse_new_messages();
  const std::size_t ended = held();
  if (ended == 0) {
    if (at_stop > 0)
      core::log_info("TARVO Stopping: every Kafka message delivered", core::LogGate::None);
    return 0;
  }
  // Each message ended now gets its delivery report, and with it the line
  // its sender writes for a lost message (or the failure its caller
  // answers), before the process goes. A message handed on in the moment
  // the producers closed is ended the same way.
  auto maybe_written = [&producers] {
    std::size_t n = 0;
    for (const ProducerPtr& p : producers) n += p->maybe_written_reports();
    return n;
  };
  const std::size_t maybe_before = maybe_written();
  const auto reports_deadline = std::min(stop.reports_by, steady_clock::now() + kStopReportTime);
  while (held() > 0 && steady_clock::now() < reports_deadline) {
    for (const ProducerPtr& p : producers) p->end_held();
    for (const ProducerPtr& p : producers)
      p->deliver_until(
          std::min(reports_deadline, steady_clock::now() + std::chrono::milliseconds(200)));
    // Values a send still hands on meet the refusal and give their outcome
    // on their sender's thread.
    if (held() > 0)
      std::this_thread::sleep_for(std::min<steady_clock::duration>(
          reports_deadline - steady_clock::now(), std::chrono::milliseconds(10)));
  }
  // Those the broker may have written (sent, no answer) are not counted as
  // dropped: their lines and failures say they may be in the topic.
  const std::size_t maybe = std::min(ended, maybe_written() - maybe_before);
  std::string line = "TARVO Stopping: " + std::to_string(ended - maybe) +
                     " Kafka message(s) not delivered in time were dropped";
  if (maybe > 0)
    line += ", " + std::to_string(maybe) +
            " more sent but not acknowledged in time: they may be in the topic";
  core::log_warn(line);
  return ended;
}

}  // namespace tarvo::kafka
