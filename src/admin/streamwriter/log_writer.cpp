// The copy's migration log (see log_writer.hpp): its topics, its records and
// the producers that write them.
#include "admin/streamwriter/log_writer.hpp"

#include <utility>

#include "admin/streamwriter/streamwriter.hpp"
#include "json/json.hpp"
#include "kafka/client_closer.hpp"

namespace tarvo::admin::streamwriter {

std::string host_of(const std::string& address) {
  return address.substr(0, address.find(':'));
}

std::string log_topic(const std::string& topic, int partition, const std::string& from,
                      const std::string& to) {
  return topic + "_LOG_" + std::to_string(partition) + "_" + host_of(from) + "_" + host_of(to);
}

std::string exception_topic(const std::string& topic, int partition, const std::string& from,
                            const std::string& to) {
  return topic + "_" + std::to_string(partition) + "_EXCEPTION_" + host_of(from) + "_" +
         host_of(to);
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

LogProducers::LogProducers(Brokers brokers, kafka::KafkaProperties props, std::int64_t send_seconds)
    : brokers_(std::move(brokers)), props_(std::move(props)), send_seconds_(send_seconds) {}

LogProducers::~LogProducers() {
  close(Clock::now() + std::chrono::seconds(send_seconds_), false);
}

std::expected<std::unique_ptr<Producer>, OpenFailure> LogProducers::open_new(
    std::chrono::milliseconds wait) {
  if (wait.count() <= 0)
    return std::unexpected(OpenFailure{OpenFailure::Kind::other, "no time was left to open it"});
  auto p = Producer::open(brokers_(), props_, 1000000, send_seconds_, kLogQueueBytes, wait,
                          Producer::Carries::log);
  if (!p) return std::unexpected(p.error());
  std::lock_guard g(mu_);
  if (watch_ != nullptr) {
    // Opening asked the target for its nodes, and it answered.
    watch_->answered();
    (*p)->report_to(*watch_);
  }
  return std::move(*p);
}

std::expected<void, OpenFailure> LogProducers::open_one(std::chrono::milliseconds wait) {
  auto p = open_new(wait);
  if (!p) return std::unexpected(p.error());
  std::lock_guard g(mu_);
  (*p)->cut(cut_.get());
  idle_.push_back(std::move(*p));
  return {};
}

std::expected<std::unique_ptr<Producer>, OpenFailure> LogProducers::take(
    std::chrono::milliseconds wait) {
  std::unique_ptr<Producer> p;
  {
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      p = std::move(idle_.back());
      idle_.pop_back();
    } else {
      // Counted while it opens: a partition that finds no room meanwhile
      // waits for this one's partition rather than give up.
      opening_++;
    }
  }
  // Opened outside the lock: a cut and the other partitions' gives and
  // takes go on meanwhile.
  if (!p) {
    auto opened = open_new(wait);
    std::lock_guard g(mu_);
    opening_--;
    returned_.notify_all();
    if (!opened) return std::unexpected(opened.error());
    p = std::move(*opened);
  }
  // Entered and cut under the lock: a cut that came while it opened is in
  // cut_ already, and one that comes later finds it among those out.
  std::lock_guard g(mu_);
  p->cut(cut_.get());
  out_.insert(p.get());
  return p;
}

void LogProducers::give_back(std::unique_ptr<Producer> producer, bool sound, bool ended) {
  if (!producer) return;
  sound = sound && !producer->fatal();
  // Wakes those waiting for room: with `ended`, room may have come free;
  // without, one fewer partition may give any back.
  auto returned = [&] {
    if (ended) returns_++;
    returned_.notify_all();
  };
  {
    std::lock_guard g(mu_);
    out_.erase(producer.get());
    if (sound && !cut_.passed()) {
      idle_.push_back(std::move(producer));
      returned();
      return;
    }
  }
  // Its partition has stopped waiting for what it holds: nothing of it is
  // waited for now.
  producer->close(Clock::now(), true);
  std::lock_guard g(mu_);
  returned();
}

bool LogProducers::wait_for_room(const std::function<bool()>& stop, bool& freed) {
  std::unique_lock lock(mu_);
  const std::uint64_t seen = returns_;
  // A partition that holds a producer, is opening one or tries again may
  // end and give it back.
  const auto none_out = [this] { return out_.empty() && opening_ == 0 && !trying_; };
  // One partition tries again at a time: those that tried at once, each
  // let through by the room check before the others' threads had started,
  // took more room together than there was, and failed their readers.
  while (!stop() && (trying_ || (returns_ == seen && !none_out())))
    returned_.wait_for(lock, std::chrono::milliseconds(100));
  if (stop()) return false;
  trying_ = true;
  if (returns_ != seen) {
    lock.unlock();
    // Clients are closed in the background: the threads of what was given
    // up (the producer, the reader of the partition that ended) are gone a
    // moment later.
    kafka::wait_until_closed(kRoomCloseWait);
    return true;
  }
  // No partition will give one back: the idle producers' threads are what
  // room there is to make. Each partition gets one try with that room.
  if (freed) {
    trying_ = false;
    returned_.notify_all();
    return false;
  }
  freed = true;
  std::vector<std::unique_ptr<Producer>> idle;
  idle.swap(idle_);
  lock.unlock();
  for (auto& p : idle) p->close(Clock::now(), false);
  // The last try waits until every client given up has closed (many
  // closing at once on a busy machine take seconds), not only a while.
  while (!kafka::wait_until_closed(kRoomCloseWait))
    if (stop()) {
      tried();
      return false;
    }
  return true;
}

void LogProducers::tried() {
  std::lock_guard g(mu_);
  trying_ = false;
  returned_.notify_all();
}

void LogProducers::cut(Clock::time_point at) {
  cut_.lower(at);
  std::lock_guard g(mu_);
  for (auto& p : idle_) p->cut(at);
  for (Producer* p : out_) p->cut(at);
}

void LogProducers::report_to(SetupWatch& watch) {
  std::lock_guard g(mu_);
  watch_ = &watch;
  for (auto& p : idle_) p->report_to(watch);
}

void LogProducers::close(Clock::time_point deadline, bool target_silent) {
  std::vector<std::unique_ptr<Producer>> idle;
  {
    std::lock_guard g(mu_);
    idle.swap(idle_);
  }
  for (auto& p : idle) p->close(deadline, target_silent);
}

}  // namespace tarvo::admin::streamwriter
