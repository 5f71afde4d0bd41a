// /producetotopic: callers write values into topics.
//
// After the request conventions (form, CORS, token, TLS guard; the handler is
// in streams/endpoints.hpp) the work is
// `produce_values`: check the request, then write one record per non-empty
// value position on the chosen sync producer, or one array message, or pass a
// JSON object through unchanged. The reply carries errors only; a successful
// call has an empty body (the texts are in streams/replies.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "streams/replies.hpp"

namespace tarvo::streams {

// The request record of the produce endpoints (bound from form parameters).
struct KafkaProduce {
  std::string topic;
  std::string tarvotoken;
  std::string brokerhost;
  std::int64_t brokerport = 0;
  std::int64_t array = 0;
  std::string zundaalgokey;
  std::string zundatoken;
  std::string inputdata;
  std::string producerid;
  std::string externalprediction;
  std::int64_t getoptimal = 0;
  std::int64_t enabletls = 0;
  std::int64_t delay = 1000;
  std::string subtopics;
  int topicid = kafka::kAllTopics;
  std::string identifier;
  std::int64_t partitionsize = 100;  // values per chunk (bulk produce)
  // Preprocessing keys (defaults as preprocessing binds them are set by its
  // handler: maxrows 100, delay 100, partition -1).
  std::int64_t offset = 0;
  std::int64_t rawdataoutput = 0;
  std::int64_t maxrows = 0;
  std::int64_t saveasarray = 0;
  std::int64_t partition = 0;
  std::string mainstreamtopic;
  std::string streamstojoin;
  std::string preprocesslogic;
  std::string preprocessconditions;
  std::string preprocesstopic;
};

// Steps after the request conventions: validation, producer choice (the busy
// flag is set through mark_busy), records and sends. A refused request is the
// error; one that went ahead gives what its positions report (empty: all
// written). client_address names the caller in the usage records of
// algorithm-server writes (ReadUserIP of the request).
std::expected<ProduceNotices, ProduceError> produce_values(
    const KafkaProduce& request, const kafka::ProducerPtr& producer,
    const std::function<void()>& mark_busy = {},
    const std::optional<std::string>& client_address = std::nullopt);

// The first topic the request would write to whose name no broker accepts
// (refused before anything is written), or nothing. A JSON pass-through
// writes to the whole topic text; other requests to each comma-separated name.
std::optional<std::string> invalid_destination(const KafkaProduce& request);

// "[a b c] LENGTH=3", each item cleaned: the lists of the count-mismatch
// report lines of both produce paths.
std::string listed_with_length(const std::vector<std::string>& list);

// How many sends one request runs at a time.
inline constexpr std::size_t kProduceWorkers = 16;

}  // namespace tarvo::streams
