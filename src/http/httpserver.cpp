#include "http/httpserver.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"
#include "core/logline.hpp"
#include "core/memory_release.hpp"
#include "core/request_gone.hpp"
#include "http/detail/chunked_framing.hpp"
#include "http/detail/content_coding.hpp"
#include "http/detail/head_scan.hpp"
#include "http/detail/refusals.hpp"

namespace tarvo::http {
namespace {

using namespace detail;

// The head's bounds are ours; the library's must not be tighter, or it would
// refuse first, with an empty body.
static_assert(kMaxRequestLineBytes <= CPPHTTPLIB_REQUEST_URI_MAX_LENGTH);
static_assert(kMaxHeaderLineBytes <= CPPHTTPLIB_HEADER_MAX_LENGTH);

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

// The numeric text and port of a socket address (empty for other families).
void address_text(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

struct LocalAddress {
  std::string ip;
  int port = 0;
};

// One connection's socket (and TLS session) as cpp-httplib's stream. The
// socket is non-blocking: every wait is a poll bounded by the per-read time-out
// and by the connection's current deadline, so a client that trickles bytes
// cannot stretch a phase beyond its deadline.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, SSL* ssl, const Limits& limits, std::string peer_ip, int peer_port,
                   const std::optional<LocalAddress>& local)
      : fd_(fd),
        ssl_(ssl),
        limits_(limits),
        peer_ip_(std::move(peer_ip)),
        peer_port_(peer_port),
        local_(local) {}

