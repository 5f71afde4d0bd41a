// Start-up, command line and shutdown of the TARVO process.
//
// run_tarvo() performs the start-up steps in their fixed order and serves until
// the server fails. The steps are one table of named steps (startup.cpp), each
// a function of the state the earlier steps left; a step may end the process
// with an exit status. Steps that belong to other modules are called through
// StartupHooks, which src/main.cpp fills from the subsystem libraries; a hook
// left empty is reported with a WARN line "... is not available in this build"
// and its step does nothing (nothing is pretended: no producer counts as opened,
// no route as bound).
//
// Exit statuses (returned by run_tarvo; main ends the process with them):
//   255 after "help", 2 for a flag that is not defined (HTTPS only), 0 when the
//   broker list is missing (after a 15-second wait), 1 when serving ends.
//   Serving ended by SIGTERM or SIGINT (server/shutdown.hpp): main raises that
//   signal again once the open replies have ended; replies still open a
//   second before the stop's bound (STOPDELIVERYSECONDS and
//   kafka::kStopReportTime from the signal) are cut, and the process ends by
//   the signal then. A second signal ends the delivery wait at once: what the
//   producers hold is dropped and named, and the process ends soon after.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::server {

struct StartupHooks {
  // Step 9: reads the certificate, cloud, MySQL, mail and ServiceNow settings,
  // moves the protected values into the registry and masks them in tarvo.env.
  // Without it, start-up reads those settings into their variables as they stand.
  std::function<void()> getcreds;
  // Step 10: builds dialer1, dialer0, kafkaconfig1 and kafkaconfig0.
  std::function<void()> build_kafka_configs;
  // Step 11 (end): reads the algorithm-server list.
  std::function<void()> getzundaservers;
  // Step 14: Createtopiclocal(topic, enabletls, partitions, replication factor).
  std::function<void(const std::string&, int, int, int)> create_log_topic;
  // Steps 15 and 16: opens the sync and async producers on kafkaconfig1 (tls
  // true) or kafkaconfig0; when none opened, prints (and, with a log topic,
  // mails) "TARVO Cannot connect to Kafka cluster administrator". True when at
  // least one producer was opened.
  std::function<bool(bool tls)> open_producers;
  // Step 20: binds the subsystems' handlers to their paths (bind_route).
  std::function<void()> register_routes;
  // Step 21: the alert poller (minutes) and the usage roll-up (seconds); each
  // runs on a thread of its own and never returns.
  std::function<void(int minutes)> startpolling;
  std::function<void(int seconds)> startpollingdb;
  // Serving: on SIGTERM or SIGINT, ends every batch loop before the server
  // waits for the open replies (server/shutdown.hpp), while the producers
  // deliver what they hold.
  std::function<void()> stop_batches;
};

// The whole process: start-up steps, then serving. Returns the exit status.
int run_tarvo(int argc, char** argv, const StartupHooks& hooks);

inline constexpr const char* kProductVersion = "5.6.06";

// ---- steps and helpers, exposed for tests ------------------------------------------

// Backs tarvo.env up to tarvo.env.bak (owner-only), or restores it from there
// when it is empty; nothing when it does not exist.
void copytarvoenv();
// Creates FULLPATHTOTRAININGDATA, PATHTOALGOS and PATHTOALGOS/deploy (errors ignored).
void testdocker();
// "prog", host, port from TARVO_IP / TARVO_PORT ("*" for the one missing).
std::optional<std::vector<std::string>> checkenvipport();
// This machine's last IPv4 address ("" when none) and a free port (0 on failure).
std::pair<std::string, int> GetFreePort();
// A port text "p" or "a:b": the port (or first port of the range) a listener can
// be opened on, else -1.
int isportfree(const std::string& port_text);
// The host-and-port rule: nargs program arguments, host and port text from them.
std::pair<std::string, int> choose_host_port(int nargs, const std::string& host,
                                             const std::string& port_text);
// Writes "ip,port" to tarvo.txt.
void writeoutport(const std::string& ip, int port);
// The help screen (welcome line, empty line, help text).
void dohelpfile();

// The HTTPS flags: -addr, -certfile, -keyfile. Parsing stops at the first
// argument that is not a flag.
struct HttpsFlags {
  std::string addr, certfile, keyfile;
};
struct FlagResult {
  HttpsFlags flags;
  int exit_status = -1;  // >= 0: end the process with it (usage printed)
};
FlagResult parse_https_flags(const std::vector<std::string>& args, const std::string& program,
                             HttpsFlags defaults);

}  // namespace tarvo::server
