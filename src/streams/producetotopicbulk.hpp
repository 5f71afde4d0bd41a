// /producetotopicbulk: many values to one or more topics in one call.
//
//   topic=t1,t2  producerid=p1,p2  externalprediction=1,2,3~4,5  partitionsize=100
//
// Each topic has its own value group (groups separated by "~", values by ",")
// and its producer id, which is checked against the registry first
// (checktopicactive); a topic that fails the check is reported in the reply
// and skipped. The values of each topic are cut into chunks of
// partitionsize; chunks are written in parallel by a bounded set of senders,
// the values of a chunk handed to the shared sync producer in order, one bulk
// record per value:
//
//   {"hyperprediction":"<v>","Topic":"<t>","Type":"External","ProducerId":"<p>",
//    "TimeStamp":"<request time>","Unixtime":<ns>,"kafkakey":"<key>"}
//
// Texts are JSON-escaped where they are inserted, so ordinary values give
// exactly these bytes and no value can break a record. The handler returns
// when every send has ended. The reply carries errors only: refusals, topics
// that failed the check, and, per topic, the values that could not be written
// (a send error or partition/offset "-1"), so a failed send is never silent,
// and apart from them those Kafka may have written without its answer coming
// (sent, then cut off, timed out or ended by a stop): a caller resends only
// the first kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/producetotopic.hpp"

namespace tarvo::streams {

// One chunk's index range: the elements from Low up to, not including, High.
struct IdxRange {
  std::int64_t Low = 0;
  std::int64_t High = 0;
  friend bool operator==(const IdxRange&, const IdxRange&) = default;
};

// The chunk ranges of a list of collectionLen elements: full chunks of
// partitionSize, then the remainder. None when partitionSize is 0 or less.
std::vector<IdxRange> Partition(std::int64_t collectionLen, std::int64_t partitionSize);

// The chunks of bigList, in order.
std::vector<std::vector<std::string>> Dopartition(const std::vector<std::string>& bigList,
                                                  std::int64_t partitionSize);

// The bulk record of one value.
std::string bulk_record(std::string_view value, std::string_view topic, std::string_view producerid,
                        std::string_view timestamp, std::int64_t unixtime, std::string_view key);

// The value-group text as written: blanks become "_" unless the whole text
// reads as a floating-point number.
std::string bulk_values_text(const std::string& externalprediction);

// Steps after the request conventions (token, TLS guard): checks, topic
// checks, chunked parallel sends on producer. A refused request is the error;
// one that went ahead gives the topics that failed the check, then per topic
// the values that could not be written and those that may be in the topic
// (empty: all written).
std::expected<ProduceNotices, ProduceError> produce_bulk(
    const KafkaProduce& request, const kafka::ProducerPtr& producer,
    const std::function<void()>& mark_busy = {});

// Senders working on the chunks of one request at a time.
inline constexpr std::size_t kBulkSenders = 8;
// Values of one bulk request in flight at once (sent, not yet acknowledged).
inline constexpr std::int64_t kBulkInFlight = 10000;

}  // namespace tarvo::streams