  // Whether the client has sent anything yet (an end or a reset count too):
  // under plain HTTP the bytes are read into the buffer right away.
  bool first_bytes_in() {
    if (ssl_ != nullptr) {
      char c;
      const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
    const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, MSG_DONTWAIT);
    if (n > 0) {
      filled_ = static_cast<size_t>(n);
      buffered_ = 0;
    }
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // The phases of one request, each with its deadline: the headers, the body
  // (checked as chunked framing when `chunked`), then the handler and its
  // reply, which have none. Each phase starts with a clean account of why a
  // read failed.
  void begin_headers(std::chrono::milliseconds deadline) {
    phase_ = Phase::headers;
    request_start_ = true;
    empty_lines_ = 0;
    handed_out_ = 0;
    head_ = HeadBounds();
    chunked_.reset();
    body_coding_ = {};
    replay_ = std::string();
    replayed_ = 0;
    begin_phase(deadline);
  }
  // `most` bounds every byte read for the body, its framing included: a
  // chunked body of size lines, extensions and part delimiters carries
  // little data but costs as much to read as any other.
  void begin_body(std::chrono::milliseconds deadline, bool chunked, std::size_t most) {
    phase_ = Phase::body;
    if (chunked) chunked_.emplace();
    body_bytes_ = 0;
    body_most_ = most;
    begin_phase(deadline);
  }
  void begin_handler() {
    phase_ = Phase::handler;
    deadline_ = kNoDeadline;
  }
  // After this reply the connection ends: what follows on it cannot be told
  // apart from the request's own bytes.
  void close_after_reply() { closing_ = true; }
  bool closing() const { return closing_; }
  // The request being read is the last the connection serves, whatever it
  // says: the library itself marks its reply "Connection: close".
  void last_request() { last_request_ = closing_ = true; }
  bool is_last_request() const { return last_request_; }

  // Why the last read of this phase failed: the wait ran out (the phase's
  // deadline or the per-read time-out), the client ended the connection, or
  // the bytes broke the chunked framing.
  bool timed_out() const { return timed_out_; }
  bool ended() const { return ended_; }
  bool malformed() const { return malformed_; }
  // The body's bytes passed their bound before it ended.
  bool body_too_large() const { return body_too_large_; }
  // The headers ran out of time after some of the request had come: a
  // connection that stayed silent has no request to answer.
  bool headers_late() const { return phase_ == Phase::headers && timed_out_ && handed_out_ > 0; }
  bool in_headers() const { return phase_ == Phase::headers; }
  // The head asked for "100 Continue" before its body is sent.
  bool expects_continue() const { return head_.expects_continue(); }
  // Invites the body: held, it goes out before the first read that waits.
  void send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    (void)write(kContinue.data(), kContinue.size());
  }
  // Which bound or rule of the head the request broke, if any, and why a
  // malformed one was refused.
  HeadBounds::Refusal head_refusal() const { return head_.refusal(); }
  std::string_view head_malformed_reason() const { return head_.malformed_reason(); }
  // The framing and coding fields of the head as sent.
  const std::vector<RawField>& raw_fields() const { return head_.raw_fields(); }
  // The request line of the request being read, as far as it came.
  std::string_view request_line() const { return head_.request_line(); }
  // The body broke its chunked framing with a size line past its bound.
  bool chunk_size_line_too_long() const { return chunked_ && chunked_->size_line_too_long(); }
  // Reads and drops the rest of a refused head, up to its end, within the
  // header deadline and kMaxDiscardedHead bytes. A client sends its whole head
  // before it reads the reply; bytes of it left unread when the connection
  // closes could reach it as a reset in place of the refusal.
  void discard_head() {
    static constexpr std::size_t kMaxDiscardedHead = 1 << 20;
    std::size_t left = kMaxDiscardedHead;
    char drop[4096];
    while (!head_.done() && left > 0) {
      const ssize_t n = read_some(drop, std::min(sizeof drop, left));
      if (n <= 0) return;
      head_.skip(drop, static_cast<std::size_t>(n));
      left -= static_cast<std::size_t>(n);
    }
  }
  // Drops a reply written but not yet sent.
  void drop_held() { held_ = 0; }
  // Reads the whole body of the request now, as its framing gives it (a
  // declared length, or chunks, checked as any body's), its data into `out`.
  // False when it did not come whole (the reasons read as for any body).
  bool read_body(std::uint64_t declared, std::string& out) {
    char buf[16384];
    if (!chunked_) {
      for (std::uint64_t left = declared; left > 0;) {
        const ssize_t n = read(buf, static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, left)));
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        left -= static_cast<std::uint64_t>(n);
      }
      return true;
    }
    // Never a byte past the body's end: it belongs to the next request.
    chunked_->keep_data(&out);
    while (!chunked_->done()) {
      const ssize_t n =
          read(buf, static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, chunked_->readable())));
      if (n <= 0) break;
    }
    chunked_->keep_data(nullptr);
    return chunked_->done();
  }
  // What the HTTP library reads as the request's body from now on, in place
  // of the bytes that came (which were read already).
  void replay_body(std::string bytes) {
    chunked_.reset();
    replay_ = std::move(bytes);
    replayed_ = 0;
  }
  // The content coding the edge decodes the request's body from itself;
  // empty: none.
  void set_body_coding(std::string_view coding) { body_coding_ = coding; }
  std::string_view body_coding() const { return body_coding_; }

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
    if (!flush()) return false;
    if (buffered_ < filled_) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    return wait(POLLIN, limits_.keep_alive_idle);
  }

  bool is_readable() const override {
    auto* self = const_cast<ConnectionStream*>(this);
    if (buffered_ < filled_) return true;
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    // The client may be waiting for what is held (a "100 Continue").
    if (!self->flush()) return false;
    return self->wait(POLLIN, limits_.read_timeout);
  }
  bool is_writable() const override {
    auto* self = const_cast<ConnectionStream*>(this);
    if (!self->wait(POLLOUT, limits_.write_timeout, false)) return false;
    // A peer that has gone away reads as end of stream.
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (replayed_ < replay_.size()) {
      const size_t n = std::min(size, replay_.size() - replayed_);
      std::memcpy(ptr, replay_.data() + replayed_, n);
      replayed_ += n;
      // Up to the body limit: not held by a connection that stays idle.
      if (replayed_ == replay_.size()) {
        replay_ = std::string();
        replayed_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (malformed_ || body_too_large_) return -1;
    if (request_start_) {
      const ssize_t r = skip_empty_lines();
      if (r == 0) ended_ = true;
      if (r <= 0) return r;
    }
    const ssize_t n = read_some(ptr, size);
    if (n == 0) ended_ = true;
    if (n <= 0) return n;
    handed_out_ += static_cast<std::size_t>(n);
    if (phase_ == Phase::headers && !head_.done() && !head_.feed(ptr, static_cast<std::size_t>(n)))
      return -1;
    // Framing first: a size line past its bound is named as such even where
    // its bytes also pass the body's bound.
    if (chunked_ && !chunked_->feed(ptr, static_cast<std::size_t>(n))) {
      malformed_ = true;
      return -1;
    }
    if (phase_ == Phase::body) {
      body_bytes_ += static_cast<std::size_t>(n);
      // A chunk whose size alone takes the body past its bound is refused
      // at its size line, as a declared length past it is from the head: its
      // data is not waited for.
      const std::uint64_t to_come = chunked_ ? chunked_->least_to_come() : 0;
      if (body_bytes_ > body_most_ || to_come > body_most_ - body_bytes_) {
        body_too_large_ = true;
        return -1;
      }
    }
    return n;
  }

 private:
  enum class Phase { headers, body, handler };

  void begin_phase(std::chrono::milliseconds deadline) {
    timed_out_ = ended_ = malformed_ = body_too_large_ = false;
    // A deadline past the clock's range is no deadline.
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now);
    deadline_ = deadline >= room ? kNoDeadline : now + deadline;
  }

  // Drops the empty lines before a request line, kMaxEmptyLinesBeforeRequest
  // of them at most. They are no part of a request: the head's scan does not
  // see them, nor do they count as a request begun (a connection that sent
  // only them and went silent is closed without a 408). Whatever else
  // comes first (a request line, an LF alone, a CR without its LF, one empty
  // line too many) is left for the library to read. Returns 1, or what the
  // failed read returned.
  ssize_t skip_empty_lines() {
    while (request_start_) {
      const size_t have = filled_ - buffered_;
      if (have < 2) {
        // Too few bytes to tell: they go to the front, more come after them.
        std::memmove(buffer_, buffer_ + buffered_, have);
        buffered_ = 0;
        filled_ = have;
        if (have == 1 && buffer_[0] != '\r') break;
        if (!flush()) return -1;
        const ssize_t got = receive(buffer_ + have, sizeof buffer_ - have);
        if (got <= 0) return got;
        filled_ += static_cast<size_t>(got);
        continue;
      }
      if (buffer_[buffered_] != '\r' || buffer_[buffered_ + 1] != '\n' ||
          empty_lines_ == kMaxEmptyLinesBeforeRequest)
        break;
      buffered_ += 2;
      ++empty_lines_;
    }
    request_start_ = false;
    return 1;
  }

  // cpp-httplib reads request lines a byte at a time: serve small reads from
  // a buffer filled by one receive, as its own socket stream does.
  ssize_t read_some(char* ptr, size_t size) {
    if (buffered_ < filled_) {
      size_t n = std::min(size, filled_ - buffered_);
      std::memcpy(ptr, buffer_ + buffered_, n);
      buffered_ += n;
      return static_cast<ssize_t>(n);
    }
    // Nothing buffered: the client may be waiting for what is held before it
    // sends more (a "100 Continue").
    if (!flush()) return -1;
    if (size >= sizeof buffer_) return receive(ptr, size);
    ssize_t got = receive(buffer_, sizeof buffer_);
    if (got <= 0) return got;
    filled_ = static_cast<size_t>(got);
    buffered_ = std::min(size, filled_);
    std::memcpy(ptr, buffer_, buffered_);
    return static_cast<ssize_t>(buffered_);
  }

  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (!wait_for_tls(e, limits_.read_timeout)) return failed_read();
        continue;
      }
      ssize_t r = ::recv(fd_, ptr, size, 0);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return failed_read();
      if (!wait(POLLIN, limits_.read_timeout)) return failed_read();
    }
  }
  // A read that did not run out of time failed with the connection.
  ssize_t failed_read() {
    if (!timed_out_) ended_ = true;
    return -1;
  }

 public:
  // cpp-httplib writes a reply's status line and headers, its body, and each
  // chunk of a streamed body as separate writes. Small writes are held and
  // go out together at the next flush(): after each request, before any
  // read, and after each chunk of a streamed reply, so a reply costs one send
  // (and one TLS record) instead of two, and nothing held waits on the handler.
  ssize_t write(const char* ptr, size_t size) override {
    if (held_failed_) return -1;
    if (held_ + size <= sizeof held_buffer_) {
      std::memcpy(held_buffer_ + held_, ptr, size);
      held_ += size;
      return static_cast<ssize_t>(size);
    }
    if (!flush()) return -1;
    if (size < sizeof held_buffer_) {
      std::memcpy(held_buffer_, ptr, size);
      held_ = size;
      return static_cast<ssize_t>(size);
    }
    return send_some(ptr, size);
  }

  // Sends what write() holds. False when the connection cannot take it (the
  // client has gone or a write waited out its time-out); the connection is
  // then done for. After the `last` reply of a plain connection the end of
  // the stream travels in the reply's last packet, so the client learns of
  // the reply and of the end at once.
  bool flush(bool last = false) {
    if (held_failed_) return false;
    const bool fin = last && ssl_ == nullptr;
    std::size_t sent = 0;
    while (sent < held_) {
      ssize_t n = send_some(held_buffer_ + sent, held_ - sent, fin ? MSG_MORE : 0);
      if (n <= 0) {
        held_failed_ = true;
        held_ = 0;
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    held_ = 0;
    if (fin) ::shutdown(fd_, SHUT_WR);
    return true;
  }

 private:
  ssize_t send_some(const char* ptr, size_t size, int flags = 0) {
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        if (r > 0) return r;
        if (!wait_for_tls(SSL_get_error(ssl_, r), limits_.write_timeout, false)) return -1;
        continue;
      }
      ssize_t r = ::send(fd_, ptr, size, MSG_NOSIGNAL | flags);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait(POLLOUT, limits_.write_timeout, false)) return -1;
    }
  }

 public:
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = peer_ip_;
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (local_) {
      ip = local_->ip;
      port = local_->port;
      return;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_text(a, ip, port);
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
        if (left.count() <= 0) return ran_out(bounded);
        budget = std::min(budget, left);
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(budget.count(), INT_MAX)));
      if (r > 0) return true;
      if (r == 0) return ran_out(bounded);
      if (errno != EINTR) return false;
    }
  }
  // Reads are the bounded waits: one that runs out marks the phase late.
  bool ran_out(bool bounded) {
    if (bounded) timed_out_ = true;
    return false;
  }
  bool wait_for_tls(int ssl_error, std::chrono::milliseconds limit, bool bounded = true) {
    if (ssl_error == SSL_ERROR_WANT_READ) return wait(POLLIN, limit, bounded);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, limit, bounded);
    return false;
  }
  int fd_;
  SSL* ssl_;
  const Limits& limits_;
  Clock::time_point deadline_ = kNoDeadline;
  bool closing_ = false, last_request_ = false;
  std::string peer_ip_;
  int peer_port_ = 0;
  const std::optional<LocalAddress>& local_;
  Phase phase_ = Phase::headers;
  std::size_t handed_out_ = 0;   // request bytes read since the headers began
  bool request_start_ = false;   // nothing of the request line read yet
  std::size_t empty_lines_ = 0;  // dropped before this request's line
  HeadBounds head_;
  std::optional<ChunkedFraming> chunked_;
  std::string_view body_coding_;  // "gzip" or "deflate"; empty: none
  std::string replay_;            // the body as the library reads it, when set
  std::size_t replayed_ = 0;      // of replay_, handed out
  bool timed_out_ = false, ended_ = false, malformed_ = false, body_too_large_ = false;
  std::size_t body_bytes_ = 0;  // read for the body so far, framing included
  std::size_t body_most_ = std::numeric_limits<std::size_t>::max();
  char buffer_[4096];
  size_t filled_ = 0, buffered_ = 0;  // bytes in buffer_, and how many were handed out
  char held_buffer_[8192];
  size_t held_ = 0;  // bytes of held_buffer_ not yet sent
  bool held_failed_ = false;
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

