// The copy's producers (see producer.hpp).
#include "admin/streamwriter/producer.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace tarvo::admin::streamwriter {

namespace {

// How long a producer waits for one request's answer, or for a connection
// to come up: a quarter of the send bound, within these.
constexpr std::chrono::milliseconds kShortestSocketWait{2000};
constexpr std::chrono::milliseconds kLongestSocketWait{10000};

}  // namespace

bool for_want_of_threads(std::string_view refusal) {
  return refusal.find("thread") != std::string_view::npos;
}

std::expected<std::unique_ptr<Producer>, OpenFailure> Producer::open(
    const std::vector<std::string>& brokers, kafka::KafkaProperties props, std::int64_t batch_limit,
    std::int64_t send_seconds, std::size_t queue_bytes, std::chrono::milliseconds wait,
    Carries carries) {
  props["enable.idempotence"] = "true";
  props["max.in.flight.requests.per.connection"] = "5";
  props["linger.ms"] = "5";
  if (carries == Carries::log) {
    // A LOG record is never given up on by the client on its own: it waits
    // for its partition's leader however long that takes, in order behind
    // the records before it, and only the copy gives up on it, by its own
    // bounded waits and the close, which purges everything still queued
    // at once. A record that fails for good (a refusal the client does not
    // retry) fails every record after it too, instead of leaving a gap:
    // what a partition's LOG loses is only ever its end.
    props["message.timeout.ms"] = "0";
    props["enable.gapless.guarantee"] = "true";
  } else {
    props["message.timeout.ms"] = std::to_string(send_seconds * 1000);
  }
  props["message.max.bytes"] = "10000000";
  // The copy makes every topic it writes in its set-up. A cluster that
  // makes topics it is asked about (auto.create.topics.enable, Kafka's
  // default) would otherwise make again, empty, a LOG topic deleted during
  // the copy, from this producer's own metadata requests: the next call
  // would then resume after records that stand above a hole.
  props["allow.auto.create.topics"] = "false";
  // Sends wait for room instead of queueing a whole partition in memory.
  props["queue.buffering.max.kbytes"] = std::to_string(queue_bytes / 1024);
  props["batch.size"] =
      std::to_string(std::clamp<std::int64_t>(batch_limit - 4 * kBatchOverhead, 1024, 1000000));
  // A stopped node keeps its connections and answers nothing: a request
  // to it, or a connection to it that never completes, is given up well
  // within the send bound, so that the producer asks the cluster anew (on
  // its other connections) who leads the partition once the cluster has
  // moved the leadership, instead of holding the messages until they time
  // out. The LOG's records need it most: they never time out, and the
  // client sends none of a partition to its new leader until the requests
  // to the old one are answered or given up. Measured on a busy machine,
  // the shorter waits cut no healthy copy and answer a copy with a node
  // stopped mid-copy in about half the time (docs/benchmarks.md).
  const std::string give_up = std::to_string(std::clamp<std::int64_t>(
      send_seconds * 1000 / 4, kShortestSocketWait.count(), kLongestSocketWait.count()));
  props["socket.timeout.ms"] = give_up;
  props["socket.connection.setup.timeout.ms"] = give_up;
  using Kind = OpenFailure::Kind;
  auto conf = kafka::make_rd_conf(props, brokers);
  if (!conf) return std::unexpected(OpenFailure{Kind::other, conf.error()});
  auto p = std::unique_ptr<Producer>(new Producer());
  p->send_bound_ = std::chrono::seconds(send_seconds);
  p->taken_at_ = Clock::now().time_since_epoch().count();
  rd_kafka_conf_set_opaque(conf->get(), p.get());
  rd_kafka_conf_set_error_cb(conf->get(), [](rd_kafka_t*, int err, const char* reason,
                                             void* opaque) {
    static_cast<Producer*>(opaque)->errors_.record(static_cast<rd_kafka_resp_err_t>(err), reason);
  });
  rd_kafka_conf_set_dr_msg_cb(
      conf->get(), [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
        Producer& self = *static_cast<Producer*>(opaque);
        if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR)
          self.taken_at_ = Clock::now().time_since_epoch().count();
        // The node that took it, or refused it on its own account, is alive,
        // whatever it left unanswered before.
        if (answered_by_cluster(m->err))
          if (SetupWatch* w = self.watch_.load()) w->answered_by(rd_kafka_message_broker_id(m));
        std::unique_ptr<Done> done(static_cast<Done*>(m->_private));
        if (done)
          (*done)(m->err, m->partition, m->offset,
                  m->err != RD_KAFKA_RESP_ERR_NO_ERROR &&
                      rd_kafka_message_status(m) != RD_KAFKA_MSG_STATUS_NOT_PERSISTED);
      });
  char err[512];
  rd_kafka_t* rk = kafka::new_rd_handle(RD_KAFKA_PRODUCER, conf->get(), err, sizeof err);
  if (rk == nullptr) {
    // The client's threads are what a handle that is refused lacks most
    // often: the room check refused it, or the system refused a thread.
    const bool room = !kafka::check_thread_room(brokers.size()) || for_want_of_threads(err);
    return std::unexpected(OpenFailure{room ? Kind::no_room : Kind::other, err});
  }
  conf->release();
  p->rk_.reset(rk);
  try {
    p->poller_ = std::thread([raw = p.get()] {
      while (!raw->stop_.load()) rd_kafka_poll(raw->rk_.get(), 50);
    });
  } catch (const std::system_error&) {
    return std::unexpected(OpenFailure{
        Kind::no_room,
        "Kafka producer not opened: no thread could be started to serve its delivery reports"});
  }
  // No node answered within the wait, or every one refused the connection.
  if (auto ok = kafka::wait_for_cluster_checked(rk, p->errors_, false, wait); !ok)
    return std::unexpected(OpenFailure{ok.error().kind == kafka::ErrorKind::kTimedOut ||
                                               ok.error().kind == kafka::ErrorKind::kUnreachable
                                           ? Kind::unanswered
                                           : Kind::other,
                                       ok.error().message});
  return p;
}

