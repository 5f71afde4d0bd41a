// What the edge refuses from a request's head, and the texts of its
// refusals. Internal to the edge.
//
// Message framing as RFC 9112 has a server read it, from the fields as sent:
// two different lengths, a length that is not digits only (an empty one too),
// a length beside a coding, or a coding other than chunked all leave the
// body's end unknown, so the request is refused and its connection closed
// rather than guessed at. A method no route serves is refused from its head
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/head_scan.hpp"

namespace tarvo::http::detail {

// Why a request could not be read whole. A passed deadline is the client's
// pace (408); anything else is a request that cannot be framed or decoded (400).
inline constexpr std::string_view kHeadersLate =
    "request headers not complete within their deadline";
inline constexpr std::string_view kBodyLate = "request body not complete within its deadline";
inline constexpr std::string_view kHeadersIncomplete =
    "request headers incomplete: the connection ended inside them";
inline constexpr std::string_view kBodyIncomplete =
    "request body incomplete: the connection ended inside it";
inline constexpr std::string_view kBadChunked = "malformed chunked body";
inline constexpr std::string_view kChunkSizeLineTooLong = "chunk size line too long";
inline constexpr std::string_view kBodyUndecodable = "request body cannot be decoded";

// What the edge makes of a request from its head alone, before any byte of
// its body is read.
struct HeadVerdict {
  int status = 0;  // a refusal's status; 0: the request goes on
  std::string reason;
  std::uint64_t declared = 0;  // Content-Length
  bool has_length = false, has_coding = false;
  bool body_method = false;  // a method whose body is read
  // The content coding the body is decoded from ("gzip" or "deflate");
  // empty: the body is read as it is.
  std::string_view content_coding;
};

HeadVerdict judge_head(std::string_view method, std::string_view version,
                       const std::vector<RawField>& fields, std::size_t max_body);

// Whether a request line is well formed (RFC 9112, 3: a method token, one
// blank, a target of visible characters, one blank, HTTP/1.0 or HTTP/1.1,
// CRLF) with a method that no route serves. Methods are case-sensitive, so
// "get" is such a method.
bool unserved_method_line(std::string_view line);

// A whole reply that ends the connection, for a request the library never
// handed over: the form of the edge's other refusals.
std::string closing_reply(int status, std::string_view reason, std::string_view text);

// The refusal of a head that broke one of its bounds or its form.
std::string head_refusal_reply(HeadBounds::Refusal why, std::string_view malformed_reason);

}  // namespace tarvo::http::detail
