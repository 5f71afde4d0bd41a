// The /tarvostats document (administrators only): one JSON object with this machine's
// details, the registry's totals and detail lists, and the alert rules:
//
// {"ServerDetails":{"kafkabrokerhost":"<host> (<last IPv4>)","kafkabrokerport":<port>,
//  "hostname":"<host>","kafkaLogFolderSize(MB)":<MB>,"NumberofActiveGroups":<n>,
//  "NumberofActiveConsumers":<n>,"TotalConsumerBytesRead(Kb)":<kb>,
//  "NumberofActiveTopics":<n>,"TotalProducerBytesWritten(Kb)":<kb>,
//  "Alerts":{"Consumer":<ConsumerAlerts>,"Producer":<ProducerAlerts>}},
//  "ConsumerDetails":[...],"ProducerDetails":[...],"GroupDetails":[...]}
//
// The registry parts are the answers of operations 82, 8, 81, 9 and 83. When
// the registry cannot be read the result is an error (StatsError) instead of
// a broken document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "persist/replies.hpp"

namespace tarvo::persist {

// The reply document for a caller that passed the token check. An empty
// brokerhost means the default cluster (KAFKA_CONNECT_BOOTSTRAP_SERVERS). The
// handler, /tarvostats, is in persist/endpoints.hpp.
std::expected<std::string, StatsError> tarvostats_document(std::string brokerhost,
                                                           std::int64_t brokerport);

// The alert object from consumeralerts.json and produceralerts.json in the
// working directory: "{}" when neither can be used.
std::string stats_alerts();

// The last IPv4 address of a host name ("" when it has none); IPv6 addresses
// that carry an IPv4 address count as that address.
std::string last_ipv4(const std::string& host);

}  // namespace tarvo::persist
