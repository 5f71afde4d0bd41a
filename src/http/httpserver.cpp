#include "http/httpserver.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/logline.hpp"

namespace tarvo::http {
namespace {

constexpr std::size_t kMaxHeaderCount = 256;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Gives each connection a thread of its own, up to a cap; at the cap the accept
// loop waits for a connection to end. Threads that finished a connection wait
// a while for the next one instead of ending, so a busy server does not pay a
// thread start per connection; a connection never waits for a busy thread.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t cap) : cap_(cap) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    cv_done_.wait(lk, [&] { return active_ < cap_; });
    ++active_;
    if (idle_ > 0) {
      --idle_;  // this task is promised to one of the waiting threads
      tasks_.push_back(std::move(fn));
      cv_work_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    try {
      std::thread([this, fn = std::move(fn)]() mutable { worker(std::move(fn)); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: serve this connection on the accept thread.
      fn();
      lk.lock();
      --threads_;
      --active_;
      cv_done_.notify_all();
    }
  }

  // The server is going away: wait for the connections still running (they use
  // it), then for the waiting threads to leave.
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_done_.wait(lk, [&] { return active_ == 0; });
    stopping_ = true;
    cv_work_.notify_all();
    cv_done_.wait(lk, [&] { return threads_ == 0; });
  }

 private:
  void worker(std::function<void()> fn) {
    for (;;) {
      fn();
      std::unique_lock lk(mu_);
      --active_;
      cv_done_.notify_all();
      ++idle_;
      bool got = cv_work_.wait_for(lk, std::chrono::seconds(30),
                                   [&] { return !tasks_.empty() || stopping_; });
      if (got && !tasks_.empty()) {
        fn = std::move(tasks_.front());
        tasks_.pop_front();
        continue;
      }
      --idle_;
      --threads_;
      cv_done_.notify_all();
      return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_work_, cv_done_;
  std::deque<std::function<void()>> tasks_;
  std::size_t active_ = 0;   // connections accepted and not finished
  std::size_t idle_ = 0;     // threads waiting for a connection, not yet promised one
  std::size_t threads_ = 0;  // threads alive
  std::size_t cap_;
  bool stopping_ = false;
};

class SinkStream : public ReplyStream {
 public:
  explicit SinkStream(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view chunk) override {
    if (!ok_) return false;
    if (chunk.empty()) return true;
    ok_ = sink_.is_writable() && sink_.write(chunk.data(), chunk.size());
    return ok_;
  }

 private:
  httplib::DataSink& sink_;
  bool ok_ = true;
};

std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::string tls_error;
};

HttpServer::HttpServer(CounterStore& store) : impl_(std::make_unique<Impl>()), store_(store) {}
HttpServer::~HttpServer() {
  stop();
}

std::expected<void, std::string> HttpServer::bind(const ServeOptions& o) {
  // A peer that hangs up while TLS writes to its socket must cost that
  // connection only, not raise SIGPIPE in the whole process.
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (o.https) {
    std::string cert = o.cert_file, key = o.key_file;
    std::string* err = &impl_->tls_error;
    auto server = std::make_unique<httplib::SSLServer>([cert, key, err](SSL_CTX& ctx) {
      ERR_clear_error();
      if (SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) != 1) {
        *err = "cannot require TLS 1.3: " + ssl_errors();
        return false;
      }
      SSL_CTX_set_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
      if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
        *err = "cannot read certificate " + cert + ": " + ssl_errors();
        return false;
      }
      if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        *err = "cannot read key " + key + ": " + ssl_errors();
        return false;
      }
      return true;
    });
    if (!server->is_valid()) return std::unexpected(impl_->tls_error);
    server->set_read_timeout(600, 0);
    server->set_write_timeout(600, 0);
    server->set_keep_alive_max_count(100000);
    impl_->server = std::move(server);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
    impl_->server->set_keep_alive_max_count(1);
    impl_->server->set_read_timeout(o.plain_read_timeout.count(), 0);
    // Replies that stream for ever must not be cut: one day per blocked write.
    impl_->server->set_write_timeout(86400, 0);
  }
  auto& s = *impl_->server;
  std::size_t cap = o.max_connections;
  s.new_task_queue = [cap] { return new ThreadPerConnection(cap); };
  s.set_payload_max_length(o.max_body_bytes);
  s.set_tcp_nodelay(true);
  // Address reuse for restarts, but never port sharing: a port another process
  // listens on must stay busy for us. The socket is kept to widen its backlog.
  auto listen_fd = std::make_shared<int>(-1);
  s.set_socket_options([listen_fd](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listen_fd = fd;
  });

