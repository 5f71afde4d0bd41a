// The HTTP(S) server that runs the route table.
//
// One catch-all route hands every request (any path, GET/HEAD/POST/PUT/PATCH/
// DELETE/OPTIONS) to dispatch(). Each connection runs on a thread of its own
// (a long handler never holds a pool slot another request waits for), with a
// cap on concurrent connections: at the cap no further connection is taken,
// so a flood queues in the listen backlog instead of exhausting the process.
// Threads without a connection accept the next one themselves; the kernel
// hands a connection over once its first bytes are in (a silent one after a
// second, its header deadline still counted from its start).
//
// The edge runs each connection itself (cpp-httplib only parses and writes), so
// time and work per client are bounded, not only each single read:
// - one client address holds at most max_per_address connections at a time;
//   further ones are closed at once;
// - a request's headers (and, under HTTPS, the TLS handshake before the first
//   request) must arrive within header_timeout of the connection or of the
//   previous reply, whatever the pace of single bytes;
// - its body within body_timeout, or longer for a large declared body read at
//   body_min_rate bytes a second (saturating: no declared length overflows it);
// - the handler and its reply have no total deadline (streamed replies run for
//   as long as the caller reads); a blocked write waits write_timeout.
// Header lines are read strictly (RFC 9112, 5; RFC 9110, 5.5), as a front end
// and the edge must agree on where a request ends: white space between a
// field name and its colon, a folded line (one that begins with a blank or
// tab), a line without a colon or ended by LF alone, a field name that is not
// a token, a value holding NUL or CR, and a CR without LF anywhere in the head
// get 400 at the byte that breaks the rule. Content-Length, Transfer-Encoding,
// Content-Encoding and Connection are judged as sent (the HTTP library would
// read them decoded from %XX escapes).
// Framing (RFC 9112): a request with neither Content-Length nor
// Transfer-Encoding has an empty body. Conflicting or non-digit lengths, a
// length beside a coding, and a coding in an HTTP/1.0 request get 400; a coding other than chunked
// gets 501; a declared length past max_body_bytes gets 413, and so does a body whose bytes read
// (chunk framing and multipart delimiters and heads included) pass it, a chunk whose size would
// take it past at its size line; a body in a content coding
// other than gzip (x-gzip) or deflate, or in more than one, gets 415 naming it ("identity" is read
// as it is); each closes the connection, as does a body sent with a method that has none. A method
// no route serves gets 400 from its head alone, nothing after the head read. An "Expect:
// 100-continue" is answered "100 Continue" only when the body will be read (a method that has one,
// a length above zero or a chunked coding, no refusal from the head) and only to an HTTP/1.1
// client; every other request hears its final reply alone. The request's head is bounded as it
// arrives (the limits below): a request line past its bound gets 414, a
// header line past its bound 400, too many header fields or too many bytes
// of them 431; so is each size line of a chunked body (400). Every refusal of
// the edge, the HTTP library's own (a request line it cannot parse, a method
// it does not know) included, names its reason in an "ERROR: <reason>" body
// and ends its connection with one "Connection: close" header.
// A Range header is ignored: no route serves parts of a document, so every
// reply is whole, with its own status.
// One rule for a request that does not arrive whole: a passed deadline gets
// 408 (headers or body, once any of the request came; a connection that sent
// nothing is closed without a reply); anything else, a chunked body whose
// framing breaks (sizes of hex digits, CRLF line ends, no trailer fields), a
// body cut by the client's end of the connection or one whose content coding
// does not decode, gets 400. Either way nothing of the request is acted on.
//
// Up to kMaxEmptyLinesBeforeRequest empty lines before a request line are
// ignored (RFC 9112, 2.2).
//
// Plain HTTP: keep-alive off (one reply per connection), a read time-out on
// request headers and bodies, and no practical write time-out so endless
// streamed replies are not cut. HTTPS: TLS 1.3 and newer only, the server's
// cipher preference, read and write time-outs of 600 seconds, keep-alive on:
// a connection goes on after a reply unless the request's connection options
// (one list across all its Connection fields, in any case) hold "close", or
// an HTTP/1.0 request's lack "keep-alive"; the reply that ends a connection
// says "Connection: close", and no other reply does. A streamed reply is
// chunked, but to an HTTP/1.0 client (which knows no transfer coding) it goes
// out unframed and ends with the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "http/routes.hpp"

namespace tarvo::http {

// The name every connection thread carries (as the kernel shows it), so that
// thread listings tell the server's kept connection threads from work that
// should have ended.
inline constexpr const char* kConnectionThreadName = "tarvo-http";

// Bounds of a request's head, checked byte by byte as it arrives, so that a
// flood is cut before it is held. Line lengths count the line's CRLF. The
// HTTP library has bounds of its own on the two lines; these are no looser,
// so the edge's refusal (with a body naming the reason) always comes first.
inline constexpr std::size_t kMaxRequestLineBytes = 8192;  // method, target, version
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;   // one header field
inline constexpr std::size_t kMaxHeaderFields = 256;       // Host included
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // all header lines together
// Empty lines (CRLF) ignored before a request line, as a client may send one
// after a body (RFC 9112, 2.2). One more is read as a request line, which
// does not parse (400); so is an LF alone.
inline constexpr std::size_t kMaxEmptyLinesBeforeRequest = 4;
// Bound of each size line of a chunked body: leading zeros, digits, blanks,
// extension and CRLF together, refused at the first byte over.
inline constexpr std::size_t kMaxChunkSizeLineBytes = 4096;

struct ServeOptions {
  bool https = false;
  std::string host = "0.0.0.0";     // "" or "0.0.0.0": all interfaces
  int port = 0;                     // 0: any free port (see HttpServer::port())
  std::string cert_file, key_file;  // HTTPS only
  // 0: derived from the descriptor limit (room for the rest of the process).
  std::size_t max_connections = 0;
  std::size_t max_per_address = 0;  // 0: a quarter of the descriptor limit, at most 256
  std::chrono::seconds plain_read_timeout{60};
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  std::size_t body_min_rate = 32 * 1024;   // bytes a second a large body is allowed
  std::size_t max_body_bytes = 10u << 20;  // bytes read for a body, framing included; past: 413
};

// The connection caps ServeOptions' zeros stand for under the current
// descriptor limit.
std::size_t default_max_connections();
std::size_t default_max_per_address();

// serve()'s error when the system refused the first connection thread.
inline constexpr const char* kNoConnectionThread =
    "no connection thread could be started: the system refused a thread";

class HttpServer {
 public:
  explicit HttpServer(CounterStore& store);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Sets up TLS (HTTPS) and binds the listening socket. The error text names the
  // address or the certificate problem.
  std::expected<void, std::string> bind(const ServeOptions& options);
  int port() const { return port_; }
  // Serves until stop() or a failure; returns when the listener ends.
  // kNoConnectionThread when not even the first connection thread could be
  // started (a thread limit).
  std::expected<void, std::string> serve();
  // True while serve() listens.
  bool running() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  CounterStore& store_;
  int port_ = 0;
};

// Parses "host:port" (host may be empty or bracketed IPv6) for the addr flag.
std::expected<std::pair<std::string, int>, std::string> split_host_port(const std::string& addr);

}  // namespace tarvo::http
