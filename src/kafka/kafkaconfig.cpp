/*
 * Turns process-wide security settings into the property maps that Kafka clients are opened with,
 * and holds the sets built at start-up. Settings are read into a struct, call overrides are laid
 * over them, certificate files are checked with OpenSSL, and the outcome is a shared, lock-guarded
 * property map or a dialer. Building a configuration also writes the normalised settings back to
 * the process, so one call influences the next, while building a dialer only reads them. The
 * start-up set sits behind a mutex of its own, and its lookups return empty results until it has
 * been stored.
 */
#include "kafka/kafkaconfig.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/settings.hpp"

namespace tarvo::kafka {

// ---- KafkaConfig ---------------------------------------------------------------

KafkaConfig::KafkaConfig(KafkaProperties properties, int offset_retention_minutes)
    : properties_(std::move(properties)), offset_retention_minutes_(offset_retention_minutes) {}

// Adds the property or overwrites it. Snapshots are copies, so a change reaches only clients
// configured from a snapshot taken later.
void KafkaConfig::set(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  properties_[key] = std::move(value);
}

// Returns a copy made under the lock, so the caller's text stays valid when another thread changes
// the property. An absent key gives nullopt, which differs from a key stored with empty text.
std::optional<std::string> KafkaConfig::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = properties_.find(key);
  if (it == properties_.end()) return std::nullopt;
  return it->second;
}

KafkaProperties KafkaConfig::snapshot() const {
  std::lock_guard lock(mu_);
  return properties_;
}

// The lock is held only while snapshot() copies; the filtering then works on that private copy and
// leaves the producer properties in the shared configuration.
KafkaProperties KafkaConfig::consumer_snapshot() const {
  return consumer_properties(snapshot());
}

// The match is exact and case-sensitive. A property missing from this list stays in the consumer's
// set: retry.backoff.ms and message.max.bytes do, which is why admin_properties erases those two
// itself.
bool is_producer_property(std::string_view key) {
  // Every name (and alias) librdkafka itself calls a producer property among
  // those the producers and settings put into a shared configuration.
  static constexpr std::string_view kKeys[] = {"acks",
                                               "request.required.acks",
                                               "retries",
                                               "message.send.max.retries",
                                               "compression.codec",
                                               "compression.type",
                                               "linger.ms",
                                               "queue.buffering.max.ms",
                                               "enable.idempotence",
                                               "partitioner",
                                               "delivery.report.only.error",
                                               "batch.num.messages",
                                               "batch.size",
                                               "message.timeout.ms",
                                               "request.timeout.ms",
                                               "queue.buffering.max.messages",
                                               "queue.buffering.max.kbytes"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Takes the map by value, so erasing entries here never touches the caller's own map unless it was
// moved in.
KafkaProperties consumer_properties(KafkaProperties properties) {
  std::erase_if(properties, [](const auto& entry) { return is_producer_property(entry.first); });
  return properties;
}

int KafkaConfig::offset_retention_minutes() const {
  std::lock_guard lock(mu_);
  return offset_retention_minutes_;
}

// Works from the text of security.protocol alone, with PLAINTEXT assumed when it is unset. The
// comparison is case-sensitive, so it relies on the upper-case names that security_protocol()
// produces. The lock is taken inside get(), not here.
bool KafkaConfig::tls() const {
  auto p = get("security.protocol").value_or("PLAINTEXT");
  return p == "SSL" || p == "SASL_SSL";
}

bool KafkaConfig::sasl() const {
  auto p = get("security.protocol").value_or("PLAINTEXT");
  return p == "SASL_PLAINTEXT" || p == "SASL_SSL";
}

// ---- TLS ---------------------------------------------------------------------------

namespace {

// Returns the whole file, or nullopt with the reason in error. An empty file is not a failure: it
// gives an empty string, and the PEM parsing that follows has to reject it.
std::optional<std::string> read_file(const std::string& path, std::string& error) {
  // Binary mode hands the bytes over as they are, with no line-end translation on platforms that
  // do one.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return ss.str();
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The BIO reads straight from the caller's memory and copies nothing, so the text must outlive it.
// In check_key_pair the file texts are declared before their BIOs and therefore destroyed after
// them.
BioPtr memory_bio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The PEM blocks of one type ("CERTIFICATE"), each as its whole text.
std::vector<std::string> pem_blocks(const std::string& text, const std::string& type) {
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN " + type + "-----";
  const std::string end = "-----END " + type + "-----";
  std::size_t pos = 0;
  // Text between blocks, such as the readable dump some tools write above a certificate, is
  // skipped because each search jumps to the next begin marker.
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    std::size_t stop = text.find(end, pos);
    // A begin marker with no end marker after it closes the scan, and that unfinished piece is not
    // returned.
    if (stop == std::string::npos) break;
    stop += end.size();
    // The cut stops right at the end marker, so the line break is put back. Without it, blocks
    // joined together would run one end marker and the next begin marker into a single line, which
    // PEM readers do not accept.
    out.push_back(text.substr(pos, stop - pos) + "\n");
    pos = stop;
  }
  return out;
}

bool certificate_parses(const std::string& block) {
  BioPtr bio = memory_bio(block);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // OpenSSL keeps errors in a per-thread queue. A failed parse left there could be mistaken for
  // the failure of a later, unrelated OpenSSL call on this thread.
  ERR_clear_error();
  return cert != nullptr;
}

// Loads and checks a certificate/key pair the way a TLS client would before
// presenting it. Empty on success, else the reason.
std::string check_key_pair(const std::string& cert_file, const std::string& key_file) {
  std::string error;
  auto cert_text = read_file(cert_file, error);
  if (!cert_text) return error;
  auto key_text = read_file(key_file, error);
  if (!key_text) return error;
  BioPtr cert_bio = memory_bio(*cert_text);
  // Reads only the first certificate in the file, so in a file holding a chain the client's own
  // certificate has to come first to match the key.
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) return "tls: failed to find any PEM data in certificate input";
  BioPtr key_bio = memory_bio(*key_text);
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return "tls: failed to find any PEM data in key input";
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return "tls: private key does not match public key";
  }
  return {};
}

}  // namespace

