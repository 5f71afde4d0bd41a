// The service's HTTP server run for one test on 127.0.0.1 (any free port),
// serving on its own thread until stop() or destruction. Header-only: the
// test programs that use it already link the server library and cpp-httplib.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <ctime>
#include <memory>
#include <thread>

#include "http/httpserver.hpp"

namespace tarvo::test {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Binds with the given options (the host is always loopback) and starts
  // serving. A failed bind fails the calling test with the server's reason.
  void start(http::ServeOptions options = {}) {
    options.host = "127.0.0.1";
    server_ = std::make_unique<http::HttpServer>(store_);
    auto bound = server_->bind(options);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Stops serving and waits for the serving thread; safe to call twice.
  void stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
  }
  int port() const { return server_->port(); }
  // A client of the running server that waits up to `read_timeout_seconds` for a reply.
  httplib::Client client(std::time_t read_timeout_seconds) const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(read_timeout_seconds, 0);
    return c;
  }

 private:
  http::CounterStore store_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
};

}  // namespace tarvo::test
