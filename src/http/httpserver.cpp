#include "http/httpserver.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/logline.hpp"
#include "core/request_gone.hpp"

namespace tarvo::http {
namespace {

constexpr std::size_t kMaxHeaderCount = 256;
constexpr std::string_view kBodyIncomplete = "request body incomplete";
constexpr std::string_view kConflictingLength = "conflicting Content-Length headers";
constexpr std::string_view kBadLength = "Content-Length is not a number of bytes";
constexpr std::string_view kLengthAndCoding =
    "Content-Length and Transfer-Encoding together: the body's end would be a guess";
constexpr std::string_view kUnknownCoding = "unsupported Transfer-Encoding (only chunked is read)";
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
    // Shared until a thread takes it: a thread that cannot be made must not
    // take the connection's task down with it.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task]() mutable { worker(std::move(*task)); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: serve this connection on the accept thread.
      (*task)();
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
    ::pthread_setname_np(::pthread_self(), kConnectionThreadName);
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

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What bounds one connection; fixed when the server is bound.
struct Limits {
  std::chrono::milliseconds header_timeout, body_timeout;
  std::size_t body_min_rate = 0;
  std::chrono::milliseconds read_timeout, write_timeout;
  std::size_t keep_alive_max = 1;
  std::chrono::milliseconds keep_alive_idle{5000};
  std::size_t max_per_address = 0;
};

// Connections per client address, so one address cannot take every thread
// and descriptor.
class AddressCounts {
 public:
  bool enter(const std::string& address, std::size_t cap) {
    std::lock_guard lock(mu_);
    std::size_t& n = counts_[address];
    if (n >= cap) return false;
    ++n;
    return true;
  }
  void leave(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::size_t> counts_;
};

// One connection's socket (and TLS session) as cpp-httplib's stream. The
// socket is non-blocking: every wait is a poll bounded by the per-read time-out
// and by the connection's current deadline, so a client that trickles bytes
// cannot stretch a phase beyond its deadline.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, const Limits& limits) : fd_(fd), ssl_(ssl), limits_(limits) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  // After this reply the connection ends: what follows on it cannot be told
  // apart from the request's own bytes.
  void close_after_reply() { closing_ = true; }
  bool closing() const { return closing_; }
  void deadline_in(std::chrono::milliseconds from_now) { deadline_ = Clock::now() + from_now; }

  // Waits for the TLS handshake within the current deadline.
  bool handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!wait_for_tls(SSL_get_error(ssl_, r), limits_.read_timeout)) return false;
    }
  }

  // Whether a next request starts within the keep-alive idle time.
  bool next_request_arrives() {
    if (buffered_ < filled_) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return wait(POLLIN, limits_.keep_alive_idle);
  }

  bool is_readable() const override {
    if (buffered_ < filled_) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return const_cast<ConnectionStream*>(this)->wait(POLLIN, limits_.read_timeout);
  }
  bool is_writable() const override {
    auto* self = const_cast<ConnectionStream*>(this);
    if (!self->wait(POLLOUT, limits_.write_timeout, false)) return false;
    // A peer that has gone away reads as end of stream.
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  // cpp-httplib reads request lines a byte at a time: serve small reads from
  // a buffer filled by one receive, as its own socket stream does.
  ssize_t read(char* ptr, size_t size) override {
    if (buffered_ < filled_) {
      size_t n = std::min(size, filled_ - buffered_);
      std::memcpy(ptr, buffer_ + buffered_, n);
      buffered_ += n;
      return static_cast<ssize_t>(n);
    }
    if (size >= sizeof buffer_) return receive(ptr, size);
    ssize_t got = receive(buffer_, sizeof buffer_);
    if (got <= 0) return got;
    filled_ = static_cast<size_t>(got);
    buffered_ = std::min(size, filled_);
    std::memcpy(ptr, buffer_, buffered_);
    return static_cast<ssize_t>(buffered_);
  }

 private:
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (!wait_for_tls(e, limits_.read_timeout)) return -1;
        continue;
      }
      ssize_t r = ::recv(fd_, ptr, size, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait(POLLIN, limits_.read_timeout)) return -1;
    }
  }

 public:
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return r;
        if (!wait_for_tls(SSL_get_error(ssl_, r), limits_.write_timeout, false)) return -1;
        continue;
      }
      ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait(POLLOUT, limits_.write_timeout, false)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits for the socket within `limit` and, when `bounded`, within the
  // deadline. False on time-out or error.
  bool wait(short events, std::chrono::milliseconds limit, bool bounded = true) {
    for (;;) {
      auto budget = limit;
      if (bounded && deadline_ != kNoDeadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return false;
        budget = std::min(budget, left);
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(budget.count(), INT_MAX)));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return false;
    }
  }
  bool wait_for_tls(int ssl_error, std::chrono::milliseconds limit, bool bounded = true) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, limit, bounded);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, limit, bounded);
    return false;
  }
  void address_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  int fd_;
  SSL* ssl_;
  const Limits& limits_;
  Clock::time_point deadline_ = kNoDeadline;
  bool closing_ = false;
  char buffer_[4096];
  size_t filled_ = 0, buffered_ = 0;  // bytes in buffer_, and how many were handed out
};