// The body deadline: body_timeout, or longer for a large body at the minimum
// rate. Saturating: a declared length far past any body the server takes
// (refused with 413 once the headers are in) must not wrap the arithmetic.
std::chrono::milliseconds body_allowance(const Limits& l, std::uint64_t declared) {
  if (l.body_min_rate == 0) return l.body_timeout;
  constexpr std::uint64_t kMostSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::uint64_t seconds = std::min(declared / l.body_min_rate, kMostSeconds);
  return std::max(l.body_timeout,
                  std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000));
}

// The framing and coding fields of a request as sent: the edge's own record of
// its head, or (for a request read elsewhere) the library's.
std::vector<RawField> raw_fields_of(const httplib::Request& req) {
  if (t_connection != nullptr) return t_connection->raw_fields();
  std::vector<RawField> out;
  for (const auto& [name, value] : req.headers) {
    if (common::ascii_iequals(name, "Content-Length"))
      out.push_back({KeptField::content_length, value});
    else if (common::ascii_iequals(name, "Transfer-Encoding"))
      out.push_back({KeptField::transfer_encoding, value});
    else if (common::ascii_iequals(name, "Content-Encoding"))
      out.push_back({KeptField::content_encoding, value});
    else if (common::ascii_iequals(name, "Connection"))
      out.push_back({KeptField::connection, value});
  }
  return out;
}