// Returns properties and an error together. The error is empty on success, and a failure can still
// leave some properties filled in, so a caller that needs a complete set must look at the error
// first.
TlsResult NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                       const std::string& caCertFile) {
  core::log_info("NewTLSConfig Generating TLS configurations", core::LogGate::None);
  TlsResult result;
  if (std::string err = check_key_pair(clientCertFile, clientKeyFile); !err.empty()) {
    core::log_error("NewTLSConfig Cannot config TLS - " + err);
    result.error = err;
    return result;
  }
  // Stored before the CA file is read: if that read fails, the result carries the client pair
  // along with the error. build_kafka_config takes the properties and goes on, while build_dialer
  // gives up on any error.
  result.config.properties["ssl.certificate.location"] = clientCertFile;
  result.config.properties["ssl.key.location"] = clientKeyFile;

  std::string err;
  auto ca_text = read_file(caCertFile, err);
  if (!ca_text) {
    core::log_error("NewTLSConfig Cannot read cert file- " + err);
    result.error = err;
    return result;
  }
  std::vector<std::string> blocks = pem_blocks(*ca_text, "CERTIFICATE");
  std::vector<std::string> good;
  for (const auto& b : blocks)
    if (certificate_parses(b)) good.push_back(b);
  // The file itself is named only when every block parsed. With three blocks of which two parse,
  // good holds 2 and blocks 3, so those two are joined and passed inline through ssl.ca.pem
  // instead.
  if (!good.empty() && good.size() == blocks.size()) {
    result.config.properties["ssl.ca.location"] = caCertFile;
  } else if (!good.empty()) {
    // Some blocks are damaged: trust the ones that parse.
    std::string pem;
    for (const auto& b : good) pem += b;
    result.config.properties["ssl.ca.pem"] = pem;
  } else {
    // A CA file without a single certificate trusts nothing: every handshake fails.
    result.config.properties["ssl.ca.location"] = caCertFile;
  }
  return result;
}

// ---- settings --------------------------------------------------------------------