// The connection being served on this thread: the request steps move its
// deadline from the headers to the body, and drop it once the handler runs.
thread_local ConnectionStream* t_connection = nullptr;

// True when the peer of a connection has closed it or reset it: a read that
// would not wait finds the end of the stream or an error. Bytes waiting (a
// next request) or nothing to read yet both mean the client is still there.
bool peer_closed(int sock) {
  char byte = 0;
  const ssize_t n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The body deadline: body_timeout, or longer for a large body at the minimum rate.
std::chrono::milliseconds body_allowance(const Limits& l, std::uint64_t declared) {
  if (l.body_min_rate == 0) return l.body_timeout;
  auto at_rate = std::chrono::milliseconds(declared / l.body_min_rate * 1000);
  return std::max(l.body_timeout, at_rate);
}

// cpp-httplib parses requests and writes replies; accepting, the per-address
// cap, the TLS handshake and the deadlines are ours.
class EdgeServer : public httplib::Server {
 public:
  EdgeServer(Limits limits, SSL_CTX* tls) : limits_(std::move(limits)), tls_(tls) {
    set_keep_alive_max_count(limits_.keep_alive_max);
  }
  ~EdgeServer() override {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  const Limits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    std::string address;
    int port = 0;
    ConnectionStream probe(sock, nullptr, limits_);
    probe.get_remote_ip_and_port(address, port);
    bool ok = false;
    if (addresses_.enter(address, limits_.max_per_address)) {
      ok = serve(sock);
      addresses_.leave(address);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool serve(int sock) {
    int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_ != nullptr) {
      ssl.reset(SSL_new(tls_));
      if (!ssl || SSL_set_fd(ssl.get(), sock) != 1) return false;
    }
    ConnectionStream stream(sock, ssl.get(), limits_);
    stream.deadline_in(limits_.header_timeout);
    if (ssl && !stream.handshake()) return false;
    t_connection = &stream;
    // Work of this connection's requests stops when the client has closed it.
    core::RequestGoneScope gone([sock] { return peer_closed(sock); });
    bool ok = false;
    for (std::size_t count = limits_.keep_alive_max; count > 0 && is_running(); --count) {
      if (count != limits_.keep_alive_max) {
        if (!stream.next_request_arrives()) break;
        stream.deadline_in(limits_.header_timeout);
      }
      bool closed = false;
      ok = process_request(stream, count == 1, closed, nullptr);
      if (!ok || closed || stream.closing()) break;
    }
    t_connection = nullptr;
    if (ssl) {
      // A courtesy close_notify; a peer that does not read it costs nothing.
      SSL_set_quiet_shutdown(ssl.get(), 1);
      SSL_shutdown(ssl.get());
    }
    return ok;
  }

  Limits limits_;
  SSL_CTX* tls_;
  AddressCounts addresses_;
};

std::size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(r.rlim_cur);
}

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

std::size_t default_max_connections() {
  // Room for the rest of the process: Kafka, the registry, logs, clients.
  std::size_t limit = descriptor_limit();
  return std::clamp<std::size_t>(limit > 128 ? limit - 96 : limit / 2, 16, 20000);
}

std::size_t default_max_per_address() {
  return std::clamp<std::size_t>(descriptor_limit() / 4, 8, 256);
}

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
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
  Limits limits;
  limits.header_timeout = o.header_timeout;
  limits.body_timeout = o.body_timeout;
  limits.body_min_rate = o.body_min_rate;
  limits.max_per_address = o.max_per_address != 0 ? o.max_per_address : default_max_per_address();
  SSL_CTX* tls = nullptr;
  if (o.https) {
    ERR_clear_error();
    tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr) return std::unexpected("cannot make a TLS context: " + ssl_errors());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> owned(tls, SSL_CTX_free);
    if (SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION) != 1)
      return std::unexpected("cannot require TLS 1.3: " + ssl_errors());
    SSL_CTX_set_options(tls, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_use_certificate_chain_file(tls, o.cert_file.c_str()) != 1)
      return std::unexpected("cannot read certificate " + o.cert_file + ": " + ssl_errors());
    if (SSL_CTX_use_PrivateKey_file(tls, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls) != 1)
      return std::unexpected("cannot read key " + o.key_file + ": " + ssl_errors());
    limits.read_timeout = std::chrono::seconds(600);
    limits.write_timeout = std::chrono::seconds(600);
    limits.keep_alive_max = 100000;
    owned.release();
  } else {
    limits.read_timeout = o.plain_read_timeout;
    // Replies that stream for ever must not be cut: one day per blocked write.
    limits.write_timeout = std::chrono::hours(24);
    limits.keep_alive_max = 1;
  }
  auto edge = std::make_unique<EdgeServer>(limits, tls);
  // cpp-httplib's own time-outs guard nothing of ours any more (our stream
  // does the waiting) but are kept in step for its idle handling.
  edge->set_read_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.read_timeout).count(), 0);
  edge->set_write_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.write_timeout).count(), 0);
  impl_->server = std::move(edge);
  auto& s = *impl_->server;
  std::size_t cap = o.max_connections != 0 ? o.max_connections : default_max_connections();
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
    // The request has arrived whole: what the handler does and how long its
    // reply streams is not the client's pace.
    if (t_connection != nullptr) t_connection->set_deadline(kNoDeadline);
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
  // Runs once the headers are in, before any of the body is read.
  s.set_pre_routing_handler([limits, run](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res](int status, std::string_view text) {
      res.status = status;
      res.set_header("Connection", "close");
      res.set_content(error_line(text) + "\n", "text/plain; charset=utf-8");
      if (t_connection != nullptr) t_connection->close_after_reply();
      return httplib::Server::HandlerResponse::Handled;
    };
    // Header floods: the library bounds each line; bound the count and the total.
    std::size_t total = 0;
    for (const auto& [k, v] : req.headers) total += k.size() + v.size() + 4;
    if (req.headers.size() > kMaxHeaderCount || total > kMaxHeaderBytes)
      return refuse(431, kHeadersTooLarge);
    // Message framing as RFC 9112 has a server read it. Two different
    // lengths, a length that is not digits only, a length beside a coding or
    // a coding other than chunked all leave the body's end unknown: reading
    // could take the next request's bytes as this body (or the reverse), so
    // the request is refused and the connection closed rather than guessed at.
    std::uint64_t declared = 0;
    auto lengths = req.headers.equal_range("Content-Length");
    for (auto it = lengths.first; it != lengths.second; ++it) {
      if (it->second != lengths.first->second) return refuse(400, kConflictingLength);
      const std::string& text = it->second;
      if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return refuse(400, kBadLength);
      declared = std::strtoull(text.c_str(), nullptr, 10);
    }
    const bool has_length = lengths.first != lengths.second;
    const auto codings = req.headers.equal_range("Transfer-Encoding");
    const bool has_coding = codings.first != codings.second;
    if (has_coding) {
      if (has_length) return refuse(400, kLengthAndCoding);
      if (std::next(codings.first) != codings.second ||
          strcasecmp(codings.first->second.c_str(), "chunked") != 0)
        return refuse(501, kUnknownCoding);
    }
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                             req.method == "DELETE";
    if (!body_method) {
      // Bodies of other methods are not read: the connection cannot go on
      // past one whose bytes are still waiting.
      if (declared > 0 || has_coding) {
        if (t_connection != nullptr) t_connection->close_after_reply();
      }
    } else if (!has_length && !has_coding) {
      // Neither a length nor a coding: the body is empty (curl -X POST sends
      // just that), not "everything until the client hangs up".
      run(req, res, std::string());
      return httplib::Server::HandlerResponse::Handled;
    }
    if (t_connection != nullptr) t_connection->deadline_in(body_allowance(limits, declared));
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
      if (t_connection != nullptr) t_connection->close_after_reply();
      res.set_content(error_line(kBodyTooLarge) + "\n", "text/plain; charset=utf-8");
    };
    if (req.has_header("Content-Length")) {
      auto declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (declared > max_body) return too_large();
    }
    std::string body;
    bool overflow = false;
    bool whole = true;
    if (req.is_multipart_form_data()) {
      // Multipart bodies carry no form values here; drain them so the
      // connection stays in step.
      whole = reader([](const httplib::MultipartFormData&) { return true; },
                     [](const char*, size_t) { return true; });
    } else {
      whole = reader([&](const char* data, size_t len) {
        if (body.size() + len > max_body) {
          overflow = true;
          return false;
        }
        body.append(data, len);
        return true;
      });
    }
    if (overflow) return too_large();
    if (!whole) {
      // The client stopped (or ran out of time) inside its body: a cut body
      // is not the request it meant, so nothing of it is acted on.
      res.status = 408;
      res.set_header("Connection", "close");
      if (t_connection != nullptr) t_connection->close_after_reply();
      res.set_content(error_line(kBodyIncomplete) + "\n", "text/plain; charset=utf-8");
      return;
    }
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

bool HttpServer::running() const {
  return impl_ && impl_->server && impl_->server->is_running();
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
