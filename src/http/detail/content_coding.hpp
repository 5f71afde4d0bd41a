// The content codings a request body is read in (RFC 9110, 8.4.1): which are
// decoded, and the decoding itself. Internal to the edge.
//
// The edge decodes a coded body itself: the HTTP library would read a body in
// a name it does not know (any case but lower, "x-gzip") as it is, a gzip or
// deflate stream cut short as the part that came, and a brotli body that does
// not decode as an empty one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/detail/head_scan.hpp"

namespace tarvo::http::detail {

// The codings decoded, as a reply's Accept-Encoding names them.
inline constexpr std::string_view kCodingsDecoded = "gzip, deflate";

// What the Content-Encoding fields of a request make of its body.
struct CodingVerdict {
  int status = 0;  // 415 for a coding not decoded; 0: the body is read
  std::string reason;
  // The decoding the body goes through ("gzip" or "deflate"); empty: the
  // body is read as it is.
  std::string_view coding;
};

// The content coding of a body by its Content-Encoding fields (each a list):
// the one decoded coding, or none for a body sent as it is ("identity", or
// nothing). Any other coding, or more than one applied, is refused with 415,
// naming it (RFC 9110, 15.5.16).
CodingVerdict judge_content_coding(const std::vector<RawField>& fields);

// What a coded body decoded to.
enum class Inflated { whole, too_large, broken };

// Decodes a body in `coding` ("gzip" or "deflate", the zlib format) whole
// into `out`, at most `most` bytes of it: its stream must end, and nothing
// may follow it. A gzip body may hold several members one after another
// (RFC 1952, 2.2), each decoded in turn: only another member may follow one.
Inflated inflate_whole(std::string_view coding, std::string_view in, std::size_t most,
                       std::string& out);

}  // namespace tarvo::http::detail
