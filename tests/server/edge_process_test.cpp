// The edge of the started binary, over raw loopback sockets, plain and TLS:
// nothing a client sends is held without a bound (the process's own memory is
// read around each flood), replies are whole whatever a Range header says,
// and the refusals name their reasons.
//
// Both services run with header and body deadlines of 600 seconds, and each
// client waits for its answer well within the shortest time-out (below), so
// an answer that comes while the client still holds its connection open came
// from what the edge made of the bytes, never from a deadline: "at once".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/httpserver.hpp"
#include "http/routes.hpp"
#include "support/files.hpp"
#include "support/fixtures.hpp"
#include "support/free_port.hpp"
#include "support/loopback_client.hpp"
#include "support/tarvo_process.hpp"

namespace {

using namespace std::chrono_literals;
using tarvo::test::header_values;
namespace fs = std::filesystem;

// What a client sends: a head, `count` bytes of `fill` (or of `unit` over
// and over, when it is given), then a tail. The bytes are made piece by piece
// as the socket takes them, so a flood of many MB is never held by the test
// either.
struct Flood {
  std::string head;
  char fill = 0;
  std::size_t count = 0;
  std::string tail;
  std::string unit;
  std::size_t size() const { return head.size() + count + tail.size(); }
  // Up to `most` bytes from position `at`.
  std::string piece(std::size_t at, std::size_t most) const {
    std::string out;
    while (out.size() < most && at < size()) {
      if (at < head.size()) {
        const std::size_t n = std::min(most - out.size(), head.size() - at);
        out.append(head, at, n);
        at += n;
      } else if (at < head.size() + count) {
        const std::size_t n = std::min(most - out.size(), head.size() + count - at);
        if (unit.empty()) {
          out.append(n, fill);
        } else {
          for (std::size_t k = 0; k < n; k++) out += unit[(at - head.size() + k) % unit.size()];
        }
        at += n;
      } else {
        const std::size_t from = at - head.size() - count;
        const std::size_t n = std::min(most - out.size(), tail.size() - from);
        out.append(tail, from, n);
        at += n;
      }
    }
    return out;
  }
};

// What a client met: the server's bytes, whether the server ended the
// connection, and how many bytes the client got out before it did.
struct Exchange {
  std::string reply;
  bool closed = false;
  std::size_t sent = 0;
};

// Sends the flood over a new connection, plain or TLS 1.3 (the server's
// certificate not checked), reading as it sends, until the server ends the
// connection. The client never ends its side: only what the edge makes of the
// bytes can answer it; `heard`, when given, sees the reply as it grows.
// `guard` keeps a failing case from hanging; it is half
// the shortest time-out of the services (a 60 s wait for a read under plain
// HTTP; the deadlines are 600 s), so an answer within it came from the bytes.
Exchange converse(int port, bool tls, const Flood& flood, std::chrono::seconds guard = 30s,
                  const std::function<void(const std::string&)>& heard = nullptr) {
  Exchange out;
  const int fd = tarvo::test::connect_from("127.0.0.1", port);
  if (fd < 0) return {"connect failed"};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) {
      ::close(fd);
      return {"handshake failed"};
    }
    SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  std::string pending;  // a piece not yet taken whole (TLS retries it as it was)
  bool sending = flood.size() > 0;
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!out.closed && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 250);
    // Read all there is.
    for (;;) {
      char buf[16384];
      if (tls) {
        const int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          out.reply.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        const int e = SSL_get_error(ssl.get(), n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) out.closed = true;
      } else {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          out.reply.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) out.closed = true;
      }
      break;
    }
    if (heard) heard(out.reply);
    // Send what the socket takes; a server that refused may reset the rest.
    while (sending) {
      if (pending.empty()) pending = flood.piece(out.sent, 1 << 16);
      const ssize_t n = tls ? SSL_write(ssl.get(), pending.data(), static_cast<int>(pending.size()))
                            : ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.sent += static_cast<std::size_t>(n);
        pending.erase(0, static_cast<std::size_t>(n));
        sending = out.sent < flood.size();
        continue;
      }
      const bool again =
          tls ? (SSL_get_error(ssl.get(), static_cast<int>(n)) == SSL_ERROR_WANT_WRITE ||
                 SSL_get_error(ssl.get(), static_cast<int>(n)) == SSL_ERROR_WANT_READ)
              : (errno == EAGAIN || errno == EWOULDBLOCK);
      if (!again) sending = false;
      break;
    }
  }
  ::close(fd);
  return out;
}

std::string status_line(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

std::string body_of(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// The started binary, plain or under TLS, with deadlines far off.
class Service {
 public:
  explicit Service(bool tls) : tls_(tls) {
    std::ofstream env(dir_.path() / "tarvo.env");
    env << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << tarvo::test::service_env("TARVO_TEST_KAFKA_PLAIN")
        << "\nTARVODEBUG=0\nONPREM=1\nHTTPHEADERSECONDS=600\nHTTPBODYSECONDS=600\n";
    if (tls)
      env << "SSL_CLIENT_CERT_FILE=" << tarvo::test::service_env("TARVO_TEST_TLS_SERVER_CERT")
          << "\nSSL_CLIENT_KEY_FILE=" << tarvo::test::service_env("TARVO_TEST_TLS_SERVER_KEY")
          << "\n";
    env.close();
    std::ofstream(dir_.path() / "admin.tok") << "ADMINTOKEN";
    std::ofstream(dir_.path() / "user.tok") << "USERTOKEN";
    process_.emplace(TARVO_BINARY, dir_.path(),
                     std::vector<std::string>{"127.0.0.1", std::to_string(port_)});
    if (!process_->served()) return;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ready_ && std::chrono::steady_clock::now() < until && !process_->ended()) {
      const Exchange e = converse(
          port_, tls_, {"GET /areyoubusy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"}, 5s);
      ready_ = body_of(e.reply).starts_with("tarvo,");
      if (!ready_) std::this_thread::sleep_for(50ms);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  bool tls() const { return tls_; }
  const tarvo::test::TarvoProcess& process() const { return *process_; }
  std::string where() const { return tls_ ? "HTTPS" : "HTTP"; }

 private:
  bool tls_;
  tarvo::test::TempDir dir_;
  int port_ = tarvo::test::free_port();
  std::optional<tarvo::test::TarvoProcess> process_;
  bool ready_ = false;
};

// How much a process's resident memory rose above where it stood when the
// watch began, at its highest since: the kernel's high-water mark, set back
// to the current size at the start.
class MemoryWatch {
 public:
  explicit MemoryWatch(const tarvo::test::TarvoProcess& p) : p_(p) {
    std::ofstream reset("/proc/" + std::to_string(p.pid()) + "/clear_refs");
    reset << "5";
    reset.close();
    // Without the reset (an old kernel) the mark is the peak so far: a rise
    // past it still shows.
    base_kb_ = reset ? p.rss_kb() : p.status_field("VmHWM");
  }
  long risen_kb() const { return p_.status_field("VmHWM") - base_kb_; }

 private:
  const tarvo::test::TarvoProcess& p_;
  long base_kb_ = 0;
};

constexpr std::size_t kFlood = 128u << 20;
// More than twice the body limit, of framing that carries almost no data.
constexpr std::size_t kFramingFlood = 24u << 20;
// A flood held whole would raise the memory by at least its size (a body that
// decodes to many MB, by what it decodes to). One refused at its first bytes
// over a bound, or not read, raises it by little; a body read up to the body
// limit (10 MiB) before its refusal, by up to about twice the limit. A
// sanitizer build keeps shadow memory beside every byte it holds, so there
// that legitimate body counts several times over: the bound is then the
// flood itself, which a flood held whole still passes.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kHeldKb = static_cast<long>(kFlood / 1024);
#else
constexpr long kHeldKb = static_cast<long>(kFlood / 1024 / 4);
#endif

class ServedBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A TLS write on a connection the server has reset must fail, not end
    // the test program.
    ::signal(SIGPIPE, SIG_IGN);
    plain_ = std::make_unique<Service>(false);
    tls_ = std::make_unique<Service>(true);
  }
  static void TearDownTestSuite() {
    plain_.reset();
    tls_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(plain_->ready()) << plain_->process().out() << plain_->process().err();
    ASSERT_TRUE(tls_->ready()) << tls_->process().out() << tls_->process().err();
  }
  static std::vector<Service*> both() { return {plain_.get(), tls_.get()}; }

  // A case of bytes sent and the refusal (or reply) they get.
  struct Case {
    const char* name;
    Flood flood;
    std::string status;    // the reply's status line
    std::string body_end;  // how its body ends
  };
  // Runs each case on the service, checking its reply, that the connection
  // ended, and that the process did not hold the flood.
  static void run_cases(Service& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(s.where() + ": " + c.name);
      const MemoryWatch memory(s.process());
      const Exchange e = converse(s.port(), s.tls(), c.flood);
      EXPECT_EQ(status_line(e.reply), c.status) << e.reply.substr(0, 300);
      EXPECT_TRUE(e.reply.ends_with(c.body_end)) << e.reply.substr(0, 600);
      EXPECT_TRUE(e.closed) << "the connection stays open";
      EXPECT_LT(memory.risen_kb(), kHeldKb)
          << "sent " << e.sent << " bytes; the process grew by " << memory.risen_kb() << " kB";
    }
  }

  static std::unique_ptr<Service> plain_;
  static std::unique_ptr<Service> tls_;
};
std::unique_ptr<Service> ServedBinary::plain_;
std::unique_ptr<Service> ServedBinary::tls_;