// Answers a request with a refusal that ends its connection.
httplib::Server::HandlerResponse refuse(httplib::Response& res, int status,
                                        std::string_view reason) {
  res.status = status;
  res.set_content(error_line(reason) + "\n", "text/plain; charset=utf-8");
  if (t_connection != nullptr) t_connection->close_after_reply();
  return httplib::Server::HandlerResponse::Handled;
}

// Answers a request whose body was not read whole: it is not the request the
// client meant, and nothing of it is acted on. Past the body's bound is 413;
// out of time is the client's pace (408); anything else is a body that
// cannot be framed or decoded (400).
httplib::Server::HandlerResponse refuse_unread_body(httplib::Response& res) {
  const ConnectionStream* c = t_connection;
  if (c != nullptr && c->body_too_large()) return refuse(res, 413, kBodyTooLarge);
  int status = 400;
  std::string_view why = kBodyUndecodable;
  if (c != nullptr && c->timed_out()) {
    status = 408;
    why = kBodyLate;
  } else if (c != nullptr && c->chunk_size_line_too_long()) {
    why = kChunkSizeLineTooLong;
  } else if (c != nullptr && c->malformed()) {
    why = kBadChunked;
  } else if (c != nullptr && c->ended()) {
    why = kBodyIncomplete;
  }
  return refuse(res, status, why);
}

