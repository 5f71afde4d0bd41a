/*
 * Runs small HTTP servers inside the test process, each with a listener thread and a handler that
 * records a request and then answers, stalls or breaks off according to the current mode. A
 * constructor returns only once its server is running, so the port can be used at once. Handlers
 * run on the server's worker threads while the test reads the records, so the lists, the replaced
 * replies and the stop flag share one mutex. Destruction has a fixed order: raise the stop flag,
 * wake stalled handlers, stop the server, join the thread.
 */
#include "support/algo_standins.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/fixtures.hpp"

namespace tarvo::test {

int refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free port, which getsockname then reads back in network byte
  // order.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound, never listened: nothing accepts on this port now
  return ntohs(addr.sin_port);
}

namespace {

// Polls every 5 ms for up to 2000 rounds, about 10 seconds, before giving up with an exception.
void wait_running(httplib::Server& s) {
  for (int i = 0; i < 2000 && !s.is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!s.is_running()) throw std::runtime_error("stand-in server did not start");
}

// Works on the raw target: "/x?getoptimal=k1,2" gives "getoptimal". A query without '=' comes back
// whole, and a target without '?' gives an empty string, which default_reply answers with its
// error object.
std::string question_of(const httplib::Request& req) {
  const auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  const std::string query = req.target.substr(q + 1);
  return query.substr(0, query.find('='));
}

// Waits until the stand-in stops (or a minute passes).
void hang(std::mutex& mu, std::condition_variable& cv, bool& stopping) {
  // The wait releases the mutex, so other requests and the accessors go on while this one stalls.
  // The caller must not already hold it, since std::mutex is not recursive.
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopping; });
}

}  // namespace

// Touches no member, so the handler can call it with or without the mutex held.
std::string AlgoServerStandIn::default_reply(const std::string& question) {
  if (question == "hyperpredict") return R"({"Algo":"standin","Prediction":[0.75,1.25]})";
  if (question == "getoptimal") return R"({"Algo":"standin","Optimal":[1.5,2.5],"End":1})";
  if (question == "hyperoptimize") return R"({"Objective":3.25,"Optimal":{"x1":0.5},"End":1})";
  if (question == "listalgoinfo") return R"([{"Algo":"k1","Kind":"regression"},{"Algo":"k2"}])";
  return R"({"ERROR":"unknown question"})";
}

AlgoServerStandIn::AlgoServerStandIn(Mode mode) : mode_(mode) {
  // In this mode server_ stays null and no thread starts, which is why the destructor tests both.
  if (mode == Mode::refuse) {
    port_ = refused_port();
    return;
  }
  server_ = std::make_unique<httplib::Server>();
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      // Recorded before the mode is looked at, so a request that hangs or gets a broken reply
      // still shows up in targets().
      targets_.push_back(req.target);
    }
    const std::string question = question_of(req);
    switch (mode_.load()) {
      case Mode::hang:
        hang(mu_, cv_, stopping_);
        res.status = 503;
        return;
      case Mode::garbage:
        res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
        return;
      case Mode::empty:
        res.set_content("", "application/json");
        return;
      case Mode::truncated: {
        // The provider runs after this handler has returned, so the shared pointer keeps the text
        // alive. This mode uses the default reply even where set_reply has replaced it.
        auto body = std::make_shared<std::string>(default_reply(question));
        // The full size is announced but half is sent: for hyperpredict, 21 of 43 bytes. The next
        // call sees offset 21 and returns false, which ends the connection early.
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // cut off: close the connection
                                   sink.write(body->data(), body->size() / 2);
                                   return true;
                                 });
        return;
      }
      case Mode::huge: {
        // The body is built piece by piece, at most 65536 bytes per call, so the 20971520 bytes
        // are never held here at once. It is one opening brace followed by blanks, so it never
        // becomes complete JSON.
        res.set_content_provider(20u << 20, "application/json",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                   std::string chunk(std::min<size_t>(length, 1 << 16), ' ');
                                   if (offset == 0) chunk[0] = '{';
                                   sink.write(chunk.data(), chunk.size());
                                   return true;
                                 });
        return;
      }
      default: {
        std::string body;
        {
          // The reply is copied out under the lock because set_reply may change the map from the
          // test's thread.
          std::lock_guard lock(mu_);
          auto it = replies_.find(question);
          body = it != replies_.end() ? it->second : default_reply(question);
        }
        res.set_content(body, "application/json");
      }
    }
  });
  // Idle keep-alive connections hold a worker until this passes, and stop()
  // waits for the workers: keep it short so a stand-in stops quickly.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  // Binding comes before the thread starts, so port_ is set before any request can be handled.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_running(*server_);
}

