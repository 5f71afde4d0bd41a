// The scan of a request's head (request line, header lines, the empty line):
// its bounds and its form checked byte by byte as it goes to the HTTP
// library. Internal to the edge.
//
// The library would hold a header block of any count of lines, and a line of
// any length until its end came; here a head past a bound stops at the first
// byte over.
//
// The form of each header line is checked too (RFC 9112, 5; RFC 9110, 5.5),
// as the library reads a head more leniently than a front end may: it drops a
// line it cannot read (no colon, a blank between the name and the colon so
// that "Content-Length : 52" is no length at all, a line ended by LF alone,
// an empty value, the folded rest of a line) and reads on, so the front end
// and this edge would disagree on where the request ends, and the bytes of
// the body could be served as a request of their own. A line of the head
// that begins with a blank or tab (a folded line), a field name that is not a
// token or is followed by white space before its colon, a line without a
// colon, a value holding NUL or CR, a CR anywhere not followed by LF, or a
// header line ended by LF alone is refused at that byte, with 400.
//
// More things happen on the way:
// - The request line is kept (it is bounded), so that a refusal of the
//   library's can tell a line that does not parse from a method no route
//   serves.
// - The values of Content-Length, Transfer-Encoding and Content-Encoding
//   are kept as sent, for the edge to judge the framing and coding by, and
//   those of Connection, for whether the connection goes on.
// - A Range header is hidden from the library: it would cut every reply to
//   the range asked for while the status stayed the route's own, and answer
//   a range it cannot parse with 416 before any route runs. No route serves
//   parts of a document, so the header is ignored (RFC 9110, 14.2): the
//   colon after its name is blanked, and a line without its colon is no
//   field for the library.
// - An Expect header is hidden the same way: the library would answer
//   "100 Continue" to every request that asks, whether or not its body is
//   ever read, and to HTTP/1.0 clients too. Whether the request asked for
//   it is kept, and the edge answers it once it knows the body is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::http::detail {

// Which header fields the edge reads from the head's own bytes: the library
// reads a field's value decoded from %XX escapes (Content-Length "%35" as 5,
// "%00" as NUL), so a value it hands over is not always the one sent, and
// it reads only the first Connection field.
enum class KeptField { content_length, transfer_encoding, content_encoding, connection };
struct RawField {
  KeptField which;
  std::string value;  // as sent, blanks around it trimmed
};

// Whether the connection goes on after the reply to a request, by the
// request's connection options: one list across all its Connection fields,
// read in any case (RFC 9110, 7.6.1). "close" among them ends it after the
// reply (RFC 9112, 9.6); an HTTP/1.0 request keeps it only with
// "keep-alive" among them (RFC 9112, 9.3).
bool connection_goes_on(std::string_view version, const std::vector<RawField>& fields);

class HeadBounds {
 public:
  enum class Refusal { none, request_line, header_line, header_fields, malformed };

  // False once the bytes seen so far break a bound or the head's form
  // (refusal() says which). Bytes after the head's end are not looked at.
  bool feed(char* p, std::size_t n);
  // Follows a refused head to its end, bounds no longer checked.
  void skip(const char* p, std::size_t n);
  bool done() const { return done_; }
  Refusal refusal() const { return refusal_; }
  // Why a malformed head was refused.
  std::string_view malformed_reason() const { return malformed_reason_; }
  // An Expect field of the head asked for "100-continue" (in any case).
  bool expects_continue() const { return expects_continue_; }
  // The request line as far as it came, its line end included.
  std::string_view request_line() const { return request_line_; }
  // The framing and coding fields of the head, in their order.
  const std::vector<RawField>& raw_fields() const { return raw_fields_; }

 private:
  enum class Part { name, value };

  bool step(char& c);
  std::string_view field_step(char& c);
  void end_field();

  std::size_t line_bytes_ = 0;   // of the line being read, its end included
  std::size_t lines_ = 0;        // lines ended, the request line first
  std::size_t fields_ = 0;       // header lines ended
  std::size_t field_bytes_ = 0;  // of those, their ends included
  char previous_ = 0;
  bool done_ = false;
  // Of the header line being read: whether its name is read or its value;
  // the name's length, and the name in lower case as long as it can still
  // become one the scan looks for (watched_).
  Part part_ = Part::name;
  std::size_t name_bytes_ = 0;
  bool watched_ = false;
  std::string name_;
  std::optional<std::string> value_;  // of an Expect line or a kept field
  bool expect_line_ = false;
  std::optional<KeptField> kept_;
  bool expects_continue_ = false;
  std::vector<RawField> raw_fields_;
  std::string request_line_;
  Refusal refusal_ = Refusal::none;
  std::string_view malformed_reason_;
};

}  // namespace tarvo::http::detail
