#include "http/detail/refusals.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "http/detail/content_coding.hpp"
#include "http/reply.hpp"

namespace tarvo::http::detail {
namespace {

constexpr std::string_view kConflictingLength = "conflicting Content-Length headers";
constexpr std::string_view kBadLength = "Content-Length is not a number of bytes";
constexpr std::string_view kLengthAndCoding =
    "Content-Length and Transfer-Encoding together: the body's end would be a guess";
constexpr std::string_view kUnknownCoding = "unsupported Transfer-Encoding (only chunked is read)";
constexpr std::string_view kCodingFromHttp10 = "Transfer-Encoding in an HTTP/1.0 request";

// The methods the routes serve: any other one is refused from its head.
bool method_served(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST" || method == "PUT" ||
         method == "PATCH" || method == "DELETE" || method == "OPTIONS";
}

}  // namespace

bool unserved_method_line(std::string_view line) {
  if (!line.ends_with("\r\n")) return false;
  line.remove_suffix(2);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last <= first + 1) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (const char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kTokenMarks.find(c) == std::string_view::npos) return false;
  }
  for (const char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return (version == "HTTP/1.1" || version == "HTTP/1.0") && !method_served(method);
}

HeadVerdict judge_head(std::string_view method, std::string_view version,
                       const std::vector<RawField>& fields, std::size_t max_body) {
  HeadVerdict v;
  auto refused = [&v](int status, std::string_view reason) {
    v.status = status;
    v.reason = reason;
    return v;
  };
  // A method no route serves has no body the edge would read, and nothing
  // after its head is taken in: the library would read the "body" of one it
  // knows (PRI) until the client hangs up.
  if (!method_served(method)) return refused(400, kMethodNotServed);
  // Reading a body whose end is unknown could take the next request's bytes
  // as this body (or the reverse).
  std::size_t codings = 0;
  const std::string* length = nullptr;
  const std::string* coding = nullptr;
  for (const RawField& f : fields) {
    if (f.which == KeptField::transfer_encoding) {
      ++codings;
      coding = &f.value;
    }
    if (f.which != KeptField::content_length) continue;
    if (length != nullptr && f.value != *length) return refused(400, kConflictingLength);
    length = &f.value;
    if (f.value.empty() || f.value.find_first_not_of("0123456789") != std::string::npos)
      return refused(400, kBadLength);
    // A length past 64 bits reads as the largest one: refused alike.
    v.declared = std::strtoull(f.value.c_str(), nullptr, 10);
  }
  v.has_length = length != nullptr;
  v.has_coding = codings > 0;
  if (v.has_coding) {
    if (v.has_length) return refused(400, kLengthAndCoding);
    // An HTTP/1.0 recipient knows no transfer coding and reads such a body
    // to the connection's end (RFC 9112, 6.1): its framing is not to be
    // trusted.
    if (version == "HTTP/1.0") return refused(400, kCodingFromHttp10);
    if (codings > 1 || !common::ascii_iequals(*coding, "chunked"))
      return refused(501, kUnknownCoding);
  }
  v.body_method = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
  if (v.body_method && v.declared > max_body) return refused(413, kBodyTooLarge);
  // A body is read only in a coding the edge decodes; a body that is not
  // read (another method, none sent) has none to speak of.
  if (v.body_method && (v.declared > 0 || v.has_coding)) {
    CodingVerdict c = judge_content_coding(fields);
    v.status = c.status;
    v.reason = std::move(c.reason);
    v.content_coding = c.coding;
  }
  return v;
}

std::string closing_reply(int status, std::string_view reason, std::string_view text) {
  const std::string body = error_line(text) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::string head_refusal_reply(HeadBounds::Refusal why, std::string_view malformed_reason) {
  switch (why) {
    case HeadBounds::Refusal::request_line:
      return closing_reply(414, "URI Too Long", kRequestLineTooLong);
    case HeadBounds::Refusal::header_line:
      return closing_reply(400, "Bad Request", kHeaderLineTooLong);
    case HeadBounds::Refusal::malformed:
      return closing_reply(400, "Bad Request", malformed_reason);
    case HeadBounds::Refusal::header_fields:
    case HeadBounds::Refusal::none:
      break;
  }
  return closing_reply(431, "Request Header Fields Too Large", kHeadersTooLarge);
}

}  // namespace tarvo::http::detail