void Producer::close(Clock::time_point deadline, bool target_silent) {
  if (!rk_) return;
  deadline = std::min(deadline, cut_.get());
  if (!target_silent && !silent()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() > 0) rd_kafka_flush(rk_.get(), static_cast<int>(left.count()));
  }
  stop_ = true;
  if (poller_.joinable()) poller_.join();
  rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_poll(rk_.get(), 0);
  rk_.reset();
}

void Producer::purge() {
  // Not waiting for the client's threads: the answers come through the
  // callbacks, and a caller that must not wait long waits for those.
  if (rk_) rd_kafka_purge(rk_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_NON_BLOCKING);
}

std::optional<std::string> Producer::fatal() const {
  if (!rk_) return std::nullopt;
  char reason[512];
  if (rd_kafka_fatal_error(rk_.get(), reason, sizeof reason) == RD_KAFKA_RESP_ERR_NO_ERROR)
    return std::nullopt;
  return std::string(reason);
}

bool Producer::cluster_answers(std::chrono::milliseconds wait) const {
  if (!rk_ || wait.count() <= 0) return false;
  // The topics the client knows: an answer about them, even that one is
  // gone, is an answer.
  const rd_kafka_metadata_t* md = nullptr;
  if (rd_kafka_metadata(rk_.get(), 0, nullptr, &md, static_cast<int>(wait.count())) !=
      RD_KAFKA_RESP_ERR_NO_ERROR)
    return false;
  rd_kafka_metadata_destroy(md);
  return true;
}

void Producer::send(const std::string& topic, std::int32_t partition, const void* key,
                    std::size_t key_len, const std::string_view value, rd_kafka_headers_t* headers,
                    std::int64_t timestamp, Done done, const Deadline* give_up) {
  auto* d = new Done(std::move(done));
  const auto waiting_since = Clock::now().time_since_epoch().count();
  auto past = [&](Clock::time_point now) {
    return cut_.passed(now) || (give_up != nullptr && give_up->passed(now));
  };
  rd_kafka_resp_err_t err;
  for (;;) {
    if (past(Clock::now())) {
      err = RD_KAFKA_RESP_ERR__TIMED_OUT;
      break;
    }
    err =
        rd_kafka_producev(rk_.get(), RD_KAFKA_V_TOPIC(topic.c_str()),
                          RD_KAFKA_V_PARTITION(partition), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                          RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                          RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_HEADERS(headers),
                          RD_KAFKA_V_TIMESTAMP(timestamp), RD_KAFKA_V_OPAQUE(d), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) break;
    // Room comes as the target takes messages (or as they time out); a
    // target that has taken nothing for the bound gets no more waits.
    const auto now = Clock::now().time_since_epoch().count();
    const auto since = std::max(waiting_since, taken_at_.load());
    if (silent() || Clock::duration(now - since) >= send_bound_) {
      if (!silent()) gave_up_at_ = now;
      err = RD_KAFKA_RESP_ERR__TIMED_OUT;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    // Not queued: the headers are still ours.
    if (headers) rd_kafka_headers_destroy(headers);
    std::unique_ptr<Done> owned(d);
    (*owned)(err, -1, -1, false);
  }
}

}  // namespace tarvo::admin::streamwriter