// kFlood zeros, gzip-compressed (about 128 KB).
const std::string& gzip_flood() {
  static const std::string out = [] {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string compressed;
    char buf[1 << 16];
    for (std::size_t in = 0; in < kFlood; in += zeros.size()) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = in + zeros.size() >= kFlood ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        compressed.append(buf, sizeof buf - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return compressed;
  }();
  return out;
}

const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// "Connection: close" ends an exchange at its reply under HTTPS too, where
// keep-alive is on.
const std::string kChunkedPost = "POST /tarvostats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                 kForm + "Transfer-Encoding: chunked\r\n\r\n";
// The binder's refusal of brokerport=x7: from a body it shows the body was
// read, from a query that the request was answered.
const std::string kBinderRefusal = "invalid integer for brokerport: \"x7\"\n";
const std::string kSizeLineTooLong = "\r\n\r\nERROR: chunk size line too long\n";

// One chunk of a chunked body holding `data`.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// `unit` repeated to about `bytes` bytes, whole units only.
Flood repeated(const std::string& head, const std::string& unit, std::size_t bytes,
               const std::string& tail) {
  return {head, 0, bytes / unit.size() * unit.size(), tail, unit};
}

// A size line is bounded in bytes, zeros, digits, blanks, extension and CRLF
// together: one of exactly kMaxChunkSizeLineBytes is served, one byte more is
// refused, and many MB of zeros, blanks or extension are refused at the first
// byte over, before the process holds them.
TEST_F(ServedBinary, ChunkSizeLinesAreBoundedInBytesAndRefusedBeforeTheyAreHeld) {
  using tarvo::http::kMaxChunkSizeLineBytes;
  // "broke" and "rport=x7", the second size line of `bytes` bytes with its CRLF.
  auto body = [](std::size_t bytes) {
    return "0000000000000005\r\nbroke\r\n" + std::string(bytes - 3, '0') +
           "8\r\nrport=x7\r\n0000000000000000\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {"sixteen digits with leading zeros",
       {kChunkedPost + "0000000000000005\r\nbroke\r\n0000000000000008\r\nrport=x7\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a size line at its bound",
       {kChunkedPost + body(kMaxChunkSizeLineBytes)},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"one byte past it",
       {kChunkedPost + body(kMaxChunkSizeLineBytes + 1)},
       "HTTP/1.1 400 Bad Request",
       kSizeLineTooLong},
      {"an extension that ends the line at its bound",
       {kChunkedPost + "5;" + std::string(kMaxChunkSizeLineBytes - 4, 'e') +
        "\r\nbroke\r\n8\r\nrport=x7\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"many MB of zeros before a size",
       {kChunkedPost, '0', kFlood, "5\r\nhello\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kSizeLineTooLong},
      {"many MB of blanks after a size",
       {kChunkedPost + "5", ' ', kFlood, "\r\nhello\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kSizeLineTooLong},
      {"many MB of extension",
       {kChunkedPost + "5;", 'e', kFlood, "\r\nhello\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kSizeLineTooLong},
      {"many MB of zeros in the last chunk's line",
       {kChunkedPost + "5\r\nhello\r\n", '0', kFlood, "\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kSizeLineTooLong},
  };
  for (Service* s : both()) run_cases(*s, cases);
}

// A method no route serves is refused from its head alone, at once, with
// nothing after the head read: PRI with nothing after it (the library would
// wait for its "body" until the deadline), PRI with many MB after it (held
// until the client hung up), and methods the library does not know at all.
// A line that is not a request line, or not HTTP/1.x, still cannot be parsed.
TEST_F(ServedBinary, AMethodNoRouteServesIsRefusedFromItsHeadAlone) {
  const std::string not_served = "\r\n\r\nERROR: request method not served\n";
  const std::string unparsable = "\r\n\r\nERROR: request line cannot be parsed\n";
  const std::vector<Case> cases = {
      {"PRI alone",
       {"PRI /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"PRI with many MB after its head",
       {"PRI /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n", 'p', kFlood},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"PRI declaring a length",
       {"PRI / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"PRI chunked",
       {"PRI / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"FOO",
       {"FOO /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"FOO with many MB after its head",
       {"FOO /areyoubusy HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kFlood) +
            "\r\n\r\n",
        'f', kFlood},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"a method in lower case",
       {"get /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"TRACE", {"TRACE / HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400 Bad Request", not_served},
      {"CONNECT",
       {"CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       not_served},
      {"HTTP/1.0", {"FOO / HTTP/1.0\r\n\r\n"}, "HTTP/1.1 400 Bad Request", not_served},
      {"not a request line", {"\x01\x02 nonsense\r\n\r\n"}, "HTTP/1.1 400 Bad Request", unparsable},
      {"two blanks",
       {"FOO  / HTTP/1.1\r\nHost: x\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       unparsable},
      {"no version", {"FOO /\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400 Bad Request", unparsable},
      {"the HTTP/2 preface",
       {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       unparsable},
  };
  for (Service* s : both()) run_cases(*s, cases);
}

// `n` in hex digits, as a chunk size line has it.
std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zX", n);
  return text;
}

// The size of a chunk that, with its size line (six hex digits and CRLF), the
// line end after it and the last chunk, makes a body of exactly the limit.
const std::size_t kFillingChunk = tarvo::http::ServeOptions{}.max_body_bytes - 8 - 2 - 5;

// Every place where the edge or the HTTP library reads a client's bytes,
// flooded with many MB: each is refused at its bound, or its bytes are not
// read at all and the request is answered without them. Either way the
// process does not hold the flood.
TEST_F(ServedBinary, EveryPlaceTheEdgeReadsIsBoundedOrNotRead) {
  const std::string post = "POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm;
  const std::string get = "GET /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n";
  const std::string too_large = "\r\n\r\nERROR: request body too large\n";
  const std::string malformed = "\r\n\r\nERROR: malformed chunked body\n";
  const std::string flood_length = "Content-Length: " + std::to_string(kFlood) + "\r\n";
  const std::vector<Case> cases = {
      {"a request line",
       {"GET /", 'r', kFlood},
       "HTTP/1.1 414 URI Too Long",
       "ERROR: request line too long\n"},
      {"a header line",
       {"GET / HTTP/1.1\r\nX-Big: ", 'h', kFlood},
       "HTTP/1.1 400 Bad Request",
       "ERROR: request header line too long\n"},
      {"header lines without end", repeated("GET / HTTP/1.1\r\n", "h:h\r\n", kFlood, ""),
       "HTTP/1.1 431 Request Header Fields Too Large", "ERROR: request header fields too large\n"},
      {"a declared body past the limit",
       {post + flood_length + "\r\n", 'b', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"a declared body past the limit, on DELETE",
       {"DELETE /tarvostats HTTP/1.1\r\nHost: x\r\n" + flood_length + "\r\n", 'b', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"chunk data past the limit",
       {post + "Transfer-Encoding: chunked\r\n\r\n4000000\r\n", 'd', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      // A chunk size that takes the body past the limit is refused at its
      // size line, as a declared length is from the head: its data is not
      // waited for (none comes here), alone or after earlier chunks.
      {"a chunk size past the limit, no data after it",
       {post + "Transfer-Encoding: chunked\r\n\r\nA00001\r\n"},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"a second chunk size that takes the total past the limit",
       {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nA00000\r\n"},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"a chunk size past the limit, on DELETE",
       {"DELETE /tarvostats HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nA00001\r\n"},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"a chunk size past the limit in a multipart body",
       {"POST /tarvostats HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=b\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFF\r\n"},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"chunk data past the limit, on DELETE",
       {"DELETE /tarvostats HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000000\r\n",
        'd', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"a multipart body past the limit",
       {"POST /tarvostats HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n4000000\r\n--b\r\nContent-Disposition: "
        "form-data; name=\"f\"\r\n\r\n",
        'm', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      // Bodies of framing alone: every byte read counts against the limit,
      // not only the data they carry (a few KB here).
      {"1-byte chunks with 4,000-byte extensions",
       repeated(kChunkedPost, chunk(std::string(1, 'x')).insert(1, ";" + std::string(4000, 'e')),
                kFramingFlood, "0\r\n\r\n"),
       "HTTP/1.1 413 Payload Too Large", too_large},
      {"a chunked multipart body of part delimiters and heads only",
       repeated("POST /tarvostats HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                "multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    chunk("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"),
                chunk("\r\n--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n"),
                kFramingFlood, chunk("\r\n--b--\r\n") + "0\r\n\r\n"),
       "HTTP/1.1 413 Payload Too Large", too_large},
      {"a gzip body that decodes past the limit",
       {post + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip_flood().size()) +
        "\r\n\r\n" + gzip_flood()},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"the line after chunk data",
       {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello", 'x', kFlood},
       "HTTP/1.1 400 Bad Request",
       malformed},
      {"trailer fields",
       {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: ", 't', kFlood},
       "HTTP/1.1 400 Bad Request",
       malformed},
      {"a GET with a declared length",
       {get + flood_length + "\r\n", 'g', kFlood},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a GET with a chunked body",
       {get + "Transfer-Encoding: chunked\r\n\r\n", '0', kFlood},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a HEAD with a declared length",
       {"HEAD /areyoubusy HTTP/1.1\r\nHost: x\r\n" + flood_length + "\r\n", 'h', kFlood},
       "HTTP/1.1 200 OK",
       "\r\n\r\n"},
      {"an OPTIONS with a declared length",
       {"OPTIONS /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + flood_length + "\r\n", 'o',
        kFlood},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      // Asked whether to send a body the edge will refuse, the client hears
      // the refusal (no "100 Continue" before it) and the body is not read.
      {"Expect: 100-continue on a declared body past the limit",
       {post + "Expect: 100-continue\r\n" + flood_length + "\r\n", 'b', kFlood},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
      {"Expect: 100-continue on a method no route serves",
       {"PRI / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 'p',
        kFlood},
       "HTTP/1.1 400 Bad Request",
       "\r\n\r\nERROR: request method not served\n"},
      // Asked about a body it reads, it says go on, and reads it.
      {"Expect: 100-continue on a body within the limit",
       {post + "Connection: close\r\nExpect: 100-continue\r\nContent-Length: 13\r\n\r\n"
               "brokerport=x7"},
       "HTTP/1.1 100 Continue",
       kBinderRefusal},
  };
  for (Service* s : both()) run_cases(*s, cases);
  // A chunk that fills the limit exactly with its framing is read; one byte
  // more is refused at its size line, before its data. (A body read whole
  // and parsed as a form is held more than once: no bound on the memory.)
  const std::vector<Case> filling = {
      {"a chunk that fills the limit to the byte",
       {kChunkedPost + hex(kFillingChunk) + "\r\nbrokerport=x7&a=", 'a', kFillingChunk - 16,
        "\r\n0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"one byte more",
       {kChunkedPost + hex(kFillingChunk + 1) + "\r\nbrokerport=x7&a=", 'a', kFillingChunk - 15,
        "\r\n0\r\n\r\n"},
       "HTTP/1.1 413 Payload Too Large",
       too_large},
  };
  for (Service* s : both()) {
    for (const Case& c : filling) {
      SCOPED_TRACE(s->where() + ": " + c.name);
      const Exchange e = converse(s->port(), s->tls(), c.flood);
      EXPECT_EQ(status_line(e.reply), c.status) << e.reply.substr(0, 300);
      EXPECT_TRUE(e.reply.ends_with(c.body_end)) << e.reply.substr(0, 600);
      EXPECT_TRUE(e.closed) << "the connection stays open";
    }
  }
}

// "Expect: 100-continue" hears "100 Continue" only where the body will be
// read, and only from an HTTP/1.1 client; every other request, whether its
// method reads no body, it declares none or its client speaks HTTP/1.0,
// hears its final reply alone (a binder refusal shows which values the
// handler saw: from a body, that the body was read).
TEST_F(ServedBinary, ExpectContinueIsAnsweredOnlyWhereABodyIsRead) {
  const std::string expect = "Connection: close\r\nExpect: 100-continue\r\n";
  const std::string post = "POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm + expect;
  const std::string form = "brokerport=x7";
  const std::string length = "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET",
       {"GET /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + expect + "\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"HEAD",
       {"HEAD /areyoubusy HTTP/1.1\r\nHost: x\r\n" + expect + "\r\n"},
       "HTTP/1.1 200 OK",
       "\r\n\r\n"},
      {"OPTIONS",
       {"OPTIONS /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + expect + "\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a GET declaring a body it does not read",
       {"GET /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + expect + length +
        "tarvo=1234567"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a POST with neither length nor coding",
       {"POST /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + expect + "\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a POST of length 0",
       {"POST /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n" + expect +
        "Content-Length: 0\r\n\r\n"},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"an HTTP/1.0 client, its body sent and read",
       {"POST /tarvostats HTTP/1.0\r\n" + kForm + expect + length + form},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a body of declared length",
       {post + length + form},
       "HTTP/1.1 100 Continue",
       kBinderRefusal},
      // Read as sent, as the other fields the edge judges: a %XX escape is
      // some other expectation.
      {"the expectation as a %XX escape",
       {"POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
        "Connection: close\r\nExpect: 100-%63ontinue\r\n" + length + form},
       "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a chunked body, the expectation in other case and blanks",
       {"POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
        "Connection: close\r\nexpect:  100-Continue \r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunk(form) + "0\r\n\r\n"},
       "HTTP/1.1 100 Continue",
       kBinderRefusal},
  };
  for (Service* s : both()) run_cases(*s, cases);
}

// A Range header changes no reply: every reply is whole, with its own status
// and no Content-Range, whether the range is valid, malformed, unsatisfiable
// or several, on a GET route, on a POST route (its success and its 400),
// and on the fallback; a HEAD reply offers no ranges.
TEST_F(ServedBinary, RepliesAreWholeWhateverRangeSays) {
  const std::vector<std::string> requests = {
      "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n",
      "POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
          "Content-Length: 17\r\n\r\ntarvotoken=nobody",
      "POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
          "Content-Length: 13\r\n\r\nbrokerport=x7",
      "GET /no/such/route HTTP/1.1\r\nHost: x\r\n",
      "HEAD /areyoubusy HTTP/1.1\r\nHost: x\r\n",
  };
  const std::vector<std::string> ranges = {
      "Range: bytes=0-5",     "Range: bytes=3-",  "Range: bytes=-4",
      "Range: bytes=0-1,3-4", "Range: bytes=zz",  "Range: lines=1-2",
      "Range: bytes=99999-",  "Range: bytes=5-1", "range: bytes=0-5",
      "RANGE: bytes=0-5",     "Range:bytes=0-5",  "Range: bytes=0-5\r\nRange: bytes=6-9",
  };
  for (Service* s : both()) {
    for (const std::string& request : requests) {
      // Headers go before the body; "Connection: close" ends each exchange at
      // its reply under HTTPS too.
      auto with = [&](const std::string& extra) {
        const std::size_t end = request.find("\r\n\r\n");
        const std::string head = end == std::string::npos ? request : request.substr(0, end + 2);
        const std::string body = end == std::string::npos ? "" : request.substr(end + 4);
        return head + extra + "Connection: close\r\n\r\n" + body;
      };
      const Exchange whole = converse(s->port(), s->tls(), {with("")});
      const std::string first_line = request.substr(0, request.find("\r\n"));
      ASSERT_FALSE(body_of(whole.reply).empty() && !first_line.starts_with("HEAD")) << whole.reply;
      for (const std::string& range : ranges) {
        SCOPED_TRACE(s->where() + ": " + first_line + " with " + range);
        const Exchange e = converse(s->port(), s->tls(), {with(range + "\r\n")});
        EXPECT_EQ(status_line(e.reply), status_line(whole.reply)) << e.reply.substr(0, 300);
        EXPECT_EQ(body_of(e.reply), body_of(whole.reply));
        EXPECT_TRUE(header_values(e.reply, "Content-Range").empty()) << e.reply.substr(0, 300);
        EXPECT_TRUE(header_values(e.reply, "Accept-Ranges").empty()) << e.reply.substr(0, 300);
        EXPECT_EQ(header_values(e.reply, "Content-Length"),
                  header_values(whole.reply, "Content-Length"));
        EXPECT_TRUE(e.closed);
      }
    }
  }
}

// A streamed reply (a batch loop's; here each pass answers the same error)
// is chunked only for an HTTP/1.1 client. An HTTP/1.0 client knows no
// transfer coding (RFC 9112, 6.1): it would keep the chunk framing as part of
// the body. Its reply goes out as it is, with neither Content-Length nor
// Transfer-Encoding, says "Connection: close" (kept-alive or not) and ends
// with the connection, once a newer call takes the loop over.
TEST_F(ServedBinary, AStreamedReplyIsChunkedOnlyForAnHttp11Client) {
  const std::string pass = R"({"ERROR":"Topic, company name must be specified."})";
  const std::string target = "/consumefromtopicbatch?tarvotoken=USERTOKEN&topicid=1&timedelay=1";
  const std::string newer = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct {
    const char* name;
    std::string request;
    bool chunked;
  } cases[] = {
      {"HTTP/1.0", "GET " + target + " HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive", "GET " + target + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false},
      {"HTTP/1.1", newer, true},
  };
  for (Service* s : both()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(s->where() + ": " + c.name);
      std::atomic<bool> streaming{false};
      Exchange e;
      std::thread caller([&] {
        e = converse(s->port(), s->tls(), {c.request}, 30s, [&](const std::string& reply) {
          if (body_of(reply).find("ERROR") != std::string::npos) streaming = true;
        });
      });
      for (int i = 0; i < 200 && !streaming; ++i) std::this_thread::sleep_for(100ms);
      // The newer call's own reply streams until it leaves.
      (void)converse(s->port(), s->tls(), {newer}, 1s);
      caller.join();
      EXPECT_EQ(status_line(e.reply), "HTTP/1.1 200 OK") << e.reply.substr(0, 600);
      EXPECT_EQ(header_values(e.reply, "Connection"), std::vector<std::string>{"close"})
          << e.reply.substr(0, 600);
      EXPECT_TRUE(header_values(e.reply, "Content-Length").empty()) << e.reply.substr(0, 600);
      EXPECT_EQ(header_values(e.reply, "Transfer-Encoding"),
                c.chunked ? std::vector<std::string>{"chunked"} : std::vector<std::string>{})
          << e.reply.substr(0, 600);
      // The body: the passes' errors back to back, each in a chunk of its own
      // when chunked, and nothing else.
      std::string body = body_of(e.reply);
      std::size_t passes = 0;
      const std::string framed = c.chunked ? "32\r\n" + pass + "\r\n" : pass;
      while (body.starts_with(framed)) {
        body.erase(0, framed.size());
        ++passes;
      }
      EXPECT_GE(passes, 1u) << e.reply.substr(0, 600);
      EXPECT_EQ(body, c.chunked ? "0\r\n\r\n" : "") << body.substr(0, 300);
      EXPECT_TRUE(e.closed) << "the connection stays open";
    }
  }
}

// The 400 for a value that does not bind quotes a short prefix of it, says
// that it was cut and from how many bytes, and writes every byte that is not
// UTF-8 as \xNN: the reply is UTF-8 text of a few dozen bytes, whatever the
// value.
TEST_F(ServedBinary, ABadValueIsQuotedShortAndAsUtf8) {
  using tarvo::http::kMaxQuotedValueBytes;
  const std::string n = std::to_string(kMaxQuotedValueBytes);
  struct {
    const char* name;
    std::string value;  // URL-encoded
    std::string quoted;
  } cases[] = {
      {"100 KB", std::string(100 * 1024, '7') + "x",
       "\"" + std::string(kMaxQuotedValueBytes, '7') + "\" (the first " + n + " of 102401 bytes)"},
      {"one byte past the prefix", std::string(kMaxQuotedValueBytes, 'x') + "7",
       "\"" + std::string(kMaxQuotedValueBytes, 'x') + "\" (the first " + n + " of " +
           std::to_string(kMaxQuotedValueBytes + 1) + " bytes)"},
      {"as long as the prefix", std::string(kMaxQuotedValueBytes, 'x'),
       "\"" + std::string(kMaxQuotedValueBytes, 'x') + "\""},
      // The cut falls inside "é" (two bytes), which is left out whole.
      {"a character across the cut", std::string(kMaxQuotedValueBytes - 1, 'x') + "%C3%A9x",
       "\"" + std::string(kMaxQuotedValueBytes - 1, 'x') + "\" (the first " +
           std::to_string(kMaxQuotedValueBytes - 1) + " of " +
           std::to_string(kMaxQuotedValueBytes + 2) + " bytes)"},
      {"UTF-8 kept, other bytes escaped", "%FF%C3%A9%ED%A0%80%C0%AFx%E2%82",
       "\"\\xff\xC3\xA9\\xed\\xa0\\x80\\xc0\\xafx\\xe2\\x82\""},
      {"quote, backslash and control characters", "%22%5C%0A%09%01%7F7",
       "\"\\\"\\\\\\n\\t\\x01\\x7f7\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string form = "brokerport=" + c.value;
    const Exchange e =
        converse(plain_->port(), false,
                 {"POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
                  "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form});
    EXPECT_EQ(status_line(e.reply), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(e.reply), "invalid integer for brokerport: " + c.quoted + "\n");
    EXPECT_LT(body_of(e.reply).size(), 4 * kMaxQuotedValueBytes + 100);
  }
}

// A head the edge cannot read for sure is refused, and the connection ends
// with that one reply. Each body below holds a whole second request: where
// the HTTP library dropped the field that frames the body (a blank before its
// colon, an empty value, a line ended by LF alone or without a colon) or read
// a value other than the one sent (a NUL, a %XX escape), that body was served
// as a request of its own over the kept-alive HTTPS connection, while a front
// end that reads the field as sent frames it as this request's body: two
// replies where the front end expects one. A body in a content coding the
// edge does not decode gets 415 naming it, not a reply to bytes read as form
// text; a transfer coding other than chunked gets 501.
TEST_F(ServedBinary, AHeadThatCannotBeReadForSureGetsOneRefusalAndTheConnectionEnds) {
  const std::string smuggled = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::string post = "POST /areyoubusy HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET /areyoubusy HTTP/1.1\r\n";
  const std::string last_chunk = "0\r\n\r\n";
  const std::string zstd_magic = "\x28\xb5\x2f\xfd";
  struct {
    const char* name;
    std::string request;
    int status;
    std::string reason;
  } cases[] = {
      {"a blank before the colon of Content-Length",
       post + "Content-Length : " + length + "\r\n\r\n" + smuggled, 400,
       "white space between a header field name and its colon"},
      {"a tab before the colon of Content-Length",
       post + "Content-Length\t: " + length + "\r\n\r\n" + smuggled, 400,
       "white space between a header field name and its colon"},
      {"a blank before the colon of Transfer-Encoding",
       post + "Transfer-Encoding : chunked\r\n\r\n" + smuggled, 400,
       "white space between a header field name and its colon"},
      {"the same beside a Content-Length",
       post + "Transfer-Encoding : chunked\r\nContent-Length: 0\r\n\r\n" + last_chunk + smuggled,
       400, "white space between a header field name and its colon"},
      {"a blank before the colon of Host", get + "Host : x\r\n\r\n" + smuggled, 400,
       "white space between a header field name and its colon"},
      {"a folded line under Content-Length",
       post + "Content-Length: 5\r\n 0\r\n\r\nhello" + smuggled, 400,
       "header line begins with white space (folded lines are not read)"},
      {"a tab-folded line under Transfer-Encoding",
       post + "Transfer-Encoding: gzip,\r\n\tchunked\r\n\r\n" + last_chunk + smuggled, 400,
       "header line begins with white space (folded lines are not read)"},
      {"an empty Content-Length before a body", post + "Content-Length:\r\n\r\n" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"a Content-Length of blanks", post + "Content-Length:   \r\n\r\n" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"Content-Length +5", post + "Content-Length: +5\r\n\r\nhello" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"Content-Length 5 5", post + "Content-Length: 5 5\r\n\r\nhello" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"Content-Length 0x5", post + "Content-Length: 0x5\r\n\r\nhello" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"Content-Length as a %XX escape", post + "Content-Length: %35\r\n\r\nhello" + smuggled, 400,
       "Content-Length is not a number of bytes"},
      {"a NUL in Transfer-Encoding",
       post + "Transfer-Encoding: chunked" + std::string(1, '\0') + "\r\n\r\n" + last_chunk +
           smuggled,
       400, "header field value holds NUL or CR"},
      {"chunked as a %XX escape",
       post + "Transfer-Encoding: %63hunked\r\n\r\n" + last_chunk + smuggled, 501,
       "unsupported Transfer-Encoding (only chunked is read)"},
      {"a %00 in Transfer-Encoding",
       post + "Transfer-Encoding: chunked%00\r\n\r\n" + last_chunk + smuggled, 501,
       "unsupported Transfer-Encoding (only chunked is read)"},
      {"a NUL in another field's value",
       get + "Host: x\r\nX-Note: a" + std::string(1, '\0') + "b\r\n\r\n" + smuggled, 400,
       "header field value holds NUL or CR"},
      {"a CR without LF in another field's value",
       get + "Host: x\r\nX-Note: a\rb\r\n\r\n" + smuggled, 400,
       "header field value holds NUL or CR"},
      {"a CR without LF in the request line",
       "GET /areyoubusy\rx HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled, 400,
       "CR without LF in the request head"},
      {"Content-Length ended by LF alone", post + "Content-Length: " + length + "\n\r\n" + smuggled,
       400, "header line ended by LF without CR"},
      {"an empty line of LF alone", get + "Host: x\r\n\n\r\n" + smuggled, 400,
       "header line ended by LF without CR"},
      {"a line without a colon", post + "Content-Length\r\n\r\n" + smuggled, 400,
       "header line without a colon"},
      {"a field name that is not a token",
       post + "Content/Length: " + length + "\r\n\r\n" + smuggled, 400,
       "header field name is not a token"},
      {"an empty field name", get + "Host: x\r\n: x\r\n\r\n" + smuggled, 400,
       "header field name is not a token"},
      {"a zstd body",
       post + "Content-Encoding: zstd\r\nContent-Length: " + std::to_string(4 + smuggled.size()) +
           "\r\n\r\n" + zstd_magic + smuggled,
       415, "unsupported Content-Encoding \"zstd\" (a body is read in gzip, deflate or none)"},
      {"an unknown content coding",
       post + "Content-Encoding: snappy\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 415,
       "unsupported Content-Encoding \"snappy\" (a body is read in gzip, deflate or none)"},
      {"a brotli body",
       post + "Content-Encoding: br\r\nContent-Length: " + length + "\r\n\r\n" + smuggled, 415,
       "unsupported Content-Encoding \"br\" (a body is read in gzip, deflate or none)"},
      {"a chunked body in an unknown coding",
       post + "Content-Encoding: identity, zstd\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk(zstd_magic) + last_chunk + smuggled,
       415, "unsupported Content-Encoding \"zstd\" (a body is read in gzip, deflate or none)"},
      {"gzip applied twice, in two fields",
       post + "Content-Encoding: gzip\r\ncontent-encoding: GZIP\r\nContent-Length: " + length +
           "\r\n\r\n" + smuggled,
       415,
       "unsupported Content-Encoding \"gzip, GZIP\" (a body is read in one coding: gzip, deflate "
       "or none)"},
      {"a chunked body from an HTTP/1.0 client",
       "POST /areyoubusy HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           last_chunk + smuggled,
       400, "Transfer-Encoding in an HTTP/1.0 request"},
      {"an unknown transfer coding",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + last_chunk + smuggled, 501,
       "unsupported Transfer-Encoding (only chunked is read)"},
  };
  const std::map<int, std::string> reasons = {
      {400, "Bad Request"}, {415, "Unsupported Media Type"}, {501, "Not Implemented"}};
  for (Service* s : both()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(s->where() + ": " + c.name);
      const Exchange e = converse(s->port(), s->tls(), {c.request});
      const std::string body = "ERROR: " + c.reason + "\n";
      EXPECT_EQ(status_line(e.reply),
                "HTTP/1.1 " + std::to_string(c.status) + " " + reasons.at(c.status))
          << e.reply.substr(0, 300);
      EXPECT_EQ(header_values(e.reply, "Connection"), std::vector<std::string>{"close"})
          << e.reply.substr(0, 300);
      // One reply, whole, and nothing after it: the request in the body was
      // never served.
      EXPECT_EQ(header_values(e.reply, "Content-Length"),
                std::vector<std::string>{std::to_string(body.size())});
      EXPECT_EQ(body_of(e.reply), body) << e.reply.substr(0, 600);
      EXPECT_TRUE(e.closed) << "the connection stays open";
      if (c.status == 415) {
        EXPECT_EQ(header_values(e.reply, "Accept-Encoding"),
                  std::vector<std::string>{"gzip, deflate"});
      }
    }
  }
}

// `text` compressed whole in the zlib format (window_bits 15) or in gzip's
// (15 + 16), or as a bare deflate stream (-15).
std::string compressed(const std::string& text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A coded body is decoded whole, whatever case its coding is named in, or
// refused: a gzip stream cut short was read as the part that came (here the
// form's key without its value), a coding named "GZIP" or "x-gzip" as form
// text, and a gzip body of several members was refused. The binder's
// refusal of brokerport=x7 shows the form was read whole.
TEST_F(ServedBinary, ACodedBodyIsDecodedWholeOrRefused) {
  const std::string form = "brokerport=x7";
  auto gzip = [](const std::string& text) { return compressed(text, 15 + 16); };
  const std::string gz = gzip(form);
  const std::string undecodable = "\r\n\r\nERROR: request body cannot be decoded\n";
  auto post = [](const std::string& coding, const std::string& body) {
    return Flood{"POST /tarvostats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kForm +
                 "Content-Encoding: " + coding +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  };
  const std::string parts =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nsome value\r\n--b--\r\n";
  // Without its closing delimiter.
  const std::string unended =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nsome value\r\n--b\r\n";
  // A multipart form to the route, its query holding brokerport=x7: one
  // piece of body with its length, or several, each a chunk.
  auto multipart = [](const std::string& coding, const std::vector<std::string>& pieces,
                      const std::string& method = "POST") {
    std::string head = method +
                       " /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\nConnection: "
                       "close\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Encoding: " +
                       coding + "\r\n";
    if (pieces.size() == 1)
      return Flood{head + "Content-Length: " + std::to_string(pieces[0].size()) + "\r\n\r\n" +
                   pieces[0]};
    head += "Transfer-Encoding: chunked\r\n\r\n";
    for (const std::string& piece : pieces) head += chunk(piece);
    return Flood{head + "0\r\n\r\n"};
  };
  const std::vector<Case> cases = {
      {"gzip", post("gzip", gz), "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"GZIP", post("GZIP", gz), "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"x-gzip", post("x-gzip", gz), "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"deflate", post("deflate", compressed(form, 15)), "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"identity", post("identity", form), "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"gzip beside identity", post("identity, gzip", gz), "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"gzip cut short", post("gzip", gz.substr(0, gz.size() - 8)), "HTTP/1.1 400 Bad Request",
       undecodable},
      {"gzip cut inside its data", post("gzip", gz.substr(0, 14)), "HTTP/1.1 400 Bad Request",
       undecodable},
      {"gzip with bytes after its end", post("gzip", gz + "brokerport=1"),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"deflate without its zlib frame", post("deflate", compressed(form, -15)),
       "HTTP/1.1 400 Bad Request", undecodable},
      // A gzip body of several members, each decoded in turn; only another
      // whole member may follow one.
      {"gzip of two members", post("gzip", gzip("broker") + gzip("port=x7")),
       "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"x-gzip of three members, one of them empty",
       post("x-gzip", gzip("brokerport=") + gzip("") + gzip("x7")), "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"gzip of two members, the second cut short",
       post("gzip", gz + gzip("&tarvotoken=1").substr(0, 20)), "HTTP/1.1 400 Bad Request",
       undecodable},
      {"a gzip member followed by a zlib stream", post("gzip", gz + compressed("&a=1", 15)),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"deflate of two zlib streams", post("deflate", compressed(form, 15) + compressed("", 15)),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"gzip members that decode past the limit together",
       post("gzip", gzip(std::string(6u << 20, '0')) + gzip(std::string(6u << 20, '0'))),
       "HTTP/1.1 413 Payload Too Large", "\r\n\r\nERROR: request body too large\n"},
      // A multipart form is decoded as any other body, member by member, and
      // its parts are parsed from what it decoded to. Its parts carry no form
      // values: the binder's refusal of the query's brokerport shows that the
      // body was read whole and accepted.
      {"a multipart form", multipart("identity", {parts}), "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a multipart form in gzip", multipart("gzip", {gzip(parts)}), "HTTP/1.1 400 Bad Request",
       kBinderRefusal},
      {"a multipart form in deflate", multipart("deflate", {compressed(parts, 15)}),
       "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"a multipart form in gzip of two members",
       multipart("gzip", {gzip(parts.substr(0, 20)) + gzip(parts.substr(20))}),
       "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"a chunked multipart form in x-gzip of three members, one of them empty, a chunk each",
       multipart("x-gzip", {gzip(parts.substr(0, 20)), gzip(""), gzip(parts.substr(20))}),
       "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"a chunked multipart form in gzip of two members, on DELETE",
       multipart("gzip", {gzip(parts.substr(0, 20)), gzip(parts.substr(20))}, "DELETE"),
       "HTTP/1.1 400 Bad Request", kBinderRefusal},
      {"a multipart form in gzip of two members, the second cut short",
       multipart("gzip", {gzip(parts.substr(0, 20)) + gzip(parts.substr(20)).substr(0, 20)}),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"a chunked multipart form in gzip of two members, the second cut short",
       multipart("gzip", {gzip(parts.substr(0, 20)), gzip(parts.substr(20)).substr(0, 20)}),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"a multipart form whose parts do not parse", multipart("identity", {unended}),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"the same in gzip of two members",
       multipart("gzip", {gzip(unended.substr(0, 20)) + gzip(unended.substr(20))}),
       "HTTP/1.1 400 Bad Request", undecodable},
      {"multipart gzip members that decode past the limit together",
       multipart("gzip", {gzip(parts.substr(0, 20) + std::string(6u << 20, '0')) +
                          gzip(std::string(6u << 20, '0') + parts.substr(20))}),
       "HTTP/1.1 413 Payload Too Large", "\r\n\r\nERROR: request body too large\n"},
  };
  for (Service* s : both()) run_cases(*s, cases);
}

// One reply of several read off a connection: its head (status line and
// fields) and its body (as long as its Content-Length says).
struct Reply {
  std::string head, body;
  std::string status() const { return head.substr(0, head.find("\r\n")); }
  std::vector<std::string> field(std::string_view name) const {
    return header_values(head + "\r\n\r\n", name);
  }
};

std::vector<Reply> replies_of(std::string bytes) {
  std::vector<Reply> out;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
      out.push_back({bytes, ""});
      break;
    }
    Reply r{bytes.substr(0, end), ""};
    const auto length = r.field("Content-Length");
    const std::size_t n = length.empty() ? 0 : std::stoul(length.front());
    r.body = bytes.substr(end + 4, n);
    bytes.erase(0, end + 4 + n);
    out.push_back(std::move(r));
  }
  return out;
}

// Requests sent back to back on one connection, the second one a plain GET of
// /areyoubusy that asks to close: a request's body is read to the end its
// framing gives, whatever the method, and the connection goes on after the
// first reply only where the first request leaves it open (its connection
// options, a body not read). Under plain HTTP
// every connection ends after its first reply; under HTTPS a connection that
// goes on serves the second request. The reply after which the connection
// ends says "Connection: close", and nothing is served after it.
TEST_F(ServedBinary, BackToBackRequestsAreServedOnlyWhereTheConnectionGoesOn) {
  const std::string next = "GET /areyoubusy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string form = "hello";
  const std::string gz = compressed(form, 15 + 16);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string del = "DELETE /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\n";
  const std::string continued = "HTTP/1.1 100 Continue";
  const std::string multipart =
      "POST /tarvostats?brokerport=x7 HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=b\r\nContent-Encoding: gzip\r\n";
  const std::string parts =
      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nsome value\r\n--b--\r\n";
  const std::string first_gz = compressed(parts.substr(0, 20), 15 + 16);
  const std::size_t first_member = first_gz.size();
  const std::string parts_gz = first_gz + compressed(parts.substr(20), 15 + 16);
  const std::string refused = "HTTP/1.1 400 Bad Request";
  const std::string ok = "HTTP/1.1 200 OK";
  // /areyoubusy with these header lines.
  auto busy = [](const std::string& lines) {
    return "GET /areyoubusy HTTP/1.1\r\nHost: x\r\n" + lines + "\r\n";
  };
  auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  using tarvo::http::kMaxEmptyLinesBeforeRequest;
  auto busy10 = [](const std::string& lines) {
    return "GET /areyoubusy HTTP/1.0\r\n" + lines + "\r\n";
  };
  struct {
    const char* name;
    std::string first;  // the bytes before the second request
    // The status lines before the second request's reply; under HTTPS that
    // reply follows where the connection goes on.
    std::vector<std::string> statuses;
    bool goes_on;
    std::string body;  // how the first final reply's begins
  } cases[] = {
      {"a DELETE of declared length",
       del + "Content-Length: 5\r\n\r\n" + form,
       {refused},
       true,
       kBinderRefusal},
      {"a chunked DELETE",
       del + chunked + "\r\n" + chunk(form) + "0\r\n\r\n",
       {refused},
       true,
       kBinderRefusal},
      {"a chunked DELETE in several chunks with an extension",
       del + chunked + "\r\n" + chunk("he") + "3;x=y\r\nllo\r\n0\r\n\r\n",
       {refused},
       true,
       kBinderRefusal},
      {"a chunked DELETE asking to continue",
       del + "Expect: 100-continue\r\n" + chunked + "\r\n" + chunk(form) + "0\r\n\r\n",
       {continued, refused},
       true,
       kBinderRefusal},
      {"a gzip-coded chunked DELETE",
       del + "Content-Encoding: gzip\r\n" + chunked + "\r\n" + chunk(gz) + "0\r\n\r\n",
       {refused},
       true,
       kBinderRefusal},
      // A coded multipart form is read by the edge before the library parses
      // it: to its end and no further.
      {"a multipart form in gzip of two members",
       multipart + "Content-Length: " + std::to_string(parts_gz.size()) + "\r\n\r\n" + parts_gz,
       {refused},
       true,
       kBinderRefusal},
      {"a chunked multipart form in gzip of two members, a chunk each",
       multipart + chunked + "\r\n" + chunk(parts_gz.substr(0, first_member)) +
           chunk(parts_gz.substr(first_member)) + "0\r\n\r\n",
       {refused},
       true,
       kBinderRefusal},
      {"a chunked DELETE whose framing breaks",
       del + chunked + "\r\n5zz\r\n" + form + "\r\n0\r\n\r\n",
       {refused},
       false,
       "ERROR: malformed chunked body\n"},
      // A body the edge does not read ends the connection with its reply.
      {"a GET with a chunked body",
       get + chunked + "\r\n" + chunk(form) + "0\r\n\r\n",
       {refused},
       false,
       kBinderRefusal},
      {"a GET declaring a length",
       get + "Content-Length: 5\r\n\r\n" + form,
       {refused},
       false,
       kBinderRefusal},
      // Connection options: one list across every Connection field, in any
      // case. "close" anywhere ends the connection; an HTTP/1.0 request
      // keeps it only with "keep-alive" among them.
      {"close", busy("Connection: close\r\n"), {ok}, false, "tarvo,"},
      {"Close", busy("Connection: Close\r\n"), {ok}, false, "tarvo,"},
      {"CLOSE", busy("Connection: CLOSE\r\n"), {ok}, false, "tarvo,"},
      {"keep-alive, close", busy("Connection: keep-alive, close\r\n"), {ok}, false, "tarvo,"},
      {"te, close", busy("Connection: te, close\r\n"), {ok}, false, "tarvo,"},
      {"close in a second field",
       busy("Connection: keep-alive\r\nConnection: close\r\n"),
       {ok},
       false,
       "tarvo,"},
      {"close among blanks, tabs and empty items",
       busy("connection: ,\t cLoSe\t ,\r\n"),
       {ok},
       false,
       "tarvo,"},
      {"an option that only begins with close",
       busy("Connection: closed, te\r\n"),
       {ok},
       true,
       "tarvo,"},
      // The options are read as sent: a %XX escape is no "close" (the HTTP
      // library would read it decoded), and the reply says what the edge
      // does, whichever way.
      {"close as a %XX escape", busy("Connection: %63lose\r\n"), {ok}, true, "tarvo,"},
      {"close as %XX escapes in a second field",
       busy("Connection: te\r\nConnection: %63%6C%6F%73%65\r\n"),
       {ok},
       true,
       "tarvo,"},
      {"close after an escaped close",
       busy("Connection: %63lose\r\nConnection: close\r\n"),
       {ok},
       false,
       "tarvo,"},
      {"no options", busy(""), {ok}, true, "tarvo,"},
      {"HTTP/1.0 without options", busy10(""), {ok}, false, "tarvo,"},
      {"HTTP/1.0 keep-alive", busy10("Connection: keep-alive\r\n"), {ok}, true, "tarvo,"},
      {"HTTP/1.0 Keep-Alive", busy10("Connection: Keep-Alive\r\n"), {ok}, true, "tarvo,"},
      {"HTTP/1.0 KEEP-ALIVE in a second field",
       busy10("Connection: te\r\nConnection: KEEP-ALIVE\r\n"),
       {ok},
       true,
       "tarvo,"},
      {"HTTP/1.0 keep-alive as a %XX escape",
       busy10("Connection: %6Beep-alive\r\n"),
       {ok},
       false,
       "tarvo,"},
      {"HTTP/1.0 keep-alive, close",
       busy10("Connection: keep-alive, close\r\n"),
       {ok},
       false,
       "tarvo,"},
      // Empty lines before a request line are ignored, up to a bound: a
      // client may send one after a body.
      {"an empty line after a body",
       "POST /tarvostats HTTP/1.1\r\nHost: x\r\n" + kForm +
           "Content-Length: 13\r\n\r\nbrokerport=x7\r\n",
       {refused},
       true,
       kBinderRefusal},
      {"an empty line before the first request line", "\r\n" + busy(""), {ok}, true, "tarvo,"},
      {"empty lines up to the bound",
       repeat("\r\n", kMaxEmptyLinesBeforeRequest) + busy(""),
       {ok},
       true,
       "tarvo,"},
      {"one empty line past the bound",
       repeat("\r\n", kMaxEmptyLinesBeforeRequest + 1) + busy(""),
       {refused},
       false,
       "ERROR: request line cannot be parsed\n"},
      {"an LF alone before a request line",
       "\n" + busy(""),
       {refused},
       false,
       "ERROR: request line cannot be parsed\n"},
      {"a CR without its LF before a request line",
       "\r" + busy(""),
       {refused},
       false,
       "ERROR: CR without LF in the request head\n"},
      {"a HEAD with a chunked body",
       "HEAD /areyoubusy HTTP/1.1\r\nHost: x\r\n" + chunked + "\r\n" + chunk(form) + "0\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       false,
       ""},
  };
  for (Service* s : both()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(s->where() + ": " + c.name);
      const Exchange e = converse(s->port(), s->tls(), {c.first + next});
      const std::vector<Reply> replies = replies_of(e.reply);
      std::vector<std::string> expected = c.statuses;
      const bool second = s->tls() && c.goes_on;
      if (second) expected.push_back("HTTP/1.1 200 OK");
      std::vector<std::string> statuses;
      for (const Reply& r : replies) statuses.push_back(r.status());
      EXPECT_EQ(statuses, expected) << e.reply.substr(0, 1200);
      if (replies.size() != expected.size()) continue;
      const Reply& first = replies[c.statuses.size() - 1];
      EXPECT_TRUE(first.body.starts_with(c.body)) << first.body;
      if (second) {
        // An HTTP/1.0 client is told that the connection goes on.
        const bool http10 = c.first.substr(0, c.first.find("\r\n")).ends_with("HTTP/1.0");
        EXPECT_EQ(first.field("Connection"),
                  http10 ? std::vector<std::string>{"keep-alive"} : std::vector<std::string>{})
            << first.head;
        EXPECT_TRUE(replies.back().body.starts_with("tarvo,")) << replies.back().body;
      }
      EXPECT_EQ(replies.back().field("Connection"), std::vector<std::string>{"close"})
          << replies.back().head;
      EXPECT_TRUE(e.closed) << "the connection stays open";
    }
  }
}

// Output of a shell command (standard output only).
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (const std::size_t k = std::fread(buf, 1, sizeof buf, p)) out.append(buf, k);
  ::pclose(p);
  return out;
}

// Real clients are served as before the head's form was checked: curl and
// Python's http.client, a form in the body plain and gzip-compressed, over
// HTTP and HTTPS, and two requests on one kept-alive HTTPS connection get
// two replies, a chunked DELETE and the request after it too. The binder's refusal of brokerport=x7
// shows the form was read (and decoded) from the body.
TEST_F(ServedBinary, RealClientsAreServedAsBefore) {
  const tarvo::test::TempDir dir;
  const fs::path gz = dir.path() / "form.gz";
  {
    gzFile f = gzopen(gz.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzputs(f, "brokerport=x7");
    gzclose(f);
  }
  const fs::path script = dir.path() / "client.py";
  std::ofstream(script) << R"(import gzip, http.client, ssl, sys
port, tls = int(sys.argv[1]), sys.argv[2] == "1"
if tls:
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
else:
    c = http.client.HTTPConnection("127.0.0.1", port)
form = {"Content-Type": "application/x-www-form-urlencoded"}
def ask(method, path, body=None, headers={}):
    c.request(method, path, body=body, headers=headers)
    same = c.sock is first
    r = c.getresponse()
    print(r.status, r.read().decode().strip(), "same connection" if same else "new connection")
c.connect()
first = c.sock
ask("POST", "/tarvostats", "brokerport=x7", form)
if tls:
    ask("POST", "/tarvostats", gzip.compress(b"brokerport=x7"), dict(form, **{"Content-Encoding": "gzip"}))
    ask("GET", "/areyoubusy")
)";
  const std::string refusal = "invalid integer for brokerport: \"x7\"";
  for (Service* s : both()) {
    SCOPED_TRACE(s->where());
    const std::string url =
        (s->tls() ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(s->port());
    const std::string each = " -sk -w '|%{http_code}|%{num_connects}\\n' ";
    // A form, then the same compressed, then /areyoubusy: over HTTPS curl
    // keeps the connection for the later two (no new connects).
    const std::string out = command_output(
        "curl" + each + "--data 'brokerport=x7' " + url + "/tarvostats --next" + each +
        "-H 'Content-Type: application/x-www-form-urlencoded' -H 'Content-Encoding: gzip' "
        "--data-binary @" +
        gz.string() + " " + url + "/tarvostats --next" + each + url + "/areyoubusy");
    const std::string again = s->tls() ? "0" : "1";
    EXPECT_EQ(out.substr(0, out.rfind("tarvo,")),
              refusal + "\n|400|1\n" + refusal + "\n|400|" + again + "\n")
        << out;
    EXPECT_TRUE(out.ends_with("|200|" + again + "\n")) << out;
    // A chunked DELETE (curl asks to continue first), then /areyoubusy:
    // over HTTPS on the same connection, its body read and not taken for
    // the next request.
    const std::string deleted = command_output(
        "curl" + each + "-X DELETE -H 'Transfer-Encoding: chunked' --data 'tarvo=1' '" + url +
        "/tarvostats?brokerport=x7' --next" + each + url + "/areyoubusy");
    EXPECT_EQ(deleted.substr(0, deleted.rfind("tarvo,")), refusal + "\n|400|1\n") << deleted;
    EXPECT_TRUE(deleted.ends_with("|200|" + again + "\n")) << deleted;
    const std::string python = command_output("python3 " + script.string() + " " +
                                              std::to_string(s->port()) + (s->tls() ? " 1" : " 0"));
    if (s->tls()) {
      EXPECT_EQ(python.substr(0, python.rfind("200 tarvo,")),
                "400 " + refusal + " same connection\n400 " + refusal + " same connection\n")
          << python;
      EXPECT_TRUE(python.ends_with(" same connection\n")) << python;
    } else {
      EXPECT_EQ(python, "400 " + refusal + " same connection\n");
    }
  }
}

}  // namespace
