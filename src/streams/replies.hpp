// Reply texts of the produce and consume endpoints, and the one switch that
// maps the typed errors of streams to them. The HTTP edge wraps the texts as
// error objects (http/reply.hpp); kProduceSendFailed goes to the client as it
// stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_gone.hpp"
#include "outbound/zunda/zunda.hpp"

namespace tarvo::streams {

// ---- refusals of a whole request ----------------------------------------------------

enum class ProduceError {
  TopicAndProducerRequired,
  PredictionRequired,     // inputdata empty and no external prediction
  ZundaTokenRequired,     // inputdata given without the algorithm-server token
  SubtopicCountMismatch,  // sub-topics and values differ in number
  TopicCountMismatch,     // topics, values and producer ids differ in number
  BulkCountMismatch,      // bulk: topics, value groups and producer ids differ in number
  BadPartitionSize,       // bulk: partitionsize 0 or less
};

inline constexpr std::string_view kTopicAndProducerRequired =
    "Topic and producer id cannot be empty.";
inline constexpr std::string_view kPredictionRequired =
    "If inputdata is empty, external prediction must not be empty.";
inline constexpr std::string_view kZundaTokenRequired =
    "If inputdata is not empty, ZUUNDATOKEN must not be empty.";
inline constexpr std::string_view kSubtopicCountMismatch =
    "The lengths of subtopic, and external prediction. They are not.";
inline constexpr std::string_view kTopicCountMismatch =
    "The lengths of topic, external prediction and producer ids must be equal. They are not.";
inline constexpr std::string_view kBulkCountMismatch =
    "The number of topics must equal the producer ids and externalprediction. They are not.";
inline constexpr std::string_view kBadPartitionSize = "partitionsize must be a positive number.";

inline std::string_view produce_error_text(ProduceError error) {
  switch (error) {
    case ProduceError::TopicAndProducerRequired:
      return kTopicAndProducerRequired;
    case ProduceError::PredictionRequired:
      return kPredictionRequired;
    case ProduceError::ZundaTokenRequired:
      return kZundaTokenRequired;
    case ProduceError::SubtopicCountMismatch:
      return kSubtopicCountMismatch;
    case ProduceError::TopicCountMismatch:
      return kTopicCountMismatch;
    case ProduceError::BulkCountMismatch:
      return kBulkCountMismatch;
    case ProduceError::BadPartitionSize:
      return kBadPartitionSize;
  }
  return {};
}

// ---- what a request that went ahead reports ------------------------------------------

// Written as it stands (no error object) for each value Kafka did not take.
inline constexpr std::string_view kProduceSendFailed =
    "ERROR:TARVO timed out because Kafka did not respond in a timely manner.  Your message may not "
    "be written.  You may want to increade the DELAY parameter to ensure you give Kafka enough "
    "time "
    "to process message.";

enum class ProduceNoticeKind {
  AlgorithmServer,     // zunda: a failure of the algorithm servers
  SendFailed,          // one value was not taken by Kafka
  TopicInactive,       // bulk: topic not active, or producerid not its producer
  ValuesNotWritten,    // bulk: count values of topic failed, the first for reason
  ValuesMaybeWritten,  // bulk: count values of topic failed but may be in it (sent, no answer)
  NotAccepted,         // the client could not take the message now (reason: why)
};

struct ProduceNotice {
  ProduceNoticeKind kind = ProduceNoticeKind::SendFailed;
  outbound::ZundaError zunda = outbound::ZundaError::NoneReached;
  std::string topic;
  std::string producerid;
  std::int64_t count = 0;
  std::string reason;
};
// In the order they happened.
using ProduceNotices = std::vector<ProduceNotice>;

// ---- consume endpoints ----------------------------------------------------------------

inline constexpr std::string_view kTopicAndCompanyRequired =
    "Topic, company name must be specified.";
inline constexpr std::string_view kPartitionsUnknown = "Cannot not get partitions.";
// A read that could not be made on every partition (no client, no offsets,
// a consumer error): the caller gets no part of the window.
inline constexpr std::string_view kWindowNotWhole = core::kReadLostText;
inline constexpr std::string_view kStreamTopicFieldsRequired =
    "Topic, company name, protocol,and delay must be specified.";

}  // namespace tarvo::streams
