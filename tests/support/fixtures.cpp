/*
 * Connects tests to the Kafka, MariaDB and SMTP services described by environment variables, and
 * gives them names, folders and process settings that last as long as an object. Service settings
 * are read through service_env, which records a test failure and throws when one is missing. The
 * kafka_ functions only return settings; client_on_s turns a bootstrap text into a live handle,
 * which create_topic and partitions_on_s use for their requests and then destroy. ScopedCwd and
 * ScopedEnv change state shared by the whole process, so other threads see the change too.
 */
#include "support/fixtures.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvo::test {

std::string service_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::string msg = std::string("test service variable ") + name +
                      " is not set: start the services with scripts/services.sh up and "
                      "export them with eval \"$(scripts/services.sh env)\"";
    // ADD_FAILURE only records the failure and lets the code run on; the throw is what stops a
    // caller that has no value to use.
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  return v;
}

// Every test program carries the run path of the librdkafka that
// scripts/install-deps.sh builds. Where that folder lacks the library, the
// loader quietly takes Debian's own older copy (a dependency of kcat), whose
// SCRAM exchange Kafka 4 brokers refuse as "invalid credentials" and whose
// metadata cache crashes on a topic deleted and made again while in use: the
// SCRAM tests would then fail as if the broker had lost its users. Such a
// program stops before its first test and names both versions.
namespace {
class KafkaClientVersion : public ::testing::Environment {
 public:
  void SetUp() override {
    // The function gives the version of the library loaded at run time, the macro that of the
    // header compiled against. An equal or newer library passes.
    if (rd_kafka_version() >= RD_KAFKA_VERSION) return;
    const unsigned built = RD_KAFKA_VERSION;
    // Each part of the version fills one byte from the top: 0x02030100 prints as 2.3.1, the lowest
    // byte being left out.
    FAIL() << "librdkafka " << rd_kafka_version_str() << " was loaded instead of " << (built >> 24)
           << "." << ((built >> 16) & 0xff) << "." << ((built >> 8) & 0xff)
           << ", which this program was built with (is it gone from its run path's folder?"
              " run scripts/install-deps.sh)";
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// while statics are initialised, and SetUp runs later, before the first test.
[[maybe_unused]] ::testing::Environment* const kKafkaClientVersion =
    ::testing::AddGlobalTestEnvironment(new KafkaClientVersion);
}  // namespace

std::string unique_prefix(const std::string& hint) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::ostringstream out;
  // The process id separates programs running together, the random part separates runs that get
  // the same id, and the counter separates calls within a process. std::hex comes after the id, so
  // the counter is hexadecimal as well: the eleventh call ends in "_a".
  out << hint << "_" << ::getpid() << "_" << std::hex << (rd() & 0xffffff) << "_" << counter++;
  return out.str();
}

// Cluster T is started only on request ("scripts/services.sh up t"); its
// variables exist as soon as the state folder does, so ask whether it listens.
namespace {
std::string service_env_for_t(const char* name) {
  const std::string value = service_env(name);
  const std::string first = service_env("TARVO_TEST_KAFKA_T_PLAIN");
  // Takes the first broker of the list: "localhost:9095,localhost:9096" gives "localhost:9095" and
  // then port 9095. Without a comma, substr keeps the whole text.
  const std::string address = first.substr(0, first.find(','));
  const auto colon = address.rfind(':');
  const int port = std::stoi(address.substr(colon + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only the port comes from the variable; the probe goes to loopback whatever host the text
  // names.
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  if (!listening) {
    ADD_FAILURE() << "Kafka cluster T is not running: start it with 'scripts/services.sh up t'";
    throw std::runtime_error("cluster T is not running");
  }
  return value;
}
}  // namespace

KafkaListener kafka_plain() {
  return {service_env("TARVO_TEST_KAFKA_PLAIN"), {}};
}

// The mechanism chooses which user's variables are read, while the listener stays the same. Names
// must match exactly: "scram-sha-256" throws.
KafkaListener kafka_sasl(const std::string& mechanism) {
  std::string user, password;
  if (mechanism == "PLAIN") {
    user = service_env("TARVO_TEST_KAFKA_PLAIN_USER");
    password = service_env("TARVO_TEST_KAFKA_PLAIN_PASSWORD");
  } else if (mechanism == "SCRAM-SHA-256") {
    user = service_env("TARVO_TEST_KAFKA_SCRAM256_USER");
    password = service_env("TARVO_TEST_KAFKA_SCRAM256_PASSWORD");
  } else if (mechanism == "SCRAM-SHA-512") {
    user = service_env("TARVO_TEST_KAFKA_SCRAM512_USER");
    password = service_env("TARVO_TEST_KAFKA_SCRAM512_PASSWORD");
  } else {
    throw std::invalid_argument("unknown SASL mechanism " + mechanism);
  }
  return {service_env("TARVO_TEST_KAFKA_SASL"),
          {{"security.protocol", "SASL_PLAINTEXT"},
           {"sasl.mechanism", mechanism},
           {"sasl.username", user},
           {"sasl.password", password}}};
}

// The client presents a certificate and key of its own here, besides checking the broker against
// the CA.
KafkaListener kafka_ssl() {
  return {service_env("TARVO_TEST_KAFKA_SSL"),
          {{"security.protocol", "SSL"},
           {"ssl.ca.location", service_env("TARVO_TEST_TLS_CA")},
           {"ssl.certificate.location", service_env("TARVO_TEST_TLS_CLIENT_CERT")},
           {"ssl.key.location", service_env("TARVO_TEST_TLS_CLIENT_KEY")}}};
}

KafkaListener kafka_t_plain() {
  return {service_env_for_t("TARVO_TEST_KAFKA_T_PLAIN"), {}};
}

// Each service_env_for_t call probes the broker again, so building this value opens three short
// connections.
KafkaListener kafka_t_sasl_ssl() {
  return {service_env_for_t("TARVO_TEST_KAFKA_T_SASL_SSL"),
          {{"security.protocol", "SASL_SSL"},
           {"sasl.mechanisms", "SCRAM-SHA-512"},
           {"sasl.username", service_env_for_t("TARVO_TEST_KAFKA_T_SCRAM512_USER")},
           {"sasl.password", service_env_for_t("TARVO_TEST_KAFKA_T_SCRAM512_PASSWORD")},
           {"ssl.ca.location", service_env("TARVO_TEST_TLS_CA")}}};
}

rd_kafka_t* client_on_s(const std::string& bootstrap) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string servers = bootstrap.empty() ? kafka_plain().bootstrap : bootstrap;
  if (rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), err, sizeof err) !=
      RD_KAFKA_CONF_OK) {
    // No handle exists yet to own conf, so it is freed before the throw.
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(err);
  }
  // On success the handle takes over conf, which must then not be destroyed separately.
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk == nullptr) throw std::runtime_error(err);
  return rk;
}

