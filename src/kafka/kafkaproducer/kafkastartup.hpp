// Kafka at start-up and the log stream.
//
// Start-up runs, in its order: make_startup_kafka_configs() (kafkaconfig.hpp),
// Createtopiclocal() for the log topic, open_startup_producers().
// install_kafka_log_shipper() connects the log module's shipping seam to
// Writetarvocloudlogs on Mainproducersync.
#pragma once

#include <functional>
#include <string>

#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::kafka {

// Sends one log-stream record (a JSON object without "Unixtime") to topic on
// the producer with a new "ZEK-" key, "Unixtime" appended. Nothing happens for
// an empty topic or record. Its outcome lines are printed, never shipped.
void Writetarvocloudlogs(const std::string& topic, const std::string& record,
                         const ProducerPtr& producer);

// Installs the log shipper: Writetarvocloudlogs on the current Mainproducersync.
void install_kafka_log_shipper();

// Creates a topic on the brokers of KAFKA_CONNECT_BOOTSTRAP_SERVERS through
// kafkaconfig(enabletls) with the given partitions and replication factor, and
// registers it through the installed topic registrar. Failures are logged:
// WARN "Createtopiclocal - <reason>" when the topic cannot be created (an
// existing one included), ERROR when the client cannot be made.
void Createtopiclocal(const std::string& topic, int enabletls, int partitions, int replication);

// Registers a topic created at start-up with default details (the registry's
// setuptopic). Without one, Createtopiclocal logs that registration is pending.
using TopicRegistrar = std::function<void(const std::string& topic)>;
void install_topic_registrar(TopicRegistrar registrar);

// The start-up TLS switch: 1 when ONPREM is empty or "0", else 0.
int startup_tls_switch();

// Opens the sync and then the async producer on the brokers of
// KAFKA_CONNECT_BOOTSTRAP_SERVERS, on kafkaconfig(startup_tls_switch()), and
// stores them as the process-wide producers. The sync producer ends up with
// the values the async opener left on the shared configuration (3 retries,
// 1,000,000-byte messages), as both start-up producers must. When neither
// could be opened: the ERROR line "TARVO Cannot connect to Kafka cluster
// administrator" (mailed when LOGSTREAMTOPIC is set). What did not open is
// opened when a send needs it (request_producer and the others): one opening
// at a time, of what is missing of the pair, with the openers' lines, each
// one attempt (the sync opener's failure is its ERROR line at once) that
// waits kReopenWait for the cluster in all, and ends with nothing opened
// when the service stops meanwhile. Returns whether any producer was opened.
bool open_startup_producers();

}  // namespace tarvo::kafka
