// The copy's migration log (see log_writer.hpp): its topics, its records and
// the producer that writes them.
#include "admin/streamwriter/log_writer.hpp"

#include <algorithm>
#include <system_error>

#include "admin/streamwriter/streamwriter.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::admin::streamwriter {

std::string log_topic(const std::string& topic, int partition, const std::string& from,
                      const std::string& to) {
  auto host = [](const std::string& a) { return a.substr(0, a.find(':')); };
  return topic + "_LOG_" + std::to_string(partition) + "_" + host(from) + "_" + host(to);
}

std::string exception_topic(const std::string& topic, int partition, const std::string& from,
                            const std::string& to) {
  auto host = [](const std::string& a) { return a.substr(0, a.find(':')); };
  return topic + "_" + std::to_string(partition) + "_EXCEPTION_" + host(from) + "_" + host(to);
}

std::string log_record(const LogRecordFields& f) {
  auto q = [](const std::string& text) { return json::quote_text(text); };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  std::string out;
  out.reserve(1024);
  out += "{\"Brokerfrom\":" + q(f.brokerfrom);
  out += ",\"Brokerto\":" + q(f.brokerto);
  out += ",\"Topic\":" + q(f.topic);
  out += ",\"FromPartition\":" + n(f.frompartition);
  out += ",\"ToPartition\":" + n(f.topartition);
  out += ",\"FromOffset\":" + n(f.fromoffset);
  out += ",\"ToOffset\":" + n(f.tooffset);
  out += ",\"SourceReplicationFactor\":" + n(f.source_replication);
  out += ",\"SourceTotalPartitions\":" + n(f.source_partitions);
  out += ",\"DestReplicationFactor\":" + n(f.dest_replication);
  out += ",\"DestTotalPartitions\":" + n(f.dest_partitions);
  out += ",\"PartitionChangePerc\":" + n(f.partitionchangeperc);
  out += ",\"ReplicationChange\":0";
  out += ",\"Filter\":" + q(f.filter);
  out += ",\"Unixtime\":" + n(f.unixtime);
  out += ",\"Timestamp\":" + q(f.timestamp);
  out += ",\"kafkakey\":" + q(f.kafkakey);
  out += ",\"Servicenamefrom\":" + q(f.servicenamefrom);
  out += ",\"Servicenameto\":" + q(f.servicenameto);
  out += ",\"SourceLastoffsets\":" + q(f.sourcelastoffsets);
  out += ",\"TotalrecordsTomigrate\":" + n(f.totalrecords);
  out += ",\"SourceSha1Checksum\":" + q(f.source_sha1);
  out += ",\"DestinationSha1Checksum\":" + q(f.dest_sha1);
  out += ",\"ConsumptionCount\":" + n(f.consumptioncount);
  out += ",\"ProducerStatus\":";
  out += f.status == Delivery::produced           ? "\"GOOD-PRODUCED\""
         : f.status == Delivery::not_acknowledged ? "\"ERROR-NOTACKNOWLEDGED\""
                                                  : "\"ERROR-NOTPRODUCED\"";
  out += "}";
  return out;
}

namespace {

// A fatal client that no record of ours caused (its producer id refused,
// say) is replaced this many times before every record fails with it.
constexpr int kBlamelessRenewals = 2;
// How long a renewal waits for the given-up client's answers to what it held.
constexpr auto kOldAnswers = std::chrono::seconds(2);

// Whether the target refused this record itself, for good: the broker's
// own answer about the record (its size, its form, access to its topic),
// as opposed to the client giving up on it (fatal, purged) or the
// idempotent producer's own bookkeeping, which a new producer starts anew.
bool refused_for_good(rd_kafka_resp_err_t err) {
  if (err <= RD_KAFKA_RESP_ERR_NO_ERROR) return false;  // the client's own errors
  switch (err) {
    case RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER:
    case RD_KAFKA_RESP_ERR_DUPLICATE_SEQUENCE_NUMBER:
    case RD_KAFKA_RESP_ERR_INVALID_PRODUCER_EPOCH:
    case RD_KAFKA_RESP_ERR_UNKNOWN_PRODUCER_ID:
    case RD_KAFKA_RESP_ERR_INVALID_PRODUCER_ID_MAPPING:
    case RD_KAFKA_RESP_ERR_PRODUCER_FENCED:
      return false;
    default:
      return true;
  }
}

}  // namespace

