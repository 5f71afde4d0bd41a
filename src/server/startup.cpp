#include "server/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/number_text.hpp"
#include "common/text.hpp"
#include "core/failure_kind.hpp"
#include "core/files.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/memory_release.hpp"
#include "core/settings.hpp"
#include "core/settings_table.hpp"
#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "kafka/kafkaproducer/kafkaproducer.hpp"
#include "server/shutdown.hpp"

namespace tarvo::server {
namespace {

void not_available(const char* what) {
  core::log_warn(std::string("main ") + what + " is not available in this build");
}

// Copies a whole file; false on any failure.
bool copy_file(const char* from, const char* to, mode_t mode) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  if (mode == 0600) ok = ::fchmod(out, 0600) == 0;  // an existing backup becomes owner-only too
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

// Tries to open a TCP listener on all interfaces at a port; true on success.
bool can_listen(int port) {
  if (port < 0 || port > 65535) return false;
  int one = 1;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
  }
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A loaded whole-number setting (the table's rule has made it a number in
// range, or left it empty when it has no default).
int whole_setting(const char* key, int when_empty = 0) {
  auto n = common::parse_whole(core::setting(key));
  return n ? static_cast<int>(*n) : when_empty;
}

// The edge's deadlines and connection caps from the settings (loaded from the
// table, whose defaults are the edge's own).
void read_edge_limits(http::ServeOptions& o) {
  using std::chrono::seconds;
  core::load_settings(core::SettingWhen::listener);
  auto number = [](const char* key) { return core::setting_int(key); };
  o.header_timeout = seconds(number("HTTPHEADERSECONDS"));
  o.body_timeout = seconds(number("HTTPBODYSECONDS"));
  o.body_min_rate = static_cast<std::size_t>(number("HTTPBODYMINRATE"));
  // 0 leaves the cap to the descriptor limit.
  o.max_connections = static_cast<std::size_t>(number("HTTPMAXCONNECTIONS"));
  o.max_per_address = static_cast<std::size_t>(number("HTTPMAXPERADDRESS"));
}

// The process's standard logger: a date-and-time prefix, then the text.
void standard_log(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix + text;
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void print_banner(const std::string& host, int port) {
  std::string b;
  b += "\n\n";
  b += "*************************************************************************************\n";
  b += "TARVO: Kafka source/sink connector for streaming machine learning, preprocessing,\n";
  b += "       anomaly detection, correlation and alerts\n";
  b += "Version: " + std::string(kProductVersion) + "\n";
  b += "Compile date: Mar 05, 2025\n";
  b += "Made by the ZUNDA-TARVO team.\n";
  b += "Contact your ZUNDA-TARVO administrator for support and access tokens.\n";
  char closing[512];
  std::snprintf(closing, sizeof closing,
                "-->TARVO is running on %s (%s) and Listening on %s port %d", "Linux", "amd64",
                host.c_str(), port);
  b += closing;
  b += "\n*************************************************************************************\n";
  standard_log(b);
}

}  // namespace

void copytarvoenv() {
  struct stat st {};
  if (::stat(std::string(core::kSettingsFile).c_str(), &st) != 0) return;
  if (st.st_size == 0)
    copy_file(std::string(core::kSettingsBackupFile).c_str(),
              std::string(core::kSettingsFile).c_str(), 0644);
  else
    copy_file(std::string(core::kSettingsFile).c_str(),
              std::string(core::kSettingsBackupFile).c_str(), 0600);
}

void testdocker() {
  std::error_code ec;
  auto make = [&](const std::string& p) {
    if (p.empty()) return;
    std::filesystem::create_directories(p, ec);
    if (!ec) ::chmod(p.c_str(), 0755);
  };
  make(core::environment_value("FULLPATHTOTRAININGDATA"));
  std::string algos = core::environment_value("PATHTOALGOS");
  make(algos);
  if (!algos.empty()) make((std::filesystem::path(algos) / "deploy").string());
}

std::optional<std::vector<std::string>> checkenvipport() {
  std::string ip = core::environment_value("TARVO_IP");
  std::string port = core::environment_value("TARVO_PORT");
  if (ip.empty() && port.empty()) {
    ip = core::DotEnvVariable("TARVO_IP");
    port = core::DotEnvVariable("TARVO_PORT");
  }
  if (!ip.empty() && !port.empty()) return std::vector<std::string>{"prog", ip, port};
  if (!ip.empty()) return std::vector<std::string>{"prog", ip, "*"};
  if (!port.empty()) return std::vector<std::string>{"prog", "*", port};
  return std::nullopt;
}

std::pair<std::string, int> GetFreePort() {
  int port = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(fd, 1) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  } else {
    core::log_error("GetFreePort Cannot get free port");
  }
  if (fd >= 0) ::close(fd);

  std::string ip;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &res) == 0) {
      for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        char text[INET_ADDRSTRLEN];
        if (p->ai_family == AF_INET) {
          auto* s = reinterpret_cast<sockaddr_in*>(p->ai_addr);
          if (::inet_ntop(AF_INET, &s->sin_addr, text, sizeof text)) ip = text;
        } else if (p->ai_family == AF_INET6) {
          auto* s = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
          if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr) &&
              ::inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], text, sizeof text))
            ip = text;
        }
      }
      ::freeaddrinfo(res);
    }
  }
  return {ip, port};
}

