// Records of the broker-to-broker copy and the bounded channel that carries
// them from a partition read to the copy. The copy (the stream writer) owns
// what it does with them; the partition consumer only fills them, so they sit
// below both.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::kafka {

// The copy's settings of one source-target pair, which every message of the
// pair carries along to the copy unchanged.
struct CopySettings {
  int Replication = 0;
  std::string Sasl;
  std::string Compression;
  std::string Servicenamefrom;
  std::string Servicenameto;
  std::string Lastoffsets;
  std::int64_t Totalrecords = 0;
  std::int64_t TotalPartitions = 0;
  int TotalPartitionsto = 0;
  int Replicationto = 0;
  int Partitionchangeperc = 0;
  int Replicationchange = 0;
  std::string Filter;
  int TotalPartitionsfrom = 0;
  int Replicationfrom = 0;
  tarvo::kafka::ProducerPtr Producertolog;
};

// Target-cluster settings of the broker-to-broker copy. The producers belong
// to the copy; the partition consumer only passes them on.
struct Brokerconfigto : CopySettings {
  std::string Kafkacluster;
  std::string Brokerfrom;
  tarvo::kafka::ProducerPtr Mainproducerconn0a;
  tarvo::kafka::ProducerPtr Mainproducerconn0;
};

// Source-cluster settings of the copy; not used by the reader.
struct Brokerconfigfrom {};

// One message handed to the copy, with its pair's settings.
struct Brokersname : CopySettings {
  std::string Brokerto;
  std::string Brokerfrom;
  tarvo::kafka::ProducerPtr Producertoa;
  tarvo::kafka::ProducerPtr Producerto;
  std::string Msg;
  std::string Topic;
  std::int32_t Frompartition = 0;
  std::int32_t Topartition = 0;
  std::int64_t Fromoffset = 0;
  std::int64_t Tooffset = 0;
  std::int64_t ConsumptionCount = 0;
  std::string Checksum;  // SHA-1 of Msg, 40 lower-case hex digits
};

// A bounded channel of copy records between a partition read and the copy.
class BrokerChannel {
 public:
  explicit BrokerChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Waits for room; gives up (false) when abandon() returns true, checked
  // every 100 ms, or when the channel is closed.
  template <class Abandon>
  bool push(Brokersname rec, Abandon abandon);
  // Only when there is room.
  bool try_push(Brokersname rec);
  // Waits up to timeout_ms for a record.
  bool pop(Brokersname& out, int timeout_ms);
  void close();
  std::size_t size() const;

 private:
  bool push_for(Brokersname& rec, int wait_ms);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Brokersname> q_;
  std::size_t capacity_;
  bool closed_ = false;
};

template <class Abandon>
bool BrokerChannel::push(Brokersname rec, Abandon abandon) {
  while (true) {
    if (push_for(rec, 100)) return true;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
    }
    if (abandon()) return false;
  }
}

}  // namespace tarvo::kafka