struct LogWriter::Entry {
  enum class State { waiting, in_flight, to_resend };
  std::string topic, key, text;
  Done done;
  const Deadline* give_up = nullptr;
  State state = State::waiting;
  int gen = -1;                // the producer it was last handed to
  bool maybe_written = false;  // an earlier try may be on the target
};

std::expected<std::unique_ptr<LogWriter>, std::string> LogWriter::open(
    std::string target, Brokers brokers, kafka::KafkaProperties props, std::int64_t send_seconds,
    std::chrono::milliseconds wait) {
  auto p = Producer::open(brokers(), props, 1000000, send_seconds, kLogQueueBytes, wait,
                          Producer::Carries::log);
  if (!p) return std::unexpected(p.error());
  auto w = std::unique_ptr<LogWriter>(new LogWriter());
  w->target_ = std::move(target);
  w->brokers_ = std::move(brokers);
  w->props_ = std::move(props);
  w->send_seconds_ = send_seconds;
  w->taken_at_ = Clock::now().time_since_epoch().count();
  w->producers_[0] = std::move(*p);
  return w;
}

LogWriter::~LogWriter() {
  close(Clock::now() + std::chrono::seconds(send_seconds_), false);
}

void LogWriter::tell(Told& told) {
  for (auto& [done, outcome] : told)
    if (done) done(outcome);
  told.clear();
}

void LogWriter::send(const std::string& topic, std::string key, std::string text, Done done,
                     const Deadline* give_up) {
  auto e = std::make_shared<Entry>();
  e->topic = topic;
  e->key = std::move(key);
  e->text = std::move(text);
  e->done = std::move(done);
  e->give_up = give_up;
  std::shared_ptr<Producer> to;
  int gen = 0;
  Outcome refused;
  {
    std::lock_guard g(mu_);
    Stream& s = streams_[topic];
    if (!failed_.empty() || !s.broken.empty()) {
      refused.err = RD_KAFKA_RESP_ERR__FATAL;
      refused.why = !s.broken.empty() ? s.broken : failed_;
    } else {
      s.pending.push_back(e);
      // While a new producer is being opened, the renewal sends it in turn.
      if (renewing_) return;
      e->state = Entry::State::in_flight;
      e->gen = gen = gen_;
      to = producers_.at(gen_);
    }
  }
  if (!to) {
    e->done(refused);
    return;
  }
  hand(to, e, gen);
}

void LogWriter::hand(const std::shared_ptr<Producer>& producer, const std::shared_ptr<Entry>& e,
                     int gen) {
  producer->send(
      e->topic, 0, e->key.data(), e->key.size(), e->text, nullptr, 0,
      [this, e, gen](rd_kafka_resp_err_t err, std::int32_t, std::int64_t offset, bool maybe) {
        answered(e, gen, err, offset, maybe);
      },
      e->give_up);
}

bool LogWriter::dead(int gen) const {
  if (dead_.contains(gen)) return true;
  auto it = producers_.find(gen);
  return it != producers_.end() && it->second->fatal().has_value();
}