// cpp-httplib parses requests and writes replies; accepting, the per-address
// cap, the TLS handshake and the deadlines are ours.
//
// Each connection runs on a thread of its own, and the threads accept for
// themselves: every thread not serving a connection waits in accept() on the
// listening socket, and the kernel hands each new connection to one of them.
// A connection thus costs one wake-up, with no hand-over between threads
// through a shared lock. The last thread to leave the accept wait starts
// another one before it serves (up to the connection cap), so a connection
// never waits for a busy thread; at the cap nobody accepts and a flood queues
// in the listen backlog. A thread that got no connection for a while ends as
// long as another one still waits.
class EdgeServer : public httplib::Server {
 public:
  EdgeServer(Limits limits, SSL_CTX* tls) : limits_(std::move(limits)), tls_(tls) {
    set_keep_alive_max_count(limits_.keep_alive_max);
  }
  ~EdgeServer() override {
    halt();
    std::unique_lock lk(mu_);
    threads_done_.wait(lk, [&] { return threads_ == 0; });
    lk.unlock();
    if (int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  const Limits& limits() const { return limits_; }
  bool serving() const { return serving_.load(); }
  // run() found no thread for its first connection.
  bool no_thread() const { return no_thread_.load(); }

  // Sets up the bound listening socket for the connection threads, before
  // any client can know its port.
  void prepare_listener() {
    const int listener = svr_sock_.load();
    if (listener == INVALID_SOCKET) return;
    // Connection threads block in accept(); the wait is cut short now and
    // then so that a thread without work can end.
    int flags = ::fcntl(listener, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);
    timeval idle{static_cast<time_t>(kIdleThreadTime.count()), 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    // A connection is handed over once its first bytes are in (or, from a
    // client that stays silent, after kDeferAccept): the thread that takes
    // it reads at once instead of going back to sleep until the request
    // comes, and a busy server serves connection after connection without
    // sleeping between them.
    int defer = static_cast<int>(kDeferAccept.count());
    ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &local_len) == 0)
      listen_address(local);
  }

  // Serves with at most `cap` connections at a time until halt(); returns
  // once every connection has ended. False when the listening socket failed.
  bool run(std::size_t cap) {
    if (svr_sock_.load() == INVALID_SOCKET) return false;
    {
      std::lock_guard lk(mu_);
      if (halted_) return true;
      cap_ = std::max<std::size_t>(cap, 1);
      serving_ = true;
    }
    if (!start_thread()) {
      serving_ = false;
      no_thread_ = true;
      return false;
    }
    std::unique_lock lk(mu_);
    threads_done_.wait(lk, [&] { return threads_ == 0; });
    serving_ = false;
    if (int fd = svr_sock_.exchange(INVALID_SOCKET); fd != INVALID_SOCKET) ::close(fd);
    return !failed_;
  }

  // Stops accepting; connections being served finish their current request.
  void halt() {
    std::lock_guard lk(mu_);
    if (halted_) return;
    halted_ = true;
    serving_ = false;
    // Wakes every thread waiting in accept(); the socket is closed once
    // they have all left it, so its number cannot be reused under them.
    if (int fd = svr_sock_.load(); fd != INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  static constexpr std::chrono::seconds kIdleThreadTime{10};
  static constexpr std::chrono::seconds kDeferAccept{1};

  // Connections to a listener bound to one address all have that address
  // as their own: it is known without asking the socket.
  void listen_address(const sockaddr_storage& a) {
    bool any = true;
    if (a.ss_family == AF_INET)
      any = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
    else if (a.ss_family == AF_INET6)
      any = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
    if (any) return;
    LocalAddress l;
    address_text(a, l.ip, l.port);
    local_ = std::move(l);
  }

  // Starts a connection thread counted as waiting to accept. False when the
  // cap is reached, the server is halting or no thread could be made.
  bool start_thread() {
    {
      std::lock_guard lk(mu_);
      if (halted_ || threads_ >= cap_) return false;
      ++threads_;
      waiting_.fetch_add(1);
    }
    try {
      std::thread([this] { connection_thread(); }).detach();
      return true;
    } catch (const std::system_error&) {
      // No thread could be made: the threads there are keep accepting.
      waiting_.fetch_sub(1);
      thread_left();
      return false;
    }
  }

  void thread_left() {
    std::lock_guard lk(mu_);
    --threads_;
    threads_done_.notify_all();
  }

  // Leaves the accept wait for good when another thread still waits.
  bool leave_if_another_waits() {
    std::size_t w = waiting_.load();
    while (w > 1)
      if (waiting_.compare_exchange_weak(w, w - 1)) return true;
    return false;
  }

  void connection_thread() {
    ::pthread_setname_np(::pthread_self(), kConnectionThreadName);
    for (;;) {
      // Counted in waiting_ here.
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int listener = svr_sock_.load();
      int fd = listener == INVALID_SOCKET ? -1
                                          : ::accept4(listener, reinterpret_cast<sockaddr*>(&peer),
                                                      &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (halted_.load()) break;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (leave_if_another_waits()) return thread_left();
          continue;
        }
        if (e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN ||
            e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH ||
            e == EOPNOTSUPP || e == ENETUNREACH)
          continue;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory for now: connections wait in the
          // backlog until some are freed, and one thread asks again now and
          // then (the others leave rather than all asking).
          if (leave_if_another_waits()) return thread_left();
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        // The listening socket itself is gone.
        {
          std::lock_guard lk(mu_);
          failed_ = true;
        }
        halt();
        break;
      }
      if (waiting_.fetch_sub(1) == 1) start_thread();
      serve_accepted(fd, peer);
      waiting_.fetch_add(1);
    }
    waiting_.fetch_sub(1);
    thread_left();
  }

  void serve_accepted(int sock, const sockaddr_storage& peer) {
    std::string address;
    int port = 0;
    address_text(peer, address, port);
    if (addresses_.enter(address, limits_.max_per_address)) {
      serve(sock, address, port);
      addresses_.leave(address);
    }
    ::close(sock);
  }

  bool serve(int sock, const std::string& address, int port) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_ != nullptr) {
      ssl.reset(SSL_new(tls_));
      if (!ssl || SSL_set_fd(ssl.get(), sock) != 1) return false;
    }
    ConnectionStream stream(sock, ssl.get(), limits_, address, port, local_);
    // A connection handed over before any of its bytes came has been silent
    // for kDeferAccept already: that time counts against its header deadline.
    stream.begin_headers(stream.first_bytes_in() ? limits_.header_timeout
                                                 : limits_.header_timeout - kDeferAccept);
    if (ssl && !stream.handshake()) return false;
    t_connection = &stream;
    // Work of this connection's requests stops when the client has closed it.
    core::RequestGoneScope gone([sock] { return peer_closed(sock); });
    bool ok = false;
    for (std::size_t count = limits_.keep_alive_max; count > 0 && !halted_.load(); --count) {
      if (count != limits_.keep_alive_max) {
        if (!stream.next_request_arrives()) break;
        stream.begin_headers(limits_.header_timeout);
      }
      if (count == 1) stream.last_request();
      // Whether the connection goes on is the edge's to say (the request's
      // connection options, a refusal, the count): the library's own
      // reading of the options is not followed.
      bool library_closes = false;
      ok = process_request(stream, count == 1, library_closes, nullptr);
      if (stream.in_headers() && stream.head_refusal() != HeadBounds::Refusal::none) {
        // The head broke a bound: what the library may have written for
        // the cut head gives way to the refusal that names the reason.
        stream.drop_held();
        stream.discard_head();
        const std::string refusal =
            head_refusal_reply(stream.head_refusal(), stream.head_malformed_reason());
        (void)stream.write(refusal.data(), refusal.size());
        ok = false;
      } else if (stream.in_headers() && stream.timed_out()) {
        // The headers did not come whole in time. The library answers a cut
        // header block with 400 and a cut request line with nothing; the
        // client's pace is at fault, not its request's form, so it hears
        // 408 (a connection that sent nothing just ends).
        stream.drop_held();
        if (stream.headers_late()) {
          const std::string late = closing_reply(408, "Request Timeout", kHeadersLate);
          (void)stream.write(late.data(), late.size());
        }
        ok = false;
      }
      const bool last = !ok || stream.closing() || halted_.load();
      ok = stream.flush(last) && ok;
      // What the request freed may go back to the system once requests stop.
      core::note_activity();
      if (last) break;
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
  std::mutex mu_;
  std::condition_variable threads_done_;
  std::size_t threads_ = 0;  // connection threads alive (under mu_)
  std::size_t cap_ = 1;      // under mu_
  bool failed_ = false;      // under mu_
  std::atomic<bool> halted_{false}, serving_{false}, no_thread_{false};
  std::atomic<std::size_t> waiting_{0};  // threads waiting in (or about to enter) accept()
  std::optional<LocalAddress> local_;    // set before the first thread starts
};

std::size_t descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(r.rlim_cur);
}

// A streamed reply's writer. Made on the connection's thread, it may be used
// from another one (batch loops write from theirs) while that thread waits
// for the stream to end, so it keeps its connection rather than asking the
// thread it runs on.
class SinkStream : public ReplyStream {
 public:
  SinkStream(httplib::DataSink& sink, ConnectionStream* connection)
      : sink_(sink), connection_(connection) {}
  bool write(std::string_view chunk) override {
    if (!ok_) return false;
    if (chunk.empty()) return true;
    // Each chunk goes out now: the next may be long in coming.
    ok_ = sink_.is_writable() && sink_.write(chunk.data(), chunk.size()) && flush();
    return ok_;
  }
  bool flush() { return connection_ == nullptr || connection_->flush(); }

