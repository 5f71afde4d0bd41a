// Kafka client configurations: settings to librdkafka properties, the TLS
// part, the dialers, and real connections to cluster S over every listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <librdkafka/rdkafka.h>

#include "core/settings.hpp"
#include "kafka/handle_source.hpp"
#include "kafka/kafka_handle.hpp"
#include "kafka/kafkaconfig.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/read_topic.hpp"

namespace {

using tarvo::kafka::KafkaProperties;
using tarvo::kafka::KafkaSecuritySettings;

std::string prop(const KafkaProperties& p, const std::string& k) {
  auto it = p.find(k);
  return it == p.end() ? "<unset>" : it->second;
}

KafkaSecuritySettings with_certs(KafkaSecuritySettings s) {
  s.ssl_client_cert_file = tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_CERT");
  s.ssl_client_key_file = tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_KEY");
  s.ssl_server_cert_file = tarvo::test::service_env("TARVO_TEST_TLS_CA");
  return s;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// The switch table: which combinations of ONPREM, credentials and enabletls
// give SASL and TLS, with the log lines each must (not) write.
TEST(KafkaConfig, SecurityTable) {
  struct Case {
    const char* name;
    const char* onprem;
    const char* user;
    const char* pass;
    int enabletls;
    const char* protocol;
    bool client_cert;       // ssl.certificate.location set
    const char* mechanism;  // "<unset>" when no credentials branch
    bool tls_disabled_line;
    bool sasl_without_tls_warn;
  } cases[] = {
      {"cloud, credentials, tls", "0", "u", "p", 1, "SASL_SSL", true, "PLAIN", false, false},
      {"cloud, credentials, no tls", "0", "u", "p", 0, "SASL_PLAINTEXT", false, "PLAIN", false,
       true},
      {"cloud, no credentials, tls", "0", "", "", 1, "PLAINTEXT", false, "PLAIN", true, false},
      {"cloud, no credentials", "0", "", "", 0, "PLAINTEXT", false, "PLAIN", true, false},
      {"cloud, one credential, tls", "0", "u", "", 1, "PLAINTEXT", false, "PLAIN", false, false},
      {"on-prem, credentials, tls", "1", "u", "p", 1, "PLAINTEXT", false, "PLAIN", false, false},
      {"on-prem, credentials", "1", "u", "p", 0, "PLAINTEXT", false, "PLAIN", false, false},
      {"empty onprem, credentials, tls", "", "u", "p", 1, "PLAINTEXT", false, "PLAIN", false,
       false},
      {"on-prem, no credentials, tls", "1", "", "", 1, "SSL", true, "<unset>", false, false},
      {"empty onprem, no credentials, tls", "", "", "", 1, "SSL", true, "<unset>", false, false},
      {"on-prem, no credentials", "1", "", "", 0, "PLAINTEXT", false, "<unset>", false, false},
      {"on-prem, one credential, tls", "1", "", "p", 1, "SSL", true, "<unset>", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaSecuritySettings s = with_certs({});
    s.onprem = c.onprem;
    s.cloud_username = c.user;
    s.cloud_password = c.pass;
    s.sasl_mechanism = "PLAIN";
    tarvo::test::start_log_capture();
    auto config = tarvo::kafka::build_kafka_config(s, c.enabletls);
    std::string out = tarvo::test::stop_log_capture();
    KafkaProperties p = config->snapshot();
    EXPECT_EQ(prop(p, "security.protocol"), c.protocol);
    EXPECT_EQ(prop(p, "ssl.certificate.location") != "<unset>", c.client_cert);
    EXPECT_EQ(prop(p, "sasl.mechanisms"), c.mechanism);
    EXPECT_EQ(out.find("] INFO [getkafkasaslconfig TLS DISABLED]") != std::string::npos,
              c.tls_disabled_line)
        << out;
    EXPECT_EQ(count(out, "] WARN [getkafkasaslconfig SASL is on without TLS"),
              c.sasl_without_tls_warn ? 1u : 0u)
        << out;
    // Secrets never reach a log line.
    if (std::string(c.pass) == "p") {
      EXPECT_EQ(out.find("=p"), std::string::npos);
    }
    // Every branch carries the common values.
    EXPECT_EQ(prop(p, "client.id"), "zunda-tarvo");
    // The protocol version is negotiated without being asked for (the switch
    // is deprecated: naming it draws a warning on every client).
    EXPECT_EQ(prop(p, "api.version.request"), "<unset>");
    EXPECT_EQ(prop(p, "socket.timeout.ms"), "30000");
    EXPECT_EQ(prop(p, "socket.connection.setup.timeout.ms"), "30000");
    if (std::string(c.protocol).find("SSL") != std::string::npos) {
      EXPECT_EQ(prop(p, "ssl.endpoint.identification.algorithm"), "https");
      EXPECT_EQ(prop(p, "ssl.ca.location"), s.ssl_server_cert_file);
    }
  }
}

// Mechanism, codec and open requests: how the settings' texts are read and
// what the builder writes back into them.
TEST(KafkaConfig, MechanismCodecAndOpenRequests) {
  struct Case {
    const char* name;
    const char* mechanism_setting;
    const char* sasl_override;
    const char* compression;
    const char* comptype_override;
    const char* open_requests;
    const char* want_mechanism;
    const char* want_mechanism_setting;
    const char* want_codec;
    const char* want_compression_setting;
    const char* want_in_flight;
  } cases[] = {
      {"plain defaults", "PLAIN", "", "", "", "", "PLAIN", "PLAIN", "none", "NONE", "5"},
      {"scram512", "SCRAM512", "", "NONE", "", "7", "SCRAM-SHA-512", "SCRAM512", "none", "NONE",
       "7"},
      {"scram256", "SCRAM256", "", "snappy", "", "1", "SCRAM-SHA-256", "SCRAM256", "snappy",
       "SNAPPY", "1"},
      // Compared exactly as stored: small letters name no mechanism (PLAIN)...
      {"small letters in the file", "scram512", "", "lz4", "", "5", "PLAIN", "scram512", "lz4",
       "LZ4", "5"},
      // ...but an override is upper-cased first.
      {"small letters as override", "PLAIN", "scram512", "", "", "5", "SCRAM-SHA-512", "SCRAM512",
       "none", "NONE", "5"},
      {"mixed-case codec", "PLAIN", "", "Gzip", "", "5", "PLAIN", "PLAIN", "gzip", "GZIP", "5"},
      {"unknown codec", "PLAIN", "", "zstd", "", "5", "PLAIN", "PLAIN", "none", "NONE", "5"},
      {"codec override", "PLAIN", "", "NONE", "gzip", "5", "PLAIN", "PLAIN", "gzip", "GZIP", "5"},
      {"unknown mechanism", "KERBEROS", "", "", "", "abc", "PLAIN", "KERBEROS", "none", "NONE",
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaSecuritySettings s;
    s.onprem = "0";
    s.cloud_username = "u";
    s.cloud_password = "p";
    s.sasl_mechanism = c.mechanism_setting;
    s.compression_type = c.compression;
    s.max_open_requests = c.open_requests;
    tarvo::test::start_log_capture();
    auto config =
        tarvo::kafka::build_kafka_config(s, 0, {"", "", c.sasl_override, "", c.comptype_override});
    tarvo::test::stop_log_capture();
    KafkaProperties p = config->snapshot();
    EXPECT_EQ(prop(p, "sasl.mechanisms"), c.want_mechanism);
    EXPECT_EQ(s.sasl_mechanism, c.want_mechanism_setting);
    EXPECT_EQ(prop(p, "compression.codec"), c.want_codec);
    EXPECT_EQ(s.compression_type, c.want_compression_setting);
    EXPECT_EQ(prop(p, "max.in.flight.requests.per.connection"), c.want_in_flight);
  }
}

// librdkafka's warnings while a consumer handle is made from these properties
// (its configuration warnings are written as the handle is made).
std::vector<std::string> consumer_warnings(const KafkaProperties& props) {
  static std::mutex mu;
  static std::vector<std::string> lines;
  {
    std::lock_guard lock(mu);
    lines.clear();
  }
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [k, v] : props)
    EXPECT_EQ(rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err), RD_KAFKA_CONF_OK)
        << k << ": " << err;
  rd_kafka_conf_set(conf, "bootstrap.servers", "127.0.0.1:1", err, sizeof err);
  rd_kafka_conf_set_log_cb(conf, [](const rd_kafka_t*, int level, const char*, const char* line) {
    std::lock_guard lock(mu);
    if (level <= 4) lines.emplace_back(line);
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  EXPECT_NE(rk, nullptr) << err;
  if (rk != nullptr) rd_kafka_destroy(rk);
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("is a producer property") != std::string::npos) out.push_back(l);
  return out;
}

// Consumers opened on a shared configuration get none of its producer values
// (librdkafka would warn about each one and ignore it), and every value left
// out is one that librdkafka itself calls a producer property, so no
// consumer setting is lost.
TEST(KafkaConfig, ConsumersGetNoProducerValues) {
  struct Case {
    const char* key;
    const char* value;
    bool producer;
  } cases[] = {
      {"acks", "all", true},
      {"request.required.acks", "1", true},
      {"retries", "3", true},
      {"message.send.max.retries", "100", true},
      {"compression.codec", "gzip", true},
      {"compression.type", "lz4", true},
      {"linger.ms", "5", true},
      {"queue.buffering.max.ms", "5", true},
      {"enable.idempotence", "false", true},
      {"partitioner", "murmur2", true},
      {"delivery.report.only.error", "false", true},
      {"batch.num.messages", "100", true},
      {"batch.size", "100000", true},
      {"message.timeout.ms", "1000", true},
      {"request.timeout.ms", "1000", true},
      {"queue.buffering.max.messages", "1000", true},
      {"queue.buffering.max.kbytes", "1000", true},
      // Values producers also set that readers use or share.
      {"retry.backoff.ms", "1", false},
      {"message.max.bytes", "2000000", false},
      {"max.in.flight.requests.per.connection", "100", false},
      {"auto.offset.reset", "earliest", false},
      {"socket.timeout.ms", "30000", false},
      {"client.id", "zunda-tarvo", false},
  };
  KafkaSecuritySettings s;
  s.compression_type = "GZIP";
  tarvo::test::start_log_capture();
  auto config = tarvo::kafka::build_kafka_config(s, 0);
  tarvo::test::stop_log_capture();
  ASSERT_EQ(config->get("compression.codec"), "gzip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(consumer_warnings({{c.key, c.value}}).size(), c.producer ? 1u : 0u)
        << "the table disagrees with librdkafka";
    EXPECT_EQ(tarvo::kafka::is_producer_property(c.key), c.producer);
    EXPECT_EQ(tarvo::kafka::consumer_properties({{c.key, c.value}}).count(c.key),
              c.producer ? 0u : 1u);
    if (std::string(c.key) != "compression.codec") config->set(c.key, c.value);
  }
  // The whole shared configuration, as the producers and readers leave it.
  EXPECT_FALSE(consumer_warnings(config->snapshot()).empty());
  const KafkaProperties consumer = config->consumer_snapshot();
  EXPECT_EQ(consumer_warnings(consumer), std::vector<std::string>{});
  for (const auto& [k, v] : config->snapshot())
    EXPECT_EQ(consumer.count(k), tarvo::kafka::is_producer_property(k) ? 0u : 1u) << k;
  EXPECT_EQ(prop(consumer, "security.protocol"), "PLAINTEXT");
}

// Overrides replace the process-wide settings for good; later configurations
// (and the records that name the codec and mechanism) see them.
TEST(KafkaConfig, OverridesChangeTheProcessSettings) {
  tarvo::core::reset_settings_for_testing();
  tarvo::core::set_setting("ONPREM", "1");
  tarvo::core::set_setting("SASLMECHANISM", "PLAIN");
  tarvo::core::set_setting("COMPRESSIONTYPE", "gzip");
  tarvo::core::set_setting("DATARETENTIONINMINUTES", "90");
  tarvo::test::start_log_capture();
  auto first = tarvo::kafka::getkafkasaslconfig(0, "alice", "secret", "scram256", "0", "");
  auto later = tarvo::kafka::getkafkasaslconfig(0);
  tarvo::test::stop_log_capture();
  EXPECT_EQ(tarvo::core::setting("ONPREM"), "0");
  EXPECT_EQ(tarvo::core::setting("CLOUD_USERNAME"), "alice");
  EXPECT_EQ(tarvo::core::setting("SASLMECHANISM"), "SCRAM256");
  EXPECT_EQ(tarvo::core::setting("COMPRESSIONTYPE"), "GZIP");
  for (const auto* c : {first.get(), later.get()}) {
    EXPECT_EQ(c->get("security.protocol"), "SASL_PLAINTEXT");
    EXPECT_EQ(c->get("sasl.mechanisms"), "SCRAM-SHA-256");
    EXPECT_EQ(c->get("sasl.username"), "alice");
    EXPECT_EQ(c->offset_retention_minutes(), 90);
  }
  tarvo::core::reset_settings_for_testing();
}

TEST(KafkaConfig, NewTLSConfigFailures) {
  tarvo::test::TempDir dir;
  const std::string cert = tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_CERT");
  const std::string key = tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_KEY");
  const std::string ca = tarvo::test::service_env("TARVO_TEST_TLS_CA");
  const std::string other_key = tarvo::test::service_env("TARVO_TEST_TLS_SERVER_KEY");
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = (dir.path() / name).string();
    std::ofstream(path) << text;
    return path;
  };
  std::ifstream ca_in(ca);
  std::string ca_text((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());

  struct Case {
    const char* name;
    std::string cert, key, ca;
    const char* log;  // the ERROR line's beginning, "" for none
    bool client_cert;
    const char* ca_property;  // "ssl.ca.location", "ssl.ca.pem" or "" for none
  } cases[] = {
      {"all good", cert, key, ca, "", true, "ssl.ca.location"},
      {"missing key file", cert, (dir.path() / "nokey.pem").string(), ca,
       "ERROR [NewTLSConfig Cannot config TLS - open ", false, ""},
      {"key of another certificate", cert, other_key, ca,
       "ERROR [NewTLSConfig Cannot config TLS - tls: private key does not match public key", false,
       ""},
      {"not PEM", write("junk.pem", "hello"), key, ca,
       "ERROR [NewTLSConfig Cannot config TLS - tls: failed to find any PEM data in certificate "
       "input",
       false, ""},
      {"unreadable CA file", cert, key, (dir.path() / "noca.pem").string(),
       "ERROR [NewTLSConfig Cannot read cert file- open ", true, ""},
      {"a damaged CA block is skipped", cert, key,
       write("mixed.pem",
             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca_text),
       "", true, "ssl.ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::test::start_log_capture();
    tarvo::kafka::TlsResult r = tarvo::kafka::NewTLSConfig(c.cert, c.key, c.ca);
    std::string out = tarvo::test::stop_log_capture();
    EXPECT_NE(out.find("INFO [NewTLSConfig Generating TLS configurations]"), std::string::npos);
    if (*c.log) {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_FALSE(r.error.empty());
    } else {
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
      EXPECT_TRUE(r.error.empty());
    }
    EXPECT_EQ(r.config.properties.count("ssl.certificate.location") == 1, c.client_cert);
    for (const char* p : {"ssl.ca.location", "ssl.ca.pem"})
      EXPECT_EQ(r.config.properties.count(p) == 1, std::string(c.ca_property) == p) << p;
  }
}

TEST(KafkaConfig, DialersWithAllCertificatesAndCredentials) {
  KafkaSecuritySettings s = with_certs({});
  s.cloud_username = "u";
  s.cloud_password = "p";
  tarvo::test::start_log_capture();
  auto d1 = tarvo::kafka::build_dialer(s, 1);
  auto d0 = tarvo::kafka::build_dialer(s, 0);
  std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(d1 && d0);
  EXPECT_EQ(prop(d1->properties, "security.protocol"), "SASL_SSL");
  EXPECT_EQ(prop(d1->properties, "sasl.mechanisms"), "PLAIN");
  EXPECT_EQ(prop(d1->properties, "ssl.certificate.location"), s.ssl_client_cert_file);
  EXPECT_EQ(prop(d1->properties, "ssl.ca.location"), s.ssl_server_cert_file);
  // dialer0: SASL PLAIN over TLS of its own, the system's roots, no client certificate.
  EXPECT_EQ(prop(d0->properties, "security.protocol"), "SASL_SSL");
  EXPECT_EQ(prop(d0->properties, "sasl.mechanisms"), "PLAIN");
  EXPECT_EQ(prop(d0->properties, "ssl.certificate.location"), "<unset>");
  EXPECT_EQ(prop(d0->properties, "ssl.ca.location"), "<unset>");
  EXPECT_EQ(count(out, "INFO [getDialer Logging in to CLOUD]"), 1u) << out;

  // Without credentials: dialer1 is TLS only, dialer0 absent.
  s.cloud_password.clear();
  tarvo::test::start_log_capture();
  auto t1 = tarvo::kafka::build_dialer(s, 1);
  auto t0 = tarvo::kafka::build_dialer(s, 0);
  tarvo::test::stop_log_capture();
  ASSERT_TRUE(t1);
  EXPECT_EQ(prop(t1->properties, "security.protocol"), "SSL");
  EXPECT_FALSE(t0);
}

// Start-up builds the four objects in order; with one certificate setting
// empty both dialers are absent and the WARN line comes twice.
TEST(KafkaConfig, StartupObjectsWithACertificateMissing) {
  tarvo::core::reset_settings_for_testing();
  tarvo::core::set_setting("SSL_CLIENT_CERT_FILE",
                           tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_CERT"));
  tarvo::core::set_setting("SSL_CLIENT_KEY_FILE",
                           tarvo::test::service_env("TARVO_TEST_TLS_CLIENT_KEY"));
  tarvo::core::set_setting("CLOUD_USERNAME", "u");
  tarvo::core::set_setting("CLOUD_PASSWORD", "p");
  tarvo::test::start_log_capture();
  tarvo::kafka::make_startup_kafka_configs();
  std::string out = tarvo::test::stop_log_capture();
  EXPECT_EQ(count(out, "WARN [getDialer Missing security certificates]"), 2u) << out;
  EXPECT_FALSE(tarvo::kafka::dialer(1));
  EXPECT_FALSE(tarvo::kafka::dialer(0));
  ASSERT_TRUE(tarvo::kafka::kafkaconfig(1) && tarvo::kafka::kafkaconfig(0));
  EXPECT_NE(tarvo::kafka::kafkaconfig(1), tarvo::kafka::kafkaconfig(0));
  // ONPREM empty with both credentials: neither configuration uses SASL or TLS.
  EXPECT_EQ(tarvo::kafka::kafkaconfig(1)->get("security.protocol"), "PLAINTEXT");
  EXPECT_EQ(tarvo::kafka::kafkaconfig(0)->get("security.protocol"), "PLAINTEXT");
  tarvo::kafka::set_startup_kafka_configs(nullptr, nullptr, std::nullopt, std::nullopt);
  tarvo::core::reset_settings_for_testing();
}

// ---- real connections --------------------------------------------------------------

struct Listener {
  const char* name;
  std::function<KafkaSecuritySettings()> settings;
  int enabletls;
  std::string bootstrap_var;
};

// Opens a sync producer with the built configuration on the listener and writes
// one message that a plain consumer reads back.
void produce_and_read(const std::shared_ptr<tarvo::kafka::KafkaConfig>& config,
                      const std::string& bootstrap) {
  std::string topic = tarvo::test::unique_prefix("cfg");
  tarvo::test::create_topic(topic, 1);
  tarvo::test::start_log_capture();
  auto producer =
      tarvo::kafka::InitKafkaEventClient(tarvo::kafka::split_brokers(bootstrap), *config, 0);
  std::string out = tarvo::test::stop_log_capture();
  ASSERT_TRUE(producer) << producer.error() << out;
  tarvo::kafka::SendResult r = tarvo::kafka::Startproducerfast(*producer, topic, "hello", "k1");
  EXPECT_FALSE(r.failed()) << r.error;
  auto read = tarvo::test::read_topic(topic, 1);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].value, "hello");
  EXPECT_EQ(read[0].key, "k1");
}

// The plain (on-premise, no TLS) configuration, its log lines kept out of the output.
std::shared_ptr<tarvo::kafka::KafkaConfig> plain_config() {
  KafkaSecuritySettings s;
  s.onprem = "1";
  tarvo::test::start_log_capture();
  auto config = tarvo::kafka::build_kafka_config(s, 0);
  tarvo::test::stop_log_capture();
  return config;
}

TEST(KafkaConfig, RealConnectionPlaintext) {
  produce_and_read(plain_config(), tarvo::test::kafka_plain().bootstrap);
}

TEST(KafkaConfig, RealConnectionSaslMechanisms) {
  struct {
    const char* setting;
    const char* mechanism;
  } cases[] = {{"PLAIN", "PLAIN"}, {"SCRAM256", "SCRAM-SHA-256"}, {"SCRAM512", "SCRAM-SHA-512"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    auto listener = tarvo::test::kafka_sasl(c.mechanism);
    KafkaSecuritySettings s;
    s.onprem = "0";
    s.sasl_mechanism = c.setting;
    for (const auto& [k, v] : listener.properties) {
      if (k == "sasl.username") s.cloud_username = v;
      if (k == "sasl.password") s.cloud_password = v;
    }
    tarvo::test::start_log_capture();
    auto config = tarvo::kafka::build_kafka_config(s, 0);
    tarvo::test::stop_log_capture();
    EXPECT_EQ(config->get("sasl.mechanisms"), c.mechanism);
    produce_and_read(config, listener.bootstrap);
  }
}

TEST(KafkaConfig, RealConnectionTls) {
  KafkaSecuritySettings s = with_certs({});
  tarvo::test::start_log_capture();
  auto config = tarvo::kafka::build_kafka_config(s, 1);
  tarvo::test::stop_log_capture();
  EXPECT_EQ(config->get("security.protocol"), "SSL");
  produce_and_read(config, tarvo::test::kafka_ssl().bootstrap);
}

// Wrong credentials, a TLS configuration without the client certificate the
// brokers demand, and a refused property: the opening fails with the reason
// (not with the time-out that a client retrying for ever would end in).
TEST(KafkaConfig, RealConnectionRefusals) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<tarvo::kafka::KafkaConfig>()> config;
    std::string bootstrap;
    const char* reason;
  };
  auto sasl = tarvo::test::kafka_sasl("SCRAM-SHA-256");
  std::vector<Case> cases = {
      {"wrong password",
       [&] {
         KafkaSecuritySettings s;
         s.onprem = "0";
         s.sasl_mechanism = "SCRAM256";
         s.cloud_username = tarvo::test::service_env("TARVO_TEST_KAFKA_SCRAM256_USER");
         s.cloud_password = "wrong";
         return tarvo::kafka::build_kafka_config(s, 0);
       },
       sasl.bootstrap, "Authentication failed"},
      {"TLS without a client certificate",
       [&] {
         KafkaSecuritySettings s;
         s.ssl_server_cert_file = tarvo::test::service_env("TARVO_TEST_TLS_CA");
         return tarvo::kafka::build_kafka_config(s, 1);
       },
       tarvo::test::kafka_ssl().bootstrap, ""},
      {"open requests not a number",
       [&] {
         KafkaSecuritySettings s;
         s.max_open_requests = "abc";
         return tarvo::kafka::build_kafka_config(s, 0);
       },
       tarvo::test::kafka_plain().bootstrap, "max.in.flight.requests.per.connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::test::start_log_capture();
    auto config = c.config();
    auto client =
        tarvo::kafka::AdminClient::open(tarvo::kafka::split_brokers(c.bootstrap), *config);
    tarvo::test::stop_log_capture();
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find(c.reason), std::string::npos) << client.error();
    EXPECT_EQ(client.error().find("wrong"), std::string::npos) << "a secret in the reason";
  }
}

// What librdkafka logs at warning level or above while a client is made: it
// warns there about every property it deprecates or ignores.
std::mutex g_warned_mu;
std::vector<std::string> g_warned;
void keep_warnings(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  if (level > 4) return;
  std::lock_guard lock(g_warned_mu);
  g_warned.push_back(std::string(fac) + ": " + buf);
}
void log_warnings(rd_kafka_conf_t* conf) {
  char err[256];
  ASSERT_EQ(rd_kafka_conf_set(conf, "log_level", "7", err, sizeof err), RD_KAFKA_CONF_OK);
  rd_kafka_conf_set_log_cb(conf, keep_warnings);
}
std::vector<std::string> take_warnings() {
  std::lock_guard lock(g_warned_mu);
  return std::exchange(g_warned, {});
}

// Every kind of client made from our configurations (producers after the
// openers set their values, administration clients, read handles), plain and
// over TLS: the library has nothing to warn about in what we set.
TEST(KafkaConfig, ClientsAreMadeWithoutConfigurationWarnings) {
  struct Case {
    const char* name;
    bool tls;
    std::string bootstrap;
  } cases[] = {{"plain", false, tarvo::test::kafka_plain().bootstrap},
               {"tls", true, tarvo::test::kafka_ssl().bootstrap}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<tarvo::kafka::KafkaConfig> config = plain_config();
    if (c.tls) {
      KafkaSecuritySettings s = with_certs({});
      tarvo::test::start_log_capture();
      config = tarvo::kafka::build_kafka_config(s, 1);
      tarvo::test::stop_log_capture();
    }
    const auto brokers = tarvo::kafka::split_brokers(c.bootstrap);
    tarvo::test::start_log_capture();
    auto sync = tarvo::kafka::InitKafkaEventClient(brokers, *config, 0);
    auto async = tarvo::kafka::InitKafkaEventClientAsync(brokers, *config);
    const std::string out = tarvo::test::stop_log_capture();
    ASSERT_TRUE(sync && async) << out;

    const struct {
      const char* kind;
      rd_kafka_type_t type;
      KafkaProperties props;
    } clients[] = {
        {"producer", RD_KAFKA_PRODUCER, config->snapshot()},
        {"administration client", RD_KAFKA_CONSUMER, tarvo::kafka::admin_properties(*config)}};
    for (const auto& client : clients) {
      SCOPED_TRACE(client.kind);
      auto conf = tarvo::kafka::make_rd_conf(client.props, brokers);
      ASSERT_TRUE(conf) << conf.error();
      log_warnings(conf->get());
      char err[512];
      rd_kafka_t* rk = rd_kafka_new(client.type, conf->release(), err, sizeof err);
      ASSERT_NE(rk, nullptr) << err;
      rd_kafka_destroy(rk);
      EXPECT_EQ(take_warnings(), std::vector<std::string>{});
    }
    // Read handles are made by the handle source, with values of its own.
    tarvo::kafka::kafka_handles().set_conf_hook_for_testing(log_warnings);
    {
      auto lease = tarvo::kafka::kafka_handles().acquire(
          c.bootstrap, tarvo::kafka::read_handle_properties(*config));
      ASSERT_TRUE(lease) << lease.error();
    }
    tarvo::kafka::kafka_handles().set_conf_hook_for_testing(nullptr);
    EXPECT_EQ(take_warnings(), std::vector<std::string>{}) << "read handle";
  }
}

// A broker list holding a control character names no broker: every way a
// handle gets its broker list (an administration client, a read handle, a
// producer) refuses it with the same reason, never waiting for a cluster. A
// NUL would otherwise cut the list short and leave the client without a broker
// until its time-out; the same list without the byte still opens.
TEST(KafkaConfig, ABrokerListWithAControlCharacterIsRefused) {
  auto config = plain_config();
  const std::string good = tarvo::test::kafka_plain().bootstrap;
  const std::string kReason = "a broker address holds a control character";
  const std::string cases[] = {
      std::string("\0:9092", 6), std::string("\0", 1) + good, "\x01:9092", "\x1f" + good,
      "kafka\x7f:9092",          good + ",\n:9092",           "\t" + good,
  };
  for (const std::string& list : cases) {
    SCOPED_TRACE(::testing::PrintToString(list));
    auto admin =
        tarvo::kafka::AdminClient::open_checked(tarvo::kafka::split_brokers(list), *config);
    ASSERT_FALSE(admin);
    EXPECT_EQ(admin.error().kind, tarvo::kafka::ErrorKind::kUnreachable);
    EXPECT_EQ(admin.error().message, kReason);

    auto lease =
        tarvo::kafka::kafka_handles().acquire(list, tarvo::kafka::read_handle_properties(*config));
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), kReason);

    tarvo::kafka::Openconnectionkeepalive holder;
    tarvo::test::start_log_capture();
    auto producer = holder.Openconntoproducerasync(tarvo::kafka::split_brokers(list), *config);
    tarvo::test::stop_log_capture();
    ASSERT_FALSE(producer);
    EXPECT_NE(producer.error().find(kReason), std::string::npos) << producer.error();
  }
  auto admin = tarvo::kafka::AdminClient::open_checked(tarvo::kafka::split_brokers(good), *config);
  EXPECT_TRUE(admin) << admin.error().message;
  EXPECT_TRUE(
      tarvo::kafka::kafka_handles().acquire(good, tarvo::kafka::read_handle_properties(*config)));
}

}  // namespace