void LogWriter::answered(const std::shared_ptr<Entry>& e, int gen, rd_kafka_resp_err_t err,
                         std::int64_t offset, bool maybe_written) {
  Told told;
  {
    std::lock_guard g(mu_);
    // An answer from a producer given up on, for a record sent again since:
    // the newer try tells.
    if (e->gen != gen || e->state != Entry::State::in_flight) return;
    Stream& s = streams_[e->topic];
    auto drop = [&](const std::shared_ptr<Entry>& x) {
      if (auto it = std::find(s.pending.begin(), s.pending.end(), x); it != s.pending.end())
        s.pending.erase(it);
    };
    const bool gen_dead = err != RD_KAFKA_RESP_ERR_NO_ERROR && dead(gen);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      taken_at_ = Clock::now().time_since_epoch().count();
      drop(e);
      told.push_back({std::move(e->done), Outcome{err, offset, false, ""}});
    } else if (gen_dead && !refused_for_good(err) && s.broken.empty() && failed_.empty() &&
               !closing_ && !cut_.passed()) {
      // The client gave up on it, not the target: a new producer sends it again.
      e->state = Entry::State::to_resend;
      e->maybe_written = e->maybe_written || maybe_written;
    } else {
      // For good: the topic takes no more records in this call.
      if (s.broken.empty()) {
        s.broken = !failed_.empty() ? failed_ : rd_kafka_err2str(err);
        if (refused_for_good(err)) refused_ = true;
      }
      drop(e);
      told.push_back(
          {std::move(e->done), Outcome{err, -1, maybe_written || e->maybe_written, s.broken}});
      // Those after it that are not on their way fail with it.
      for (auto it = s.pending.begin(); it != s.pending.end();) {
        if ((*it)->state == Entry::State::in_flight) {
          ++it;
          continue;
        }
        told.push_back(
            {std::move((*it)->done), Outcome{RD_KAFKA_RESP_ERR__FATAL, -1, (*it)->maybe_written,
                                             "an earlier record failed: " + s.broken}});
        it = s.pending.erase(it);
      }
    }
    // The producer is of no more use: a new one takes its records. (The
    // answers of the one being replaced come in while its renewal runs.)
    if (gen_dead && gen == gen_ && failed_.empty() && !closing_) {
      if (!renewing_)
        start_renewal(told);
      else if (gen != replacing_)
        again_ = true;
    }
  }
  cv_.notify_all();
  tell(told);
}

void LogWriter::start_renewal(Told& told) {
  renewing_ = true;
  replacing_ = gen_;
  dead_.insert(gen_);
  try {
    renewers_.emplace_back([this] { renew(); });
  } catch (const std::system_error&) {
    renewing_ = false;
    fail_all("no thread could be started to open the log producer again", told);
  }
}

void LogWriter::fail_all(const std::string& why, Told& told) {
  failed_ = why;
  for (auto& [topic, s] : streams_)
    for (auto it = s.pending.begin(); it != s.pending.end();) {
      if ((*it)->state == Entry::State::in_flight) {
        ++it;
        continue;
      }
      told.push_back({std::move((*it)->done),
                      Outcome{RD_KAFKA_RESP_ERR__FATAL, -1, (*it)->maybe_written, why}});
      it = s.pending.erase(it);
    }
}

