// Stand-ins for the outside services nobody here has: the ZUNDA algorithm
// servers and a ServiceNow instance. Each runs in the test's own process on a
// loopback port, records exactly what it received, and can answer, refuse
// connections, hang, or answer garbage, so tests can drive every outcome.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace tarvo::test {

// A loopback port with no listener: connections to it are refused.
int refused_port();

// An algorithm server. Questions are told apart by the first query key:
//   hyperpredict=<key>,...  -> a prediction object ending in "}"
//   getoptimal=<key>,...    -> an optimal-values object ending in ,"End":1}
//   hyperoptimize=1&...     -> an optimisation object ending in ,"End":1}
//   listalgoinfo=<token>    -> the algorithm list (a JSON array)
class AlgoServerStandIn {
 public:
  enum class Mode {
    answer,     // the replies below
    refuse,     // nothing listens on the port
    hang,       // accepts and never answers (until the stand-in stops)
    garbage,    // 200 with a body that is not JSON
    empty,      // 200 with an empty body
    truncated,  // announces a length, sends half of it and closes
    huge,       // 200 with a body of 20 MiB
  };
  explicit AlgoServerStandIn(Mode mode = Mode::answer);
  ~AlgoServerStandIn();
  AlgoServerStandIn(const AlgoServerStandIn&) = delete;
  AlgoServerStandIn& operator=(const AlgoServerStandIn&) = delete;

  static constexpr const char* kBase = "http://127.0.0.1";
  int port() const { return port_; }
  void set_mode(Mode mode);  // not for refuse, which is fixed at construction
  // Replaces the reply for a question key ("hyperpredict", "getoptimal",
  // "hyperoptimize", "listalgoinfo").
  void set_reply(const std::string& question, std::string body);
  // Request targets (path and query) exactly as received, in order.
  std::vector<std::string> targets() const;

  static std::string default_reply(const std::string& question);

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<Mode> mode_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> targets_;
};

// A ServiceNow instance: a POST of the form "password=...&username=..." with
// the right credentials logs in and sets a session cookie; any other POST is
// a ticket, taken only with that cookie (else 401 "no session").
class ServiceNowStandIn {
 public:
  enum class Mode { answer, hang_login, hang_ticket, cut_ticket_reply };
  // With tls the stand-in serves HTTPS with the test services' server certificate.
  ServiceNowStandIn(std::string user, std::string password, bool tls = false);
  ~ServiceNowStandIn();
  ServiceNowStandIn(const ServiceNowStandIn&) = delete;
  ServiceNowStandIn& operator=(const ServiceNowStandIn&) = delete;

  std::string url() const;  // scheme://127.0.0.1:port/api/now/ticket
  void set_mode(Mode mode) { mode_ = mode; }

  struct Post {
    std::string target;
    std::string content_type;
    std::string cookie;
    std::string body;
  };
  std::vector<Post> logins() const;   // accepted logins
  std::vector<Post> tickets() const;  // accepted tickets
  std::vector<Post> refused() const;  // posts without a valid session
  static constexpr const char* kTicketReply = R"({"result":{"number":"INC0010001"}})";

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;
  std::string user_, password_, session_;
  std::atomic<Mode> mode_{Mode::answer};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Post> logins_, tickets_, refused_;
};

// The replies the service gives when algorithm servers fail.
namespace zunda_errors {
inline constexpr const char* kConnectError =
    R"({"ERROR":"Cannot connect to ZUNDA server.  TARVO trying backup server."})";
inline constexpr const char* kReadError =
    R"({"ERROR":"Cannot read response from ZUNDA server.  Check the ZUNDA server."})";
inline constexpr const char* kUnreachable =
    R"({"ERROR":"Cannot reach ZUNDA servers.  Check addresses of Algorithm servers in your TARVO.ENV file."})";
}  // namespace zunda_errors

}  // namespace tarvo::test