int partitions_on_s(const std::string& topic) {
  rd_kafka_t* rk = client_on_s();
  const rd_kafka_metadata_t* md = nullptr;
  // Stays 0 when the topic is absent, when its entry carries an error, and also when the metadata
  // request itself fails, so 0 alone does not prove that the topic is gone.
  int n = 0;
  if (rd_kafka_metadata(rk, 1, nullptr, &md, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    for (int i = 0; i < md->topic_cnt; i++)
      if (md->topics[i].err == RD_KAFKA_RESP_ERR_NO_ERROR && topic == md->topics[i].topic)
        n = md->topics[i].partition_cnt;
    rd_kafka_metadata_destroy(md);
  }
  rd_kafka_destroy(rk);
  return n;
}

int settled_partitions(const std::string& topic, int want) {
  int n = partitions_on_s(topic);
  // Up to 100 further looks with 50 ms pauses: about five seconds, plus the time of the requests,
  // each made on a new client.
  for (int i = 0; i < 100 && n != want; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = partitions_on_s(topic);
  }
  return n;
}

void create_topic(const std::string& topic, int partitions,
                  const std::vector<std::pair<std::string, std::string>>& configs,
                  const std::string& bootstrap) {
  char err[512];
  rd_kafka_t* rk = client_on_s(bootstrap);
  // The 1 after the partition count is the replication factor, so a single broker is enough.
  rd_kafka_NewTopic_t* nt = rd_kafka_NewTopic_new(topic.c_str(), partitions, 1, err, sizeof err);
  for (const auto& [name, value] : configs)
    rd_kafka_NewTopic_set_config(nt, name.c_str(), value.c_str());
  rd_kafka_queue_t* q = rd_kafka_queue_new(rk);
  // The call returns at once; the outcome arrives as an event on q, awaited below for up to 30
  // seconds.
  rd_kafka_CreateTopics(rk, &nt, 1, nullptr, q);
  rd_kafka_event_t* ev = rd_kafka_queue_poll(q, 30000);
  std::string failure;
  if (ev == nullptr) {
    failure = "no answer to CreateTopics";
  } else {
    const rd_kafka_CreateTopics_result_t* res = rd_kafka_event_CreateTopics_result(ev);
    size_t n = 0;
    const rd_kafka_topic_result_t** trs = rd_kafka_CreateTopics_result_topics(res, &n);
    // Errors come at two levels: the request as a whole, and each topic, for instance one that
    // already exists. The texts belong to the event, so they are copied into failure before it is
    // destroyed.
    if (rd_kafka_event_error(ev)) failure = rd_kafka_event_error_string(ev);
    for (size_t i = 0; i < n; i++)
      if (rd_kafka_topic_result_error(trs[i])) failure = rd_kafka_topic_result_error_string(trs[i]);
    rd_kafka_event_destroy(ev);
  }
  rd_kafka_NewTopic_destroy(nt);
  // Wait until every partition has a leader, so the first produce cannot race.
  for (int attempt = 0; failure.empty() && attempt < 100; attempt++) {
    rd_kafka_topic_t* t = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    bool ready = false;
    if (rd_kafka_metadata(rk, 0, t, &md, 5000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Metadata may lag behind the creation, so the partition count must match too. With leaders
      // 1, -1, 2 the loop below stops at the second partition and the topic is asked for again.
      ready =
          md->topic_cnt == 1 && md->topics[0].err == 0 && md->topics[0].partition_cnt == partitions;
      for (int i = 0; ready && i < md->topics[0].partition_cnt; i++)
        ready = md->topics[0].partitions[i].leader >= 0;
      rd_kafka_metadata_destroy(md);
    }
    rd_kafka_topic_destroy(t);
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The queue goes before the client it was made from, and the throw waits until both are
  // released.
  rd_kafka_queue_destroy(q);
  rd_kafka_destroy(rk);
  if (!failure.empty()) throw std::runtime_error("create topic " + topic + ": " + failure);
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tarvo-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place, hence the writable buffer; templ then holds the real
  // name.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor; the folder then
  // stays behind.
  std::filesystem::remove_all(path_, ec);
}

// The old folder is saved before the change. If dir cannot be entered, the constructor throws with
// the working directory untouched.
ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

// Declare this object after the TempDir it enters: destruction runs in reverse, so the process
// leaves the folder before it is removed.
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  for (auto& [name, value] : values) {
    const char* was = std::getenv(name.c_str());
    // The old value is copied at once, since setenv may invalidate the pointer from getenv.
    // nullopt records a variable that was not set, which differs from an empty one.
    old_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Reverse order matters when a name is listed twice: with A=1 outside and A set to 2, then 3,
  // old_ holds 1 and 2, and undoing from the back ends at 1.
  for (auto it = old_.rbegin(); it != old_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

std::vector<std::pair<std::string, std::optional<std::string>>> dead_proxy_environment() {
  const std::string dead = "http://127.0.0.1:1";
  // HTTP_PROXY in capitals is left out because libcurl ignores that spelling. The pairs have the
  // type that ScopedEnv takes.
  return {{"http_proxy", dead},      {"https_proxy", dead}, {"HTTPS_PROXY", dead},
          {"ALL_PROXY", dead},       {"all_proxy", dead},   {"no_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt}};
}

MysqlSettings mysql_settings() {
  // The braces fill the struct by position, so host, user and password must keep this order: a
  // swap would still compile.
  return {service_env("TARVO_TEST_MYSQL_HOST"), service_env("TARVO_TEST_MYSQL_USER"),
          service_env("TARVO_TEST_MYSQL_PASSWORD"),
          static_cast<unsigned>(std::stoul(service_env("TARVO_TEST_MYSQL_PORT")))};
}

MysqlConnection::MysqlConnection(const std::string& database) {
  MysqlSettings s = mysql_settings();
  conn_ = mysql_init(nullptr);
  unsigned timeout = 10;
  mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // A null database name connects without a default database, so statements must then qualify
  // their tables.
  if (mysql_real_connect(conn_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         database.empty() ? nullptr : database.c_str(), s.port, nullptr,
                         0) == nullptr) {
    // The message is read before mysql_close frees the handle. The close is needed here because a
    // constructor that throws never gets its destructor run.
    std::string msg = std::string("MariaDB connection failed: ") + mysql_error(conn_);
    mysql_close(conn_);
    conn_ = nullptr;
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
}

MysqlConnection::~MysqlConnection() {
  if (conn_ != nullptr) mysql_close(conn_);
}

void MysqlConnection::exec(const std::string& sql) {
  if (mysql_query(conn_, sql.c_str()) != 0) {
    std::string msg = "MariaDB: " + sql + ": " + mysql_error(conn_);
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  // Drain any result so the connection stays usable.
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<std::string> MysqlConnection::column(const std::string& sql) {
  std::vector<std::string> out;
  if (mysql_query(conn_, sql.c_str()) != 0) {
    std::string msg = "MariaDB: " + sql + ": " + mysql_error(conn_);
    ADD_FAILURE() << msg;
    throw std::runtime_error(msg);
  }
  MYSQL_RES* r = mysql_store_result(conn_);
  // A statement that produces no rows by nature, such as an UPDATE, gives an empty list. In a
  // query's rows, SQL NULL becomes "", the same as empty text.
  if (r == nullptr) return out;
  while (MYSQL_ROW row = mysql_fetch_row(r)) out.emplace_back(row[0] ? row[0] : "");
  mysql_free_result(r);
  return out;
}

SmtpSettings smtp_settings() {
  return {service_env("TARVO_TEST_SMTP_HOST"), service_env("TARVO_TEST_SMTP_USER"),
          service_env("TARVO_TEST_SMTP_PASSWORD"),
          static_cast<unsigned>(std::stoul(service_env("TARVO_TEST_SMTP_PORT")))};
}

std::optional<Mail> wait_for_mail(const std::function<bool(const Mail&)>& pred,
                                  std::chrono::milliseconds timeout) {
  std::filesystem::path dir = service_env("TARVO_TEST_SMTP_MAILDIR");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The folder is scanned at least once, even with a timeout of zero. Each pass reads the messages
  // afresh, including those from before the call, so pred should look for something unique to the
  // test.
  do {
    std::error_code ec;
    // With ec, a folder that cannot be opened counts as an empty pass and is tried again until the
    // deadline.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".eml") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      Mail m{entry.path(), ss.str()};
      if (pred(m)) return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace tarvo::test
