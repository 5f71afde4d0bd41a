// /tarvostats (administrators only): one JSON object with this machine's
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
// the registry cannot be read the reply is an "ERROR" object instead of a
// broken document.
#pragma once

#include <string>

#include "server/routes.hpp"

namespace tarvo {

void tarvostats(CounterStore& store, const Request& request, Reply& reply);

// The alert object from consumeralerts.json and produceralerts.json in the
// working directory: "{}" when neither can be used.
std::string stats_alerts();

// The last IPv4 address of a host name ("" when it has none); IPv6 addresses
// that carry an IPv4 address count as that address.
std::string last_ipv4(const std::string& host);

// Binds the registry's handlers (/tarvostats) to their paths.
void register_registry_routes();

}  // namespace tarvo