 private:
  httplib::DataSink& sink_;
  ConnectionStream* connection_;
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
  std::unique_ptr<EdgeServer> server;
  std::size_t max_connections = 0;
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
  impl_->max_connections = o.max_connections != 0 ? o.max_connections : default_max_connections();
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
    if (t_connection != nullptr) t_connection->begin_handler();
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
      auto provide = [producer, first](size_t, httplib::DataSink& sink) {
        SinkStream out(sink, t_connection);
        if (!first->empty())
          out.write(*first);
        else
          out.flush();  // the status and headers, before a first chunk that may wait
        (*producer)(out);
        sink.done();
        return true;
      };
      // An HTTP/1.0 client knows no transfer coding: it would keep the chunk
      // framing as part of the body (RFC 9112, 6.1). Its reply goes out as it
      // is, and the end of the connection marks its end.
      if (hreq.version == "HTTP/1.0")
        hres.set_content_provider(type, std::move(provide));
      else
        hres.set_chunked_content_provider(type, std::move(provide));
    } else if (!reply.body.empty()) {
      hres.set_content(std::move(reply.body), type);
    } else if (has_type) {
      hres.set_header("Content-Type", type);
    }
  };
  const std::size_t max_body = o.max_body_bytes;
  // Runs once the headers are in, before any of the body is read.
  s.set_pre_routing_handler(
      [limits, run, max_body](const httplib::Request& req, httplib::Response& res) {
        // Replies go out as they are, whatever codings the client offers: the
        // library would compress a reply for a client that offers brotli (as
        // browsers do) at brotli's slowest quality, about 100 ms of processor time
        // for a 68 KB topic listing, and gzip for one that offers gzip. It reads
        // the offer from this request when it writes the reply; the request is
        // the library's own object, handed to us as const only.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        // The edge hides Range headers from the library as they arrive; should
        // one it parsed get through, no reply is cut to it either.
        const_cast<httplib::Request&>(req).ranges.clear();
        const std::vector<RawField> fields = raw_fields_of(req);
        // The connection options are read as sent, as a list across every
        // Connection field, in any case (the library reads only the first
        // field, decoded from %XX escapes, and only an exact "close", or
        // "Keep-Alive" from an HTTP/1.0 client).
        auto& headers = const_cast<httplib::Request&>(req).headers;
        if (!connection_goes_on(req.version, fields)) {
          // The reply is made to say so after the library writes its own
          // header (the post-routing handler below).
          if (t_connection != nullptr) t_connection->close_after_reply();
        } else if ((t_connection == nullptr || !t_connection->is_last_request()) &&
                   req.get_header_value("Connection") == "close") {
          // The library would write "Connection: close" by its own reading
          // (a "%63lose", say) on a connection that goes on: what a reply
          // says of its connection and what the edge does must be one, so
          // the library is left no such option to read.
          headers.erase("Connection");
        }
        const HeadVerdict v = judge_head(req.method, req.version, fields, max_body);
        if (v.status == 415) res.set_header("Accept-Encoding", std::string(kCodingsDecoded));
        if (v.status != 0) return refuse(res, v.status, v.reason);
        // The edge decodes a coded body itself: the library would read a
        // body in a name it does not know (any case but lower, "x-gzip") as
        // it is, and a gzip or deflate stream cut short as the part that
        // came. A multipart form is decoded before the library reads it
        // (below); other bodies once they are read.
        headers.erase("Content-Encoding");
        const bool decode_first = !v.content_coding.empty() && req.is_multipart_form_data();
        if (!v.content_coding.empty()) {
          if (t_connection == nullptr)
            headers.emplace("Content-Encoding", std::string(v.content_coding));
          else if (!decode_first)
            t_connection->set_body_coding(v.content_coding);
        }
        if (!v.body_method) {
          // Bodies of other methods are not read: the connection cannot go on
          // past one whose bytes are still waiting.
          if (v.declared > 0 || v.has_coding) {
            if (t_connection != nullptr) t_connection->close_after_reply();
          }
        } else if (!v.has_length && !v.has_coding) {
          // Neither a length nor a coding: the body is empty (curl -X POST sends
          // just that), not "everything until the client hangs up".
          run(req, res, std::string());
          return httplib::Server::HandlerResponse::Handled;
        } else if (v.has_coding && req.method == "DELETE") {
          // The library reads a DELETE body only when a Content-Length field
          // announces it: a chunked one was left on the connection, its bytes
          // read as the next request. A length field of the edge's own has it
          // read the body, framed by its chunked coding all the same (checked
          // first); the handler never sees the field.
          headers.emplace("Content-Length", "0");
        }
        if (t_connection != nullptr) {
          // "Expect: 100-continue" asks whether to send the body: yes only
          // when it will be read, and only to an HTTP/1.1 client (RFC 9110,
          // 15.2: an HTTP/1.0 client gets no interim reply and sends its
          // body anyway). Any other request hears its final reply alone,
          // a refusal from its head included, so no client sends a body
          // that would not be read.
          if (v.body_method && (v.declared > 0 || v.has_coding) && req.version == "HTTP/1.1" &&
              t_connection->expects_continue())
            t_connection->send_continue();
          t_connection->begin_body(body_allowance(limits, v.declared), v.has_coding, max_body);
          if (decode_first) {
            // The library parses a multipart form's parts as it decodes
            // them, and its decoder stops after a gzip body's first member:
            // the edge reads and decodes the body whole, as any other, and
            // the library parses what it decoded to.
            std::string coded;
            if (!t_connection->read_body(v.declared, coded)) return refuse_unread_body(res);
            std::string decoded;
            switch (inflate_whole(v.content_coding, coded, max_body, decoded)) {
              case Inflated::whole:
                break;
              case Inflated::too_large:
                return refuse(res, 413, kBodyTooLarge);
              case Inflated::broken:
                return refuse(res, 400, kBodyUndecodable);
            }
            headers.erase("Transfer-Encoding");
            headers.erase("Content-Length");
            headers.emplace("Content-Length", std::to_string(decoded.size()));
            t_connection->replay_body(std::move(decoded));
          }
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // The library's own refusals (a request line it cannot parse, a method it
  // does not know) come without a body: they name their reason as the edge's
  // other refusals do, and end the connection, as the rest of such a request
  // cannot be trusted. Replies of the edge and of handlers always have a body
  // and are left as they are.
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return;
    const ConnectionStream* c = t_connection;
    std::string_view why = kRequestRefused;
    if (res.status == 400 && c != nullptr && c->in_headers()) {
      if (c->ended())
        why = kHeadersIncomplete;
      else if (unserved_method_line(c->request_line()))
        why = kMethodNotServed;
      else
        why = kBadRequestLine;
    } else if (res.status == 400) {
      why = kMethodNotServed;
    }
    res.set_content(error_line(why) + "\n", "text/plain; charset=utf-8");
    if (t_connection != nullptr) t_connection->close_after_reply();
  });
  // A reply after which the connection ends says so once (RFC 9112, 9.6),
  // whatever made it end: the request's options, a refusal, the last request
  // a connection serves (every plain HTTP reply). The library adds its own
  // header when it writes the reply, "Connection: close" or a keep-alive
  // offer, by its own reading of the request; this runs after it.
  s.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // The library offers byte ranges in its reply to HEAD; none are served.
    res.headers.erase("Accept-Ranges");
    if (t_connection == nullptr) return;
    const bool http10 = req.version == "HTTP/1.0";
    // A streamed reply has no length an HTTP/1.0 client could read its end
    // by: the connection's end marks it.
    if (http10 && res.content_provider_) t_connection->close_after_reply();
    if (t_connection->closing()) {
      // The library's header is right for a connection's last request (every
      // plain HTTP one); any other gets its keep-alive offer replaced.
      if (t_connection->is_last_request()) return;
      res.headers.erase("Connection");
      res.headers.erase("Keep-Alive");
      res.set_header("Connection", "close");
    } else if (http10) {
      // An HTTP/1.0 client keeps the connection only when told so (the
      // library wrote no Connection header: it closes only on "close").
      res.set_header("Connection", "keep-alive");
    }
  });
  auto plain = [run](const httplib::Request& req, httplib::Response& res) {
    run(req, res, req.body);
  };
  auto with_body = [run, max_body](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    auto too_large = [&res] {
      res.status = 413;
      if (t_connection != nullptr) t_connection->close_after_reply();
      res.set_content(error_line(kBodyTooLarge) + "\n", "text/plain; charset=utf-8");
    };
    // A declared length past the limit was refused from the head; the
    // connection bounds the bytes read for any other body, framing included
    // (chunk size lines, extensions, multipart delimiters and part heads).
    // What a body decodes to (a Content-Encoding) is bounded here too.
    std::string body;
    bool overflow = false;
    bool whole = true;
    if (req.is_multipart_form_data()) {
      // Multipart bodies carry no form values here; drain them so the
      // connection stays in step, what their parts decode to within the
      // body limit as any other body.
      std::size_t drained = 0;
      whole = reader([](const httplib::MultipartFormData&) { return true; },
                     [&](const char*, size_t len) {
                       drained += len;
                       overflow = drained > max_body;
                       return !overflow;
                     });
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
    if (req.method == "DELETE" && req.has_header("Transfer-Encoding"))
      const_cast<httplib::Request&>(req).headers.erase("Content-Length");
    if (overflow || (t_connection != nullptr && t_connection->body_too_large())) return too_large();
    if (whole && t_connection != nullptr && !t_connection->body_coding().empty()) {
      std::string decoded;
      switch (inflate_whole(t_connection->body_coding(), body, max_body, decoded)) {
        case Inflated::whole:
          body = std::move(decoded);
          break;
        case Inflated::too_large:
          return too_large();
        case Inflated::broken:
          whole = false;
          break;
      }
    }
    if (!whole) {
      refuse_unread_body(res);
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
  impl_->server->prepare_listener();
  return {};
}

std::expected<void, std::string> HttpServer::serve() {
  if (!impl_->server) return std::unexpected("server is not bound");
  if (!impl_->server->run(impl_->max_connections))
    return std::unexpected(impl_->server->no_thread() ? kNoConnectionThread
                                                      : "server stopped listening");
  return {};
}

bool HttpServer::running() const {
  return impl_ && impl_->server && impl_->server->serving();
}

void HttpServer::stop() {
  if (impl_ && impl_->server) impl_->server->halt();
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