// The flag is set under the mutex so that a handler about to wait cannot miss the wake-up. Waking
// comes before stop(), because a handler still stalled would hold up the shutdown for as much as a
// minute.
AlgoServerStandIn::~AlgoServerStandIn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Applies to requests that reach the switch afterwards; one that is already hanging stays so.
void AlgoServerStandIn::set_mode(Mode mode) {
  mode_ = mode;
}

void AlgoServerStandIn::set_reply(const std::string& question, std::string body) {
  std::lock_guard lock(mu_);
  replies_[question] = std::move(body);
}

std::vector<std::string> AlgoServerStandIn::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

// ---- ServiceNow --------------------------------------------------------------

ServiceNowStandIn::ServiceNowStandIn(std::string user, std::string password, bool tls)
    : tls_(tls), user_(std::move(user)), password_(std::move(password)) {
  // Set before the server starts and not changed later, so handlers read it without the lock.
  session_ = "S" + unique_prefix("sess");
  if (tls) {
    const std::string cert = service_env("TARVO_TEST_TLS_SERVER_CERT");
    const std::string key = service_env("TARVO_TEST_TLS_SERVER_KEY");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // Copied up front for whichever list the request ends in. A request stalled by one of the hang
    // modes ends in none.
    Post p{req.target, req.get_header_value("Content-Type"), req.get_header_value("Cookie"),
           req.body};
    const bool has_session = p.cookie.find("JSESSIONID=" + session_) != std::string::npos;
    // Exactly two parameters are required, in either order, so an extra field makes the post an
    // ordinary one. With a valid session cookie even a correct login form counts as a ticket.
    const bool is_login = req.params.size() == 2 && req.get_param_value("username") == user_ &&
                          req.get_param_value("password") == password_;
    if (!has_session && is_login) {
      if (mode_ == Mode::hang_login) {
        hang(mu_, cv_, stopping_);
        return;
      }
      {
        std::lock_guard lock(mu_);
        logins_.push_back(p);
      }
      res.set_header("Set-Cookie", "JSESSIONID=" + session_ + "; Path=/; HttpOnly");
      res.set_content("logged in", "text/plain");
      return;
    }
    // Wrong credentials end here too, so a failed login appears in refused().
    if (!has_session) {
      {
        std::lock_guard lock(mu_);
        refused_.push_back(p);
      }
      res.status = 401;
      res.set_content("no session", "text/plain");
      return;
    }
    if (mode_ == Mode::hang_ticket) {
      hang(mu_, cv_, stopping_);
      return;
    }
    {
      std::lock_guard lock(mu_);
      tickets_.push_back(p);
    }
    // The ticket is already recorded, so the client sees a failed reply to a ticket that was
    // taken. It is promised 34 bytes and gets the first 5, {"res.
    if (mode_ == Mode::cut_ticket_reply) {
      auto body = std::make_shared<std::string>(kTicketReply);
      res.set_content_provider(body->size(), "application/json",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write(body->data(), 5);
                                 return true;
                               });
      return;
    }
    res.status = 201;
    res.set_content(kTicketReply, "application/json");
  });
  // Idle keep-alive connections hold a worker until this passes, and stop()
  // waits for the workers: keep it short so a stand-in stops quickly.
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_running(*server_);
}

ServiceNowStandIn::~ServiceNowStandIn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Both constructor branches create a server, so no null test is needed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The handler matches any path, so only the scheme and port matter for reaching it.
std::string ServiceNowStandIn::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         "/api/now/ticket";
}

// Returns a copy made under the lock, so a test can inspect it while requests still arrive.
std::vector<ServiceNowStandIn::Post> ServiceNowStandIn::logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}
std::vector<ServiceNowStandIn::Post> ServiceNowStandIn::tickets() const {
  std::lock_guard lock(mu_);
  return tickets_;
}
std::vector<ServiceNowStandIn::Post> ServiceNowStandIn::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

}  // namespace tarvo::test
