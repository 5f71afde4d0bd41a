// Kafka client configurations.
//
// Every connection the service opens to a Kafka cluster is made from a
// `KafkaConfig`: one guarded set of librdkafka properties shared by every
// producer, consumer and administration client opened on it. Users change
// values in place (the producer openers set their producer values, the
// partition consumer its client values); a librdkafka handle is built from a
// snapshot of the properties taken when the handle is opened, so a change
// reaches the handles opened after it. Reading handles take the snapshot
// without the producer values (`consumer_snapshot`).
//
// `getkafkasaslconfig` builds a configuration from the process-wide settings
// (ONPREM, CLOUD_USERNAME, CLOUD_PASSWORD, SASLMECHANISM, COMPRESSIONTYPE,
// MAXOPENREQUESTS, DATARETENTIONINMINUTES and the three certificate files):
//
//   enabletls | credentials | SASL                 | TLS
//   1         | yes         | ONPREM "0" + both    | on exactly when SASL is on
//   1         | no          | off                  | on
//   other     | yes         | ONPREM "0" + both    | off (WARN: SASL without TLS)
//   other     | no          | off                  | off
//
// "credentials" = both cloud credentials set, or ONPREM "0". The SASL exchange
// (PLAIN, SCRAM-SHA-256, SCRAM-SHA-512) is librdkafka's own; the protocol
// version is negotiated with the broker. Secrets live in the properties only;
// nothing here logs them.
//
// `getDialer` builds the property set of the light client used for consumer
// group creation (TLS and SASL PLAIN), or none.
#pragma once

#include <cstdint>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::kafka {

using KafkaProperties = std::map<std::string, std::string>;

// The client id of every configuration of the service.
inline constexpr std::string_view kKafkaClientId = "zunda-tarvo";

class KafkaConfig {
 public:
  KafkaConfig() = default;
  KafkaConfig(KafkaProperties properties, int offset_retention_minutes);
  KafkaConfig(const KafkaConfig&) = delete;
  KafkaConfig& operator=(const KafkaConfig&) = delete;

  // Changes one value in place; handles opened later see it.
  void set(const std::string& key, std::string value);
  std::optional<std::string> get(const std::string& key) const;
  KafkaProperties snapshot() const;
  // The snapshot without the producer values (see consumer_properties): what a
  // consumer or group client opened on this configuration is given.
  KafkaProperties consumer_snapshot() const;

  // Consumer-offset retention in minutes (0: the broker's own setting). librdkafka
  // commits offsets without a per-commit retention time, so the broker's
  // offsets.retention.minutes is what applies; the value is kept for callers.
  int offset_retention_minutes() const;

  // True when the configuration speaks TLS / SASL to the brokers.
  bool tls() const;
  bool sasl() const;

 private:
  mutable std::mutex mu_;
  KafkaProperties properties_;
  int offset_retention_minutes_ = 0;
};

// True for the values a shared configuration carries only for its producers
// (acknowledgements, send retries, compression, batching, partitioner, send
// time-outs). librdkafka ignores them on a consumer with a warning per value.
bool is_producer_property(std::string_view key);

// The properties without the producer values: the set a reading handle is built from.
KafkaProperties consumer_properties(KafkaProperties properties);

// The TLS part of a configuration as librdkafka properties (ssl.*). An empty
// set means: verify the brokers against the system's trusted roots and present
// no client certificate.
struct TlsConfig {
  KafkaProperties properties;
};
struct TlsResult {
  TlsConfig config;   // returned also with an error
  std::string error;  // empty: no error
};

// Loads the client key pair (PEM) and the CA file. Logs "Generating TLS
// configurations"; on a key pair that cannot be loaded, the ERROR line "Cannot
// config TLS - <reason>" and an empty configuration; on a CA file that cannot
// be read, "Cannot read cert file- <reason>" and the client certificate alone.
// CA blocks that do not parse are skipped.
TlsResult NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                       const std::string& caCertFile);

// The settings a configuration is built from, as the builder reads and rewrites them.
struct KafkaSecuritySettings {
  std::string onprem;
  std::string cloud_username;
  std::string cloud_password;
  std::string sasl_mechanism;
  std::string compression_type;
  std::string max_open_requests;
  std::string data_retention_minutes;
  std::string ssl_client_cert_file;
  std::string ssl_client_key_file;
  std::string ssl_server_cert_file;

  // The process-wide settings variables, and writing them back.
  static KafkaSecuritySettings from_process();
  void store_in_process() const;
};

// Each non-empty override replaces its setting for good (sasl and comptype upper-cased).
struct KafkaOverrides {
  std::string clouduser;
  std::string cloudpass;
  std::string sasl;
  std::string onprem;
  std::string comptype;
};

// Builds a configuration from explicit settings, applying the overrides to
// them and rewriting the compression type to its canonical name. Logs as
// getkafkasaslconfig does. The building block of getkafkasaslconfig.
std::shared_ptr<KafkaConfig> build_kafka_config(KafkaSecuritySettings& settings, int enabletls,
                                                const KafkaOverrides& overrides = {});

// Builds a configuration from the process-wide settings and writes the
// overrides and the canonical compression name back to them. Never fails: a
// TLS part that cannot be built is logged and left out, and connections made
// with the configuration fail at the handshake.
std::shared_ptr<KafkaConfig> getkafkasaslconfig(int enabletls, const std::string& clouduser = "",
                                                const std::string& cloudpass = "",
                                                const std::string& sasl = "",
                                                const std::string& onprem = "",
                                                const std::string& comptype = "");

// The light client's connection settings (TLS, SASL PLAIN) as librdkafka properties.
struct Dialer {
  KafkaProperties properties;
};
std::optional<Dialer> build_dialer(const KafkaSecuritySettings& settings, int enabletls);
std::optional<Dialer> getDialer(int enabletls);

// ---- the four start-up objects ----------------------------------------------

// Builds dialer1, dialer0, kafkaconfig1, kafkaconfig0 in that order from the
// process-wide settings (start-up, once).
void make_startup_kafka_configs();
// A request's enabletls as the Kafka calls take it: compared in 64 bits, as
// the TLS guard compares it, so only 1 selects TLS (4294967297 is not 1).
constexpr int tls_choice(std::int64_t enabletls) {
  return enabletls == 1 ? 1 : 0;
}
// The configuration for a request's enabletls: kafkaconfig1 when it is 1,
// else kafkaconfig0. Null before start-up built them.
std::shared_ptr<KafkaConfig> kafkaconfig(int enabletls);
std::optional<Dialer> dialer(int enabletls);
// Replaces the start-up objects (start-up; tests).
void set_startup_kafka_configs(std::shared_ptr<KafkaConfig> config1,
                               std::shared_ptr<KafkaConfig> config0, std::optional<Dialer> dialer1,
                               std::optional<Dialer> dialer0);

}  // namespace tarvo::kafka