// Runs on a thread of its own: the client's delivery thread must not wait
// for a new client, and none of the writer's lock is held while it opens.
void LogWriter::renew() {
  for (;;) {
    Told told;
    std::shared_ptr<Producer> old;
    int old_gen = 0;
    {
      std::lock_guard g(mu_);
      old_gen = gen_;
      old = producers_.at(gen_);
    }
    // Each wait of the renewal ends within one send bound, and by the cut.
    const auto by = std::min(Clock::now() + std::chrono::seconds(send_seconds_), cut_.get());
    const std::string cause = old->fatal().value_or("the client gave up on its records");
    // What the old client still holds fails, and is sent again.
    old->purge();
    bool go_on = true;
    {
      std::unique_lock lock(mu_);
      auto on_old = [&] {
        for (auto& [topic, s] : streams_)
          for (auto& e : s.pending)
            if (e->state == Entry::State::in_flight && e->gen == old_gen) return true;
        return false;
      };
      // The purge answers what the old client holds at once, as a rule; a
      // record it leaves unanswered is not waited for long (a call once
      // waited its whole bound here for records it never answered): it is
      // sent again as one that may be written, and its late answer, if any,
      // is not taken.
      cv_.wait_until(lock, std::min(by, Clock::now() + kOldAnswers),
                     [&] { return closing_ || !on_old(); });
      // Unanswered still: it may be on the target; sent again all the same.
      for (auto& [topic, s] : streams_)
        for (auto& e : s.pending)
          if (e->state == Entry::State::in_flight && e->gen == old_gen) {
            e->state = Entry::State::to_resend;
            e->maybe_written = true;
          }
      if (!refused_ && ++blameless_ > kBlamelessRenewals) {
        fail_all("the log producer failed again: " + cause, told);
        go_on = false;
      } else if (closing_ || cut_.passed()) {
        fail_all("the log producer failed while the copy was ending: " + cause, told);
        go_on = false;
      }
      refused_ = false;
      if (!go_on) renewing_ = false;
    }
    if (!go_on) {
      cv_.notify_all();
      tell(told);
      return;
    }
    core::log_warn("startmainstreamwrite The log producer for Broker: " + target_ + " stopped (" +
                   cause + "); a new one writes again, in order, every record it had not written");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now());
    std::expected<std::unique_ptr<Producer>, std::string> opened =
        std::unexpected(std::string("no time was left to open it"));
    if (left.count() > 0)
      opened = Producer::open(brokers_(), props_, 1000000, send_seconds_, kLogQueueBytes, left,
                              Producer::Carries::log);
    if (!opened) {
      const std::string why =
          "the log producer could not be opened again after " + cause + " - " + opened.error();
      core::log_error("startmainstreamwrite " + why);
      {
        std::lock_guard g(mu_);
        fail_all(why, told);
        renewing_ = false;
      }
      cv_.notify_all();
      tell(told);
      return;
    }
    std::shared_ptr<Producer> fresh = std::move(*opened);
    fresh->cut(cut_.get());
    if (SetupWatch* w = watch_.load()) fresh->report_to(*w);
    std::unique_lock lock(mu_);
    producers_[++gen_] = fresh;
    const int gen = gen_;
    // Every record not written yet, topic by topic in order; then those that
    // came meanwhile, until none is left to send.
    while (!again_) {
      std::vector<std::shared_ptr<Entry>> batch;
      for (auto& [topic, s] : streams_)
        for (auto& e : s.pending)
          if (e->state != Entry::State::in_flight) {
            e->state = Entry::State::in_flight;
            e->gen = gen;
            batch.push_back(e);
          }
      if (batch.empty()) break;
      lock.unlock();
      for (auto& e : batch) hand(fresh, e, gen);
      lock.lock();
    }
    if (again_) {
      // The new producer failed too: once more, with what it holds.
      again_ = false;
      replacing_ = gen;
      dead_.insert(gen);
      continue;
    }
    renewing_ = false;
    lock.unlock();
    cv_.notify_all();
    return;
  }
}

void LogWriter::cut(Clock::time_point at) {
  cut_.lower(at);
  std::lock_guard g(mu_);
  for (auto& [gen, p] : producers_) p->cut(at);
}

void LogWriter::report_to(SetupWatch& watch) {
  watch_ = &watch;
  std::lock_guard g(mu_);
  for (auto& [gen, p] : producers_) p->report_to(watch);
}

Clock::time_point LogWriter::taken_at() const {
  return Clock::time_point(Clock::duration(taken_at_.load()));
}

std::optional<std::string> LogWriter::failed() const {
  std::lock_guard g(mu_);
  if (failed_.empty()) return std::nullopt;
  return failed_;
}

void LogWriter::close(Clock::time_point deadline, bool target_silent) {
  std::vector<std::thread> renewers;
  std::map<int, std::shared_ptr<Producer>> producers;
  {
    std::lock_guard g(mu_);
    if (closing_) return;
    closing_ = true;
    renewers.swap(renewers_);
  }
  cv_.notify_all();
  // A renewal's waits end by their own bound; none is started after this.
  for (auto& r : renewers)
    if (r.joinable()) r.join();
  {
    std::lock_guard g(mu_);
    producers = producers_;
  }
  // Those given up on first (at once), then the current one, which delivers
  // what it holds until the deadline.
  for (auto& [gen, p] : producers)
    if (gen != producers.rbegin()->first) p->close(Clock::now(), true);
  if (!producers.empty()) producers.rbegin()->second->close(deadline, target_silent);
  // Anything a client did not answer on its way out fails now.
  Told told;
  {
    std::lock_guard g(mu_);
    for (auto& [topic, s] : streams_) {
      for (auto& e : s.pending)
        told.push_back(
            {std::move(e->done), Outcome{RD_KAFKA_RESP_ERR__PURGE_QUEUE, -1,
                                         e->maybe_written || e->state == Entry::State::in_flight,
                                         "the copy ended before the target answered"}});
      s.pending.clear();
    }
  }
  tell(told);
}

}  // namespace tarvo::admin::streamwriter