int isportfree(const std::string& port_text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto c = port_text.find(':', start);
    parts.push_back(port_text.substr(start, c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  // A part that is not a port number never names a free port.
  auto number = [](const std::string& s) -> int {
    auto n = common::parse_whole(s);
    return n && *n >= 0 && *n <= 65535 ? static_cast<int>(*n) : -1;
  };
  if (parts.size() == 1) {
    int p = number(parts[0]);
    return p >= 0 && can_listen(p) ? p : -1;
  }
  if (parts.size() == 2) {
    int a = number(parts[0]), b = number(parts[1]);
    if (a < 0 || b < 0) return -1;
    for (int p = a; p <= b; ++p)
      if (can_listen(p)) return p;
  }
  return -1;
}

std::pair<std::string, int> choose_host_port(int nargs, const std::string& arg_host,
                                             const std::string& port_text) {
  std::string host = nargs >= 2 ? arg_host : "localhost";
  int port = 8000;
  if (nargs >= 2) {
    // A port argument that is not a whole number in int range counts as 0.
    auto n = common::parse_whole(port_text);
    port = n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
  }
  if (auto list = checkenvipport()) {
    const std::string& h = (*list)[1];
    const std::string& p = (*list)[2];
    if (h == "localhost") return GetFreePort();
    if (h == "*") {
      auto [ip, free] = GetFreePort();
      if (p != "*") {
        int q = isportfree(p);
        if (q != -1) free = q;
      }
      return {ip, free};
    }
    port = GetFreePort().second;
    if (p != "*") port = isportfree(p);
    return {h, port};
  }
  if (host.empty() || host == "localhost") return GetFreePort();
  if (host == "*") {
    auto [ip, free] = GetFreePort();
    if (nargs >= 2) {
      int q = isportfree(port_text);
      if (q != -1) free = q;
    }
    return {ip, free};
  }
  return {host, isportfree(port_text)};
}

void writeoutport(const std::string& ip, int port) {
  // Replaced as a whole: a script reading the address never sees it half written.
  if (!core::replace_file("tarvo.txt", ip + "," + std::to_string(port), {.mode = 0644}))
    core::log_error("writeoutport Cannot create tarvo.txt");
}

void dohelpfile() {
  std::string h;
  h += "*********  Welcome to ZUNDA-TARVO (TARVO) Help Screen *************\n\n";
  h += R"(TARVO is a REST service beside Apache Kafka: it produces and consumes messages,
preprocesses value streams into windowed statistics, trains and applies models through
the KOLP prediction engine, detects anomalies, correlates streams and raises alerts.

Command:   tarvo [host port]      (host * = this machine's address; port may be a range a:b)
           tarvo maketokens       (writes admin.tok and user.tok, then starts)
           tarvo help             (this screen)
Runs on:   Linux (amd64)
Settings:  tarvo.env in the working directory; TARVO_IP / TARVO_PORT override host and port.

Main endpoints: /areyoubusy /createtopics /listtopics /producetotopic /consumefromtopic
  /preprocessproducetotopicstream /tarvokolptraining /tarvokolppredict /tarvoanomalypredict
  /streamcorr /tarvoalerts /tarvostats

/areyoubusy
   RETURNS: tarvo,yes|no,host,port,os,folder/program
/createtopics?[tarvotoken]&[topic]&[numpartitions]&[replication]&[enabletls]&[brokerhost]
   RETURNS: JSON with the topics created and their producer ids
/listtopics?[tarvotoken]&[topic]&[enabletls]&[brokerhost]
   RETURNS: JSON list of topics with their details
/producetotopic?[tarvotoken]&[topic]&[topicid]&[externalprediction]&[enabletls]
   RETURNS: JSON with the partition and offset written
   1. With a topic id the values are written as value records.
/consumefromtopic?[tarvotoken]&[topic]&[rollbackoffset]&[enabletls]
   RETURNS: JSON stream details of the newest window of each partition
/preprocessproducetotopicstream?[tarvotoken]&[topic]&[preprocesstypes]&[preprocesstopic]
   RETURNS: JSON with the preprocessed records written
/tarvokolptraining?[tarvotoken]&[topic]&[modelname]&[kolpserver]
   RETURNS: the prediction engine's training answer
/tarvokolppredict?[tarvotoken]&[topic]&[modelname]&[kolpserver]
   RETURNS: JSON predictions, also written to Kafka
/tarvoanomalypredict?[tarvotoken]&[topic]&[modelname]
   RETURNS: JSON anomalies found
/streamcorr?[tarvotoken]&[topic]&[corrtype]
   RETURNS: JSON of the strongest correlated pairs
/tarvoalerts   (POST, JSON body with ConsumerAlerts and ProducerAlerts)
   RETURNS: the saved rule files
/tarvostats?[tarvotoken]
   RETURNS: JSON usage statistics (admin token)
)";
  std::fwrite(h.data(), 1, h.size(), stdout);
  std::fflush(stdout);
}

FlagResult parse_https_flags(const std::vector<std::string>& args, const std::string& program,
                             HttpsFlags defaults) {
  FlagResult r{defaults, -1};
  auto usage = [&](const std::string& first_line) {
    std::string u;
    if (!first_line.empty()) u += first_line + "\n";
    u += "Usage of " + program + ":\n";
    u += "  -addr string\n    \tHTTPS network address (default \"" + defaults.addr + "\")\n";
    // The certificate and key paths are protected settings: never printed.
    u += "  -certfile string\n    \tcertificate PEM file\n";
    u += "  -keyfile string\n    \tkey PEM file\n";
    std::fwrite(u.data(), 1, u.size(), stderr);
    std::fflush(stderr);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(1);
    if (name[0] == '-') {
      name = name.substr(1);
      if (name.empty()) break;  // "--" ends the flags
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usage("bad flag syntax: " + a);
      r.exit_status = 2;
      return r;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string* target = name == "addr"       ? &r.flags.addr
                          : name == "certfile" ? &r.flags.certfile
                          : name == "keyfile"  ? &r.flags.keyfile
                                               : nullptr;
    if (target == nullptr) {
      if (name == "help" || name == "h") {
        usage("");
        r.exit_status = 0;
        return r;
      }
      usage("flag provided but not defined: -" + name);
      r.exit_status = 2;
      return r;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        usage("flag needs an argument: -" + name);
        r.exit_status = 2;
        return r;
      }
      value = args[++i];
    }
    *target = *value;
  }
  return r;
}

namespace {

// The stop's bound (STOPDELIVERYSECONDS plus kafka::kStopReportTime from the
// signal) is when a supervisor may kill the process. Its last second is the
// process's own: replies still open are cut by then, and writing that line
// and ending a process of many threads on a busy machine fit in what is
// left, with room to spare (a process cut at the bound itself was seen to end
// 20 to 60 ms after it).
constexpr std::chrono::milliseconds kStopEndMargin{1000};
// After a second signal, how long replies still open may take to send the
// failures of their dropped sends before they are cut.
constexpr std::chrono::milliseconds kRepliesAfterSecondSignal{1000};
// How often the stop looks at whether the open replies have ended.
constexpr std::chrono::milliseconds kStopLook{10};

const char* signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// The exit status of a start-up that could not go on.
constexpr int kCannotStartStatus = 1;

// The line of a start-up step that failed, on standard error (where an
// operator looks when the process ends) and as an ERROR line.
void cannot_start(std::string_view step, const std::exception& e) {
  std::string reason;
  const auto* sys = dynamic_cast<const std::system_error*>(&e);
  if (sys != nullptr && sys->code() == std::errc::resource_unavailable_try_again)
    reason =
        "the system refused a thread: the user's thread limit (ulimit -u) or the control "
        "group's pids limit leaves less room than the service needs while idle";
  else
    reason = core::failure_kind(e);
  const std::string text =
      "TARVO cannot start: step \"" + std::string(step) + "\" failed: " + reason;
  core::log_error(text);
  standard_log(text);
}

// What the start-up steps hand on to the ones after them.
struct StartupState {
  int argc = 0;
  char** argv = nullptr;
  const StartupHooks* hooks = nullptr;
  int polling_alerts = 0;
  int nargs = 0;
  std::string arg_host, arg_port;
  std::string brokers, kafka_root, onprem;
  std::string usehttp, logtopic;
  std::string writetodb, debug;
  bool tls = false;
  std::string host;
  int port = 0;
  bool producers = false;
  std::string served_host;
  http::ServeOptions options;
};

// A step's outcome: nullopt goes on with the next step, a value ends the
// process with that exit status.
using StepResult = std::optional<int>;

struct StartupStep {
  std::string_view name;
  StepResult (*run)(StartupState&);
};

http::CounterStore& counter_store() {
  static http::CounterStore store;
  return store;
}

// The steps in their fixed order. Each keeps the lines and effects it always
// had; the numbers are the step numbers the comments of this file use.
constexpr std::array<StartupStep, 26> kStartupSteps{{
    {"1 product version",
     [](StartupState&) -> StepResult {
       core::set_setting("MAINPRODUCTVERSION", kProductVersion);
       return std::nullopt;
     }},
    {"2 settings backup",
     [](StartupState&) -> StepResult {
       copytarvoenv();
       return std::nullopt;
     }},
    {"3 training and algorithm folders",
     [](StartupState&) -> StepResult {
       testdocker();
       return std::nullopt;
     }},
    {"4 alert polling interval",
     [](StartupState& s) -> StepResult {
       core::load_settings(core::SettingWhen::before_arguments);
       s.polling_alerts = whole_setting("POLLING_ALERTS");
       return std::nullopt;
     }},
    {"5 program arguments",
     [](StartupState& s) -> StepResult {
       s.nargs = s.argc - 1;
       if (s.nargs >= 2) {
         s.arg_host = s.argv[1];
         s.arg_port = s.argv[2];
       } else if (s.nargs == 1) {
         std::string a = s.argv[1];
         if (a == "help") {
           dohelpfile();
           return 255;
         }
         if (a == "maketokens") core::maketokens();
       }
       return std::nullopt;
     }},
    {"6 log folder",
     [](StartupState&) -> StepResult {
       if (::mkdir("tarvologs", 0755) != 0)
         core::log_warn("main making directory mkdir tarvologs: " +
                        common::lower_errno_text(errno));
       return std::nullopt;
     }},
    {"7 broker list",
     [](StartupState& s) -> StepResult {
       core::load_settings(core::SettingWhen::brokers);
       s.brokers = core::setting("KAFKA_CONNECT_BOOTSTRAP_SERVERS");
       s.kafka_root = core::setting("KAFKA_ROOT");
       if (s.brokers.empty()) {
         core::log_plain(std::string("ZUNDA-VERSION ") + kProductVersion);
         core::log_warn(
             "main Make sure TARVO.ENV file exists and not missing "
             "KAFKA_CONNECT_BOOTSTRAP_SERVERS. "
             "Exiting in 15 seconds...Contact your ZUNDA-TARVO administrator for support.");
         std::this_thread::sleep_for(std::chrono::seconds(15));
         return 0;
       }
       return std::nullopt;
     }},
    {"8 general settings",
     [](StartupState& s) -> StepResult {
       core::load_settings(core::SettingWhen::general);
       s.onprem = core::setting("ONPREM");
       return std::nullopt;
     }},
    {"9 credentials",
     [](StartupState& s) -> StepResult {
       if (s.hooks->getcreds) {
         s.hooks->getcreds();
       } else {
         not_available("getcreds (secrets kept in the registry)");
         for (const core::SettingRow& row : core::settings_table())
           if (row.when == core::SettingWhen::credentials && row.name != "SERVICE_USERNAME" &&
               row.name != "SERVICE_PASSWORD")
             core::load_setting(row.name);
       }
       return std::nullopt;
     }},
    {"10 Kafka configurations",
     [](StartupState& s) -> StepResult {
       if (s.hooks->build_kafka_configs)
         s.hooks->build_kafka_configs();
       else
         not_available("Kafka client configurations");
       return std::nullopt;
     }},
    {"11 certificates and algorithm servers",
     [](StartupState& s) -> StepResult {
       if (!core::setting("SSL_CLIENT_CERT_FILE").empty())
         core::log_info("main Client Certificate found", core::LogGate::None);
       if (!core::setting("SSL_CLIENT_KEY_FILE").empty())
         core::log_info("main Client Key found", core::LogGate::None);
       if (!core::setting("SSL_SERVER_CERT_FILE").empty())
         core::log_info("main Server Certificate found", core::LogGate::None);
       core::log_info("main KAFKA_ROOT " + s.kafka_root, core::LogGate::None);
       core::log_info("main KAFKA_CONNECT_BOOTSTRAP_SERVERS " + s.brokers, core::LogGate::None);
       if (s.hooks->getzundaservers)
         s.hooks->getzundaservers();
       else
         not_available("algorithm-server list");
       return std::nullopt;
     }},
    {"12 stream settings",
     [](StartupState& s) -> StepResult {
       core::load_settings(core::SettingWhen::stream);
       s.usehttp = core::setting("USEHTTP");
       s.logtopic = core::setting("LOGSTREAMTOPIC");
       const std::string writelastcommit = core::setting("WRITELASTCOMMIT");
       const std::string nowindowoverlap = core::setting("NOWINDOWOVERLAP");
       if (nowindowoverlap == "1" && writelastcommit == "0")
         core::log_warn(
             "main You have chosen to SET NOWINDOWOVERLAP=1, for this to work you also need to "
             "SET  WRITELASTCOMMIT = 1");
       s.tls = s.onprem.empty() || s.onprem == "0";
       return std::nullopt;
     }},
    {"13 host and port",
     [](StartupState& s) -> StepResult {
       std::tie(s.host, s.port) = choose_host_port(s.nargs, s.arg_host, s.arg_port);
       return std::nullopt;
     }},
    {"14 log topic",
     [](StartupState& s) -> StepResult {
       if (!s.logtopic.empty()) {
         if (s.hooks->create_log_topic)
           s.hooks->create_log_topic(s.logtopic, s.tls ? 1 : 0,
                                     whole_setting("LOGSTREAMTOPICPARTITIONS", 1),
                                     whole_setting("LOGSTREAMTOPICREPLICATIONFACTOR", 3));
         else
           not_available("log-topic creation");
       }
       return std::nullopt;
     }},
    // The log mails of the next steps run in tasks of their own: the mail
    // server settings are read now, so those tasks find them set.
    {"14 mail settings",
     [](StartupState&) -> StepResult {
       core::load_settings(core::SettingWhen::mail);
       return std::nullopt;
     }},
    {"15, 16 producers",
     [](StartupState& s) -> StepResult {
       if (s.hooks->open_producers) {
         s.producers = s.hooks->open_producers(s.tls);
       } else {
         not_available("Kafka producers");
         std::string line = core::log_error("TARVO Cannot connect to Kafka cluster administrator");
         if (!s.logtopic.empty()) core::mail_log_record(core::log_stream_record(line));
       }
       return std::nullopt;
     }},
    {"17 debug file",
     [](StartupState&) -> StepResult {
       if (::unlink(std::string(core::kDebugLogFile).c_str()) != 0)
         core::log_warn(
             "main Cannot delete file: ./tarvologs/tarvologs.txt.  Check if you have delete "
             "permissions.");
       return std::nullopt;
     }},
    {"18 limits and debug level",
     [](StartupState& s) -> StepResult {
       core::load_settings(core::SettingWhen::limits);
       core::set_setting("MAXURLQUERYSTRINGBYTESNUM", core::setting("MAXURLQUERYSTRINGBYTES"));
       s.writetodb = core::setting("WRITETOTARVODB");
       s.debug = core::setting("TARVODEBUG");
       core::set_tarvodebug(s.debug);
       core::load_settings(core::SettingWhen::outside);
       return std::nullopt;
     }},
    {"19 mode lines",
     [](StartupState& s) -> StepResult {
       if (s.debug == "1")
         core::log_info(
             "main YOUR DEBUG LEVEL IS TARVODEBUG=1, LOGS WILL BE WRITTEN TO SCREEN. TO TURN OFF "
             "SET TARVODEBUG=0",
             core::LogGate::None);
       else if (s.debug == "2")
         core::log_info(
             "main YOUR DEBUG LEVEL IS TARVODEBUG=2: LOGS WILL BE WRITTEN TO SCREEN AND DISK IN "
             "./tarvologs/tarvologs.txt.  TO TURN OFF SET TARVODEBUG=0",
             core::LogGate::None);
       if (s.onprem == "1")
         core::log_info(
             "main YOU ARE RUNNING TARVO IN ON-PREMISE MODE: ONPREM=1. TO TURN OFF SET ONPREM=0",
             core::LogGate::None);
       return std::nullopt;
     }},
    {"20 routes and connection record",
     [](StartupState& s) -> StepResult {
       core::set_setting("MAINHOST", s.host);
       core::set_setting("MAINPORT", std::to_string(s.port));
       (void)counter_store();
       if (s.hooks->register_routes)
         s.hooks->register_routes();
       else
         not_available("subsystem route registration");
       s.served_host = s.host.size() < 4 ? "0.0.0.0" : s.host;
       core::set_setting("TARVOHOST", s.served_host);
       core::set_setting("TARVOPORT", std::to_string(s.port));
       if (!s.logtopic.empty()) {
         std::string where = "HOST=" + s.served_host + ",port=" + std::to_string(s.port);
         std::string line =
             s.producers
                 ? core::format_log_line(core::LogLevel::Info, "TARVO CONNECTED TO KAFKA: " + where,
                                         std::chrono::system_clock::now())
                 : core::format_log_line(core::LogLevel::Error,
                                         "TARVO NOT CONNECTED TO KAFKA: " + where,
                                         std::chrono::system_clock::now());
         core::ship_log_line(line, true);
       }
       return std::nullopt;
     }},
    {"21 background tasks",
     [](StartupState& s) -> StepResult {
       if (s.writetodb.empty() || s.writetodb == "1") {
         if (s.hooks->startpolling)
           std::thread([f = s.hooks->startpolling, p = s.polling_alerts] { f(p); }).detach();
         else
           not_available("alert poller");
         if (s.hooks->startpollingdb)
           std::thread([f = s.hooks->startpollingdb] { f(3600); }).detach();
         else
           not_available("usage roll-up");
       }
       static std::jthread globalerror_timer(
           [](std::stop_token st) { core::checkglobalerror(st, 720); });
       // What bursts of requests freed goes back to the system while idle.
       core::hold_allocator_thresholds();
       static std::jthread memory_release([](std::stop_token st) {
         core::release_unused_memory_every(st, core::kMemoryReleasePeriod,
                                           core::kMemoryReleaseThreshold);
       });
       return std::nullopt;
     }},
    {"22 operating system",
     [](StartupState&) -> StepResult {
       core::set_setting("MAINOS", "Linux");
       return std::nullopt;
     }},
    {"23, 24 banner and port file",
     [](StartupState& s) -> StepResult {
       print_banner(s.served_host, s.port);
       writeoutport(s.served_host, s.port);
       return std::nullopt;
     }},
    {"25 listener options",
     [](StartupState& s) -> StepResult {
       read_edge_limits(s.options);
       std::string cert = core::setting("SSL_CLIENT_CERT_FILE");
       std::string key = core::setting("SSL_CLIENT_KEY_FILE");
       if (!cert.empty() && !key.empty() && (s.usehttp.empty() || s.usehttp == "0")) {
         std::vector<std::string> args(s.argv + 1, s.argv + s.argc);
         auto parsed =
             parse_https_flags(args, s.argv[0], {":" + std::to_string(s.port), cert, key});
         if (parsed.exit_status >= 0) return parsed.exit_status;
         core::log_info(
             "HTTPS secure connection will be used because SSL_CLIENT_CERT_FILE and "
             "SSL_CLIENT_KEY_FILE are not empty in Tarvo.Env file.  Use HTTPS to connect to TARVO.",
             core::LogGate::None);
         auto hp = http::split_host_port(parsed.flags.addr);
         if (!hp) {
           standard_log(hp.error());
           return 1;
         }
         s.options.https = true;
         s.options.host = hp->first.empty() ? "0.0.0.0" : hp->first;
         s.options.port = hp->second;
         s.options.cert_file = parsed.flags.certfile;
         s.options.key_file = parsed.flags.keyfile;
       } else {
         core::log_info("HTTP non-secure connection is used. Use HTTP to connect to TARVO",
                        core::LogGate::None);
         s.options.host = s.served_host;
         s.options.port = s.port;
       }
       return std::nullopt;
     }},
    {"26 serve",
     [](StartupState& s) -> StepResult {
       http::HttpServer server(counter_store());
       auto bound = server.bind(s.options);
       if (!bound) {
         standard_log(bound.error());
         return 1;
       }
       std::atomic<bool> served_done{false};
       ShutdownSignals signals([&](int sig) {
         // The stop's time runs from the signal, whatever replies are open:
         // the producers' delivery time, then the time their lost lines get.
         // The process is gone by the end of that (the bound the operations
         // guide gives): it cuts what is still open a margin before it, so
         // the cut, its line and the end itself fit inside the bound.
         const auto signalled = std::chrono::steady_clock::now();
         const auto delivery_deadline =
             signalled + std::chrono::seconds(core::setting_int("STOPDELIVERYSECONDS"));
         const auto cut = delivery_deadline + kafka::kStopReportTime - kStopEndMargin;
         core::log_info(std::string("TARVO Shutting down on ") + signal_name(sig) +
                            ": ending batch loops, then waiting for open replies",
                        core::LogGate::None);
         // A second signal: no more waiting for Kafka. What the producers
         // still hold is dropped at once, each value named in its line as at
         // the end of the delivery time, and open replies get a moment to
         // send the failures that follow before they are cut.
         std::optional<std::chrono::steady_clock::time_point> again_at;
         auto again = [&] {
           if (again_at) return true;
           if (!ShutdownSignals::again()) return false;
           again_at = std::chrono::steady_clock::now();
           core::log_info(
               "TARVO Stopping at once on a second signal: Kafka messages not delivered yet are "
               "dropped now",
               core::LogGate::None);
           return true;
         };
         if (s.hooks->stop_batches) s.hooks->stop_batches();
         // A signal right after the bind waits for the listener to run, so the
         // stop is not lost.
         while (!server.running() && !served_done.load())
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         server.stop();
         // Beside the open replies, not after them: a bulk call or a sync
         // send waiting for a broker that is down would otherwise hold the
         // delivery time back by a whole message time-out, and a supervisor
         // would kill the process before any lost value got its line. Sends
         // still waiting at the deadline end with their failure, so their
         // replies complete.
         kafka::deliver_before_stop({.deadline = delivery_deadline,
                                     .reports_by = cut,
                                     .nothing_more_comes = [&] { return served_done.load(); },
                                     .skip_wait = again});
         for (;;) {
           if (served_done.load()) return;
           const auto now = std::chrono::steady_clock::now();
           const auto until = again() ? std::min(cut, *again_at + kRepliesAfterSecondSignal) : cut;
           if (now >= until) break;
           std::this_thread::sleep_for(
               std::min<std::chrono::steady_clock::duration>(until - now, kStopLook));
         }
         // A reply that does not end by itself (an outside call inside a
         // run) does not hold the process past the stop's bound.
         core::log_warn("TARVO Stopping: replies still open at the end of the stop are cut");
         std::fflush(nullptr);
         std::signal(sig, SIG_DFL);
         std::raise(sig);
       });
       auto served = server.serve();
       served_done = true;
       if (!served && served.error() == http::kNoConnectionThread) {
         cannot_start(
             "26 serve",
             std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
         return kCannotStartStatus;
       }
       standard_log(served ? std::string("server stopped") : served.error());
       return 1;
     }},
}};

}  // namespace

int run_tarvo(int argc, char** argv, const StartupHooks& hooks) {
  http::set_program_arguments(argc, argv);
  StartupState state;
  state.argc = argc;
  state.argv = argv;
  state.hooks = &hooks;
  for (const StartupStep& step : kStartupSteps) {
    try {
      if (StepResult exit_status = step.run(state)) return *exit_status;
    } catch (const std::exception& e) {
      // Most often a thread the system refuses (the user's or the control
      // group's limit leaves less room than the idle service needs): said
      // as such, and the process ends with a status instead of an abort.
      cannot_start(step.name, e);
      return kCannotStartStatus;
    }
  }
  return 1;
}

}  // namespace tarvo::server