KafkaSecuritySettings KafkaSecuritySettings::from_process() {
  KafkaSecuritySettings s;
  s.onprem = core::setting("ONPREM");
  s.cloud_username = core::setting("CLOUD_USERNAME");
  s.cloud_password = core::setting("CLOUD_PASSWORD");
  s.sasl_mechanism = core::setting("SASLMECHANISM");
  s.compression_type = core::setting("COMPRESSIONTYPE");
  s.max_open_requests = core::setting("MAXOPENREQUESTS");
  s.data_retention_minutes = core::setting("DATARETENTIONINMINUTES");
  s.ssl_client_cert_file = core::setting("SSL_CLIENT_CERT_FILE");
  s.ssl_client_key_file = core::setting("SSL_CLIENT_KEY_FILE");
  s.ssl_server_cert_file = core::setting("SSL_SERVER_CERT_FILE");
  return s;
}

// Writes back just the five settings that build_kafka_config may change. The certificate paths,
// open requests and retention are only read there, so they need no storing.
void KafkaSecuritySettings::store_in_process() const {
  core::set_setting("ONPREM", onprem);
  core::set_setting("CLOUD_USERNAME", cloud_username);
  core::set_setting("CLOUD_PASSWORD", cloud_password);
  core::set_setting("SASLMECHANISM", sasl_mechanism);
  core::set_setting("COMPRESSIONTYPE", compression_type);
}

// ---- getkafkasaslconfig ------------------------------------------------------------

namespace {

// SASL and TLS are independent switches, giving four names: both on is SASL_SSL, SASL alone
// SASL_PLAINTEXT, TLS alone SSL, neither PLAINTEXT. KafkaConfig::tls() and sasl() read these names
// back.
const char* security_protocol(bool sasl, bool tls) {
  if (sasl) return tls ? "SASL_SSL" : "SASL_PLAINTEXT";
  return tls ? "SSL" : "PLAINTEXT";
}

// SASLMECHANISM compared exactly as stored: any other text names no
// mechanism, which is PLAIN.
std::string mechanism_of(const std::string& sasl) {
  if (sasl == "SCRAM512") return "SCRAM-SHA-512";
  if (sasl == "SCRAM256") return "SCRAM-SHA-256";
  return "PLAIN";
}

// Returns the lower-case name for the client and puts the upper-case form for the settings in
// canonical. "Gzip" gives "gzip" and "GZIP"; a name outside the three, such as "zstd", gives
// "none" and "NONE".
std::string codec_of(const std::string& compression, std::string& canonical) {
  std::string c = common::ascii_lower(compression);
  if (c == "gzip" || c == "snappy" || c == "lz4") {
    canonical = common::ascii_upper(c);
    return c;
  }
  canonical = "NONE";
  return "none";
}

}  // namespace

