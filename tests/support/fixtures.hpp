// Test fixtures: where the test services are, fresh names and folders.
//
// The services are started by scripts/services.sh, which exports their ports
// and credentials; nothing here hard-codes an address. A test that needs a
// service whose variables are missing fails with the reason (never skips).
#pragma once

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct st_mysql MYSQL;

namespace tarvo::test {

// The value of an exported service variable; fails the current test (and
// throws, so the test stops) when it is missing or empty.
std::string service_env(const char* name);

// A name prefix no other test run or test case uses: topics, groups, databases.
std::string unique_prefix(const std::string& hint = "t");

// Kafka cluster S, as librdkafka "bootstrap.servers" texts and client properties.
struct KafkaListener {
  std::string bootstrap;
  std::vector<std::pair<std::string, std::string>> properties;  // security settings
};
KafkaListener kafka_plain();
KafkaListener kafka_sasl(const std::string& mechanism);  // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512
KafkaListener kafka_ssl();
// Kafka cluster T (three brokers; "scripts/services.sh up t"): PLAINTEXT, and
// SASL_SSL with SCRAM-SHA-512 verified against the test CA.
KafkaListener kafka_t_plain();
KafkaListener kafka_t_sasl_ssl();

// A client on the plain listener of cluster S (or on the broker at
// `bootstrap` when one is given) for a test's own requests to the cluster; the
// caller destroys it. Throws when it cannot be made.
rd_kafka_t* client_on_s(const std::string& bootstrap = "");

// Creates a topic with the given partitions on the plain listener of cluster S
// (or on the broker at `bootstrap` when one is given) and waits until its
// metadata shows every partition with a leader.
// configs: topic settings, e.g. {{"max.message.bytes", "200"}}.
void create_topic(const std::string& topic, int partitions,
                  const std::vector<std::pair<std::string, std::string>>& configs = {},
                  const std::string& bootstrap = "");

// Partitions of a topic on cluster S (0: the cluster does not know it), from
// a metadata request for all topics, which never makes one.
int partitions_on_s(const std::string& topic);
// The partitions of a topic once the cluster's metadata shows `want` (a new
// topic or a change reaches the broker's metadata a moment after it was
// made), or the last count seen.
int settled_partitions(const std::string& topic, int want);

// A folder under the system temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the body with the process's working directory changed to dir.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path old_;
};

// Sets environment variables of the test process (a value of nullopt
// removes the variable) and puts the old values back when it ends.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// A proxy in every variable libcurl reads (a closed port, so a call sent
// through it fails) and no exceptions: calls that honour the environment
// cannot reach anything.
std::vector<std::pair<std::string, std::optional<std::string>>> dead_proxy_environment();

// MariaDB: connection settings and a connected handle (closed on destruction).
struct MysqlSettings {
  std::string host, user, password;
  unsigned port = 0;
};
MysqlSettings mysql_settings();
class MysqlConnection {
 public:
  explicit MysqlConnection(const std::string& database = "");
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;
  MYSQL* get() const { return conn_; }
  // Runs a statement; fails the test with the server's message on error.
  void exec(const std::string& sql);
  // First column of every row of a query.
  std::vector<std::string> column(const std::string& sql);

 private:
  MYSQL* conn_ = nullptr;
};

// The SMTP receiver's store: one file per accepted message.
struct SmtpSettings {
  std::string host, user, password;
  unsigned port = 0;
};
SmtpSettings smtp_settings();
struct Mail {
  std::filesystem::path file;
  std::string text;  // envelope lines, then the message as received
};
// Waits until a message for which pred is true arrives, up to timeout.
std::optional<Mail> wait_for_mail(const std::function<bool(const Mail&)>& pred,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tarvo::test
