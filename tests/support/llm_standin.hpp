// A stand-in for the language-model service on a loopback port: it answers
// every request with a 401 error object and counts the requests, so a test
// can show that a caller sent none. Header-only (cpp-httplib).
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace tarvo::test {

class LlmStandIn {
 public:
  LlmStandIn() {
    auto count = [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 401;
      res.set_content(R"({"error":{"message":"stand-in","type":"invalid_request_error"}})",
                      "application/json");
    };
    server_.Get(".*", count);
    server_.Post(".*", count);
    server_.Put(".*", count);
    server_.Delete(".*", count);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LlmStandIn() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  LlmStandIn(const LlmStandIn&) = delete;
  LlmStandIn& operator=(const LlmStandIn&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace tarvo::test