// Changes s as it goes: overrides and the normalised compression name land in it, and
// getkafkasaslconfig then stores them. A caller that wants its settings untouched must pass a
// copy.
std::shared_ptr<KafkaConfig> build_kafka_config(KafkaSecuritySettings& s, int enabletls,
                                                const KafkaOverrides& o) {
  // Retention and open requests, as whole numbers.
  int retention = static_cast<int>(common::parse_whole(s.data_retention_minutes).value_or(0));
  // Used when the setting is empty; it is kept as text because client properties are strings.
  std::string open_requests = "5";
  if (!s.max_open_requests.empty())
    open_requests = std::to_string(common::parse_whole(s.max_open_requests).value_or(0));

  // An empty override means "keep the setting", so an override cannot clear a value. The mechanism
  // is upper-cased only on this path: an override "scram512" selects SCRAM-SHA-512, while the same
  // lower-case text already in the settings falls through to PLAIN.
  if (!o.clouduser.empty()) s.cloud_username = o.clouduser;
  if (!o.cloudpass.empty()) s.cloud_password = o.cloudpass;
  if (!o.sasl.empty()) s.sasl_mechanism = common::ascii_upper(o.sasl);
  if (!o.onprem.empty()) s.onprem = o.onprem;
  if (!o.comptype.empty()) s.compression_type = common::ascii_upper(o.comptype);

  const bool both_credentials = !s.cloud_username.empty() && !s.cloud_password.empty();
  const bool sasl_switch = s.onprem == "0" && both_credentials;
  if (s.onprem == "0" && s.cloud_username.empty() && s.cloud_password.empty())
    core::log_info("getkafkasaslconfig TLS DISABLED", core::LogGate::None);
  // True with both credentials, or whenever onprem is "0" even if a credential is missing. It is
  // wider than sasl_switch, which needs both conditions at once, and the gap between the two
  // decides the cases below.
  const bool credentials = both_credentials || s.onprem == "0";

  TlsConfig tls;
  if (enabletls == 1)
    tls =
        NewTLSConfig(s.ssl_client_cert_file, s.ssl_client_key_file, s.ssl_server_cert_file).config;

  bool sasl_on = false;
  bool tls_on = false;
  // With enabletls 1: onprem "0" and both credentials give SASL_SSL; onprem "0" with a credential
  // missing gives PLAINTEXT; another onprem with both credentials also gives PLAINTEXT; another
  // onprem without both gives SSL. With any other enabletls, TLS stays off and SASL follows
  // sasl_switch.
  if (enabletls == 1) {
    sasl_on = credentials && sasl_switch;
    tls_on = credentials ? sasl_switch : true;
  } else {
    sasl_on = credentials && sasl_switch;
    tls_on = false;
  }

  KafkaProperties p;
  p["client.id"] = std::string(kKafkaClientId);
  // The protocol version is negotiated with each broker (current brokers no
  // longer speak every old version, so a fixed version cannot be pinned): the
  // client always does so, and naming the switch only draws its deprecation
  // warning on every client.
  p["socket.connection.setup.timeout.ms"] = "30000";
  p["socket.timeout.ms"] = "30000";
  p["max.in.flight.requests.per.connection"] = open_requests;
  std::string canonical;
  p["compression.codec"] = codec_of(s.compression_type, canonical);
  // The stored name is now one codec_of accepts again: "GZIP" or "NONE" maps to itself, so
  // repeated builds do not drift.
  s.compression_type = canonical;
  p["security.protocol"] = security_protocol(sasl_on, tls_on);
  // Tests credentials rather than sasl_on, so the map can hold login properties while
  // security.protocol names no SASL; the protocol decides whether the client logs in.
  if (credentials) {
    p["sasl.mechanisms"] = mechanism_of(s.sasl_mechanism);
    p["sasl.username"] = s.cloud_username;
    p["sasl.password"] = s.cloud_password;
  }
  if (tls_on) {
    // The broker's chain and host name are checked against the CA pool, or
    // against the system's roots when none could be set.
    p["ssl.endpoint.identification.algorithm"] = "https";
    p["enable.ssl.certificate.verification"] = "true";
    // The certificate properties go in only with TLS on. If NewTLSConfig failed earlier, whatever
    // it managed to set is all that is copied here.
    for (const auto& [k, v] : tls.properties) p[k] = v;
  }
  // Reached only when enabletls is not 1, because with 1 the same condition that turns SASL on
  // also turns TLS on.
  if (sasl_on && !tls_on)
    core::log_warn(
        "getkafkasaslconfig SASL is on without TLS (enabletls=" + std::to_string(enabletls) +
        "): credentials and data travel unencrypted to the brokers");
  return std::make_shared<KafkaConfig>(std::move(p), retention);
}

// Reads the settings, builds, then stores them back, so an override given once stays in force for
// later calls that leave it empty.
std::shared_ptr<KafkaConfig> getkafkasaslconfig(int enabletls, const std::string& clouduser,
                                                const std::string& cloudpass,
                                                const std::string& sasl, const std::string& onprem,
                                                const std::string& comptype) {
  KafkaSecuritySettings s = KafkaSecuritySettings::from_process();
  // The overrides are passed by position, all of them strings: a swapped pair would compile and
  // put a value in the wrong setting.
  auto config = build_kafka_config(s, enabletls, {clouduser, cloudpass, sasl, onprem, comptype});
  s.store_in_process();
  return config;
}

// ---- getDialer ---------------------------------------------------------------------