  CounterStore* store = &store_;
  auto run = [store](const httplib::Request& hreq, httplib::Response& hres, std::string body) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    auto q = hreq.target.find('?');
    if (q != std::string::npos) req.query = hreq.target.substr(q + 1);
    req.body = std::move(body);
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    req.remote_addr = hreq.remote_addr;
    req.remote_port = hreq.remote_port;
    Reply reply;
    dispatch(*store, req, reply);
    hres.status = reply.status;
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
      hres.set_header(k, v);
    }
    std::string type = has_type ? reply.header("Content-Type") : "text/plain; charset=utf-8";
    if (reply.streamer) {
      auto producer =
          std::make_shared<std::function<void(ReplyStream&)>>(std::move(reply.streamer));
      auto first = std::make_shared<std::string>(std::move(reply.body));
      hres.set_chunked_content_provider(type, [producer, first](size_t, httplib::DataSink& sink) {
        SinkStream out(sink);
        if (!first->empty()) out.write(*first);
        (*producer)(out);
        sink.done();
        return true;
      });
    } else if (!reply.body.empty()) {
      hres.set_content(std::move(reply.body), type);
    } else if (has_type) {
      hres.set_header("Content-Type", type);
    }
  };
  // Header floods: the library bounds each line; bound the count and the total.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::size_t total = 0;
    for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
    if (req.headers.size() > kMaxHeaderCount || total > kMaxHeaderBytes) {
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content(error_line(kHeadersTooLarge) + "\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [run](const httplib::Request& req, httplib::Response& res) {
    run(req, res, req.body);
  };
  const std::size_t max_body = o.max_body_bytes;
  auto with_body = [run, max_body](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    auto too_large = [&res] {
      res.status = 413;
      res.set_header("Connection", "close");
      res.set_content(error_line(kBodyTooLarge) + "\n", "text/plain; charset=utf-8");
    };
    if (req.has_header("Content-Length")) {
      auto declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (declared > max_body) return too_large();
    }
    std::string body;
    bool overflow = false;
    if (req.is_multipart_form_data()) {
      // Multipart bodies carry no form values here; drain them so the
      // connection stays in step.
      reader([](const httplib::MultipartFormData&) { return true; },
             [](const char*, size_t) { return true; });
    } else {
      reader([&](const char* data, size_t len) {
        if (body.size() + len > max_body) {
          overflow = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
    }
    if (overflow) return too_large();
    run(req, res, std::move(body));
  };
  // Any path, including ones holding encoded line ends.
  const std::string all = "[\\s\\S]*";
  s.Get(all, plain);
  s.Options(all, plain);
  s.Post(all, with_body);
  s.Put(all, with_body);
  s.Patch(all, with_body);
  s.Delete(all, with_body);

  std::string host = o.host.empty() ? "0.0.0.0" : o.host;
  if (o.port == 0) {
    int p = s.bind_to_any_port(host);
    if (p < 0)
      return std::unexpected("listen tcp " + host + ":0: cannot bind: " + std::strerror(errno));
    port_ = p;
  } else {
    if (o.port < 0 || o.port > 65535)
      return std::unexpected("listen tcp " + host + ":" + std::to_string(o.port) +
                             ": invalid port");
    if (!s.bind_to_port(host, o.port))
      return std::unexpected("listen tcp " + host + ":" + std::to_string(o.port) +
                             ": cannot bind: " + std::strerror(errno));
    port_ = o.port;
  }
  // The library listens with a tiny backlog; bursts of connections (every
  // request opens one under plain HTTP) would wait for SYN retries.
  if (*listen_fd >= 0) ::listen(*listen_fd, SOMAXCONN);
  return {};
}

std::expected<void, std::string> HttpServer::serve() {
  if (!impl_->server) return std::unexpected("server is not bound");
  if (!impl_->server->listen_after_bind()) return std::unexpected("server stopped listening");
  return {};
}

void HttpServer::stop() {
  if (impl_ && impl_->server) impl_->server->stop();
}

std::expected<std::pair<std::string, int>, std::string> split_host_port(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string port_text = addr.substr(colon + 1);
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535)
      return std::unexpected("address " + addr + ": invalid port");
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::unexpected("address " + addr + ": invalid port");
  return std::pair{host, port};
}

}  // namespace tarvo::http
