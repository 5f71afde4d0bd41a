#include "http/detail/content_coding.hpp"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include "common/split.hpp"
#include "common/text.hpp"
#include "http/routes.hpp"

namespace tarvo::http::detail {
namespace {

// The content codings a body is decoded from, each with the name of its
// decoding; "x-gzip" is gzip (RFC 9110, 8.4.1.3). Others, brotli among them,
// are not decoded.
struct ContentCoding {
  std::string_view name, decoded_as;
};
constexpr ContentCoding kDecodedCodings[] = {
    {"gzip", "gzip"}, {"x-gzip", "gzip"}, {"deflate", "deflate"}};

}  // namespace

CodingVerdict judge_content_coding(const std::vector<RawField>& fields) {
  CodingVerdict v;
  std::vector<std::string_view> applied;
  for (const RawField& f : fields) {
    if (f.which != KeptField::content_encoding) continue;
    for (std::string_view item : common::split_views(f.value, ',')) {
      item = common::trim_blanks_and_tabs(item);
      if (!item.empty() && !common::ascii_iequals(item, "identity")) applied.push_back(item);
    }
  }
  for (const std::string_view coding : applied) {
    const auto known =
        std::find_if(std::begin(kDecodedCodings), std::end(kDecodedCodings),
                     [&](const ContentCoding& c) { return common::ascii_iequals(coding, c.name); });
    if (known == std::end(kDecodedCodings)) {
      v.status = 415;
      v.reason = "unsupported Content-Encoding " + quote_value(coding) +
                 " (a body is read in gzip, deflate or none)";
      return v;
    }
    v.coding = known->decoded_as;
  }
  if (applied.size() > 1) {
    std::string all;
    for (const std::string_view coding : applied)
      all += (all.empty() ? "" : ", ") + std::string(coding);
    v.status = 415;
    v.reason = "unsupported Content-Encoding " + quote_value(all) +
               " (a body is read in one coding: gzip, deflate or none)";
    v.coding = {};
  }
  return v;
}

Inflated inflate_whole(std::string_view coding, std::string_view in, std::size_t most,
                       std::string& out) {
  // The two bytes every gzip member begins with (RFC 1952, 2.3.1).
  constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b};
  const bool members = coding == "gzip";
  if (in.size() > std::numeric_limits<uInt>::max()) return Inflated::broken;
  z_stream z{};
  // 15 + 32: a window of up to 32 KiB, behind a gzip or a zlib header.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Inflated::broken;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  Inflated result = Inflated::whole;
  int r = Z_OK;
  char buf[16384];
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = sizeof buf - z.avail_out;
    if (out.size() + n > most) {
      result = Inflated::too_large;
      break;
    }
    out.append(buf, n);
    if (r == Z_STREAM_END && members && z.avail_in >= 2 && z.next_in[0] == kGzipMagic[0] &&
        z.next_in[1] == kGzipMagic[1])
      r = inflateReset(&z);
  }
  // A stream cut short stops with Z_BUF_ERROR, its input used up.
  if (result == Inflated::whole && (r != Z_STREAM_END || z.avail_in != 0))
    result = Inflated::broken;
  inflateEnd(&z);
  return result;
}

}  // namespace tarvo::http::detail