std::optional<Dialer> build_dialer(const KafkaSecuritySettings& s, int enabletls) {
  core::log_info("getDialer TLS generating dialer", core::LogGate::None);
  // All three files are required and checked whatever enabletls is, so without them there is no
  // dialer even for the branch that uses the system's roots.
  if (s.ssl_client_cert_file.empty() || s.ssl_client_key_file.empty() ||
      s.ssl_server_cert_file.empty()) {
    core::log_warn("getDialer Missing security certificates");
    return std::nullopt;
  }
  TlsResult tls =
      NewTLSConfig(s.ssl_client_cert_file, s.ssl_client_key_file, s.ssl_server_cert_file);
  if (!tls.error.empty()) {
    core::log_error("getDialer TLS generating dialer - " + tls.error);
    return std::nullopt;
  }
  const bool both_credentials = !s.cloud_username.empty() && !s.cloud_password.empty();
  Dialer d;
  d.properties["client.id"] = std::string(kKafkaClientId);
  d.properties["socket.connection.setup.timeout.ms"] = "30000";
  d.properties["broker.address.family"] = "any";
  // The mechanism is fixed to PLAIN here; the one in the settings is not consulted, unlike in
  // build_kafka_config.
  auto sasl_plain = [&] {
    d.properties["sasl.mechanisms"] = "PLAIN";
    d.properties["sasl.username"] = s.cloud_username;
    d.properties["sasl.password"] = s.cloud_password;
  };
  if (enabletls == 1) {
    d.properties["ssl.endpoint.identification.algorithm"] = "https";
    for (const auto& [k, v] : tls.config.properties) d.properties[k] = v;
    if (both_credentials) {
      log_info("getDialer Logging in to CLOUD", core::LogGate::None);
      d.properties["security.protocol"] = "SASL_SSL";
      sasl_plain();
    } else {
      d.properties["security.protocol"] = "SSL";
    }
    return d;
  }
  // Without TLS files in play, a login is the only way in, so a missing user name or password
  // means no dialer.
  if (!both_credentials) return std::nullopt;
  // TLS of its own: the system's roots, no client certificate.
  d.properties["security.protocol"] = "SASL_SSL";
  d.properties["ssl.endpoint.identification.algorithm"] = "https";
  sasl_plain();
  return d;
}

std::optional<Dialer> getDialer(int enabletls) {
  return build_dialer(KafkaSecuritySettings::from_process(), enabletls);
}

// ---- start-up objects --------------------------------------------------------------

namespace {
struct StartupConfigs {
  std::mutex mu;
  std::shared_ptr<KafkaConfig> config1, config0;
  std::optional<Dialer> dialer1, dialer0;
};
// Made on first use, which the language guarantees happens once even with several threads, and
// independent of the order in which other globals are initialised.
StartupConfigs& startup_configs() {
  static StartupConfigs s;
  return s;
}
}  // namespace

void set_startup_kafka_configs(std::shared_ptr<KafkaConfig> config1,
                               std::shared_ptr<KafkaConfig> config0, std::optional<Dialer> dialer1,
                               std::optional<Dialer> dialer0) {
  // All four are replaced under one lock, so a lookup never meets a half-written set. Two separate
  // lookups may still straddle a replacement and return members of different sets.
  auto& s = startup_configs();
  std::lock_guard lock(s.mu);
  s.config1 = std::move(config1);
  s.config0 = std::move(config0);
  s.dialer1 = std::move(dialer1);
  s.dialer0 = std::move(dialer0);
}

void make_startup_kafka_configs() {
  // The dialers come first, while the process settings are as found: each getkafkasaslconfig call
  // below writes settings back, and the second one starts from what the first stored.
  auto d1 = getDialer(1);
  auto d0 = getDialer(0);
  auto c1 = getkafkasaslconfig(1);
  auto c0 = getkafkasaslconfig(0);
  set_startup_kafka_configs(std::move(c1), std::move(c0), std::move(d1), std::move(d0));
}

// Hands out a share of the same object, so a set() through it is seen by its other holders, and it
// stays alive if the start-up set is replaced. Any enabletls but 1 selects the second
// configuration; before the set is stored the pointer is null.
std::shared_ptr<KafkaConfig> kafkaconfig(int enabletls) {
  auto& s = startup_configs();
  std::lock_guard lock(s.mu);
  return enabletls == 1 ? s.config1 : s.config0;
}

// Returns a copy of the dialer, so changes to it stay with the caller. It is nullopt before
// start-up and also when build_dialer could not make one.
std::optional<Dialer> dialer(int enabletls) {
  auto& s = startup_configs();
  std::lock_guard lock(s.mu);
  return enabletls == 1 ? s.dialer1 : s.dialer0;
}

}  // namespace tarvo::kafka
