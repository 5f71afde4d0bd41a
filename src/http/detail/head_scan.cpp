#include "http/detail/head_scan.hpp"

#include <algorithm>
#include <iterator>

#include "common/text.hpp"
#include "http/httpserver.hpp"

namespace tarvo::http::detail {
namespace {

// Header lines the edge cannot read for sure.
constexpr std::string_view kBlankBeforeColon =
    "white space between a header field name and its colon";
constexpr std::string_view kFoldedLine =
    "header line begins with white space (folded lines are not read)";
constexpr std::string_view kLineWithoutColon = "header line without a colon";
constexpr std::string_view kBadFieldName = "header field name is not a token";
constexpr std::string_view kBadFieldValue = "header field value holds NUL or CR";
constexpr std::string_view kBareCarriageReturn = "CR without LF in the request head";
constexpr std::string_view kLineFeedAlone = "header line ended by LF without CR";

constexpr std::string_view kRange = "range";
constexpr std::string_view kExpect = "expect";
constexpr std::string_view kContinue = "100-continue";
// A value longer than any blanks around "100-continue" allow is some other
// expectation; the framing fields are bounded by the line.
constexpr std::size_t kMaxExpectValue = 64;

struct Named {
  std::string_view name;
  std::optional<KeptField> kept;
};
// The names the scan looks for, in lower case.
constexpr Named kNamed[] = {
    {kRange, std::nullopt},
    {kExpect, std::nullopt},
    {"content-length", KeptField::content_length},
    {"transfer-encoding", KeptField::transfer_encoding},
    {"content-encoding", KeptField::content_encoding},
    {"connection", KeptField::connection},
};

bool token_char(char c) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && kMarks.find(c) != std::string_view::npos);
}

}  // namespace

bool connection_goes_on(std::string_view version, const std::vector<RawField>& fields) {
  bool keep_alive = false;
  for (const RawField& f : fields) {
    if (f.which != KeptField::connection) continue;
    for (std::string_view rest = f.value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view option = common::trim_blanks_and_tabs(rest.substr(0, comma));
      if (common::ascii_iequals(option, "close")) return false;
      if (common::ascii_iequals(option, "keep-alive")) keep_alive = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return version != "HTTP/1.0" || keep_alive;
}

bool HeadBounds::feed(char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !done_; ++i)
    if (!step(p[i])) return false;
  return true;
}

void HeadBounds::skip(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !done_; ++i) {
    char c = p[i];
    step(c);
  }
}

inline bool HeadBounds::step(char& c) {
  ++line_bytes_;
  const bool request_line = lines_ == 0;
  Refusal why = Refusal::none;
  std::string_view malformed;
  if (line_bytes_ > (request_line ? kMaxRequestLineBytes : kMaxHeaderLineBytes))
    why = request_line ? Refusal::request_line : Refusal::header_line;
  if (request_line && why == Refusal::none) request_line_ += c;
  if (request_line) {
    // A CR is only ever the start of a line end (RFC 9112, 2.2).
    if (previous_ == '\r' && c != '\n') malformed = kBareCarriageReturn;
  } else {
    malformed = field_step(c);
  }
  if (why == Refusal::none && !malformed.empty()) why = Refusal::malformed;
  if (c == '\n') {
    if (!request_line && line_bytes_ == 2 && previous_ == '\r') {
      // A line of CRLF alone ends the head, as the library reads it.
      done_ = true;
    } else if (!request_line) {
      field_bytes_ += line_bytes_;
      if ((++fields_ > kMaxHeaderFields || field_bytes_ > kMaxHeaderBytes) && why == Refusal::none)
        why = Refusal::header_fields;
    }
    ++lines_;
    line_bytes_ = 0;
  }
  previous_ = c;
  if (why == Refusal::none) return true;
  if (refusal_ == Refusal::none) {
    refusal_ = why;
    malformed_reason_ = malformed;
  }
  return false;
}

// One byte of a header line: its form checked, the colon of a Range or
// Expect line blanked, the values the edge reads kept. Returns why the
// line is refused, or nothing.
inline std::string_view HeadBounds::field_step(char& c) {
  if (line_bytes_ == 1) {
    part_ = Part::name;
    name_.clear();
    name_bytes_ = 0;
    watched_ = true;
    value_.reset();
    kept_.reset();
    expect_line_ = false;
  }
  if (previous_ == '\r' && line_bytes_ > 1) {
    // The byte after a CR ends the line, or the CR was a bare one.
    if (c != '\n') return part_ == Part::value ? kBadFieldValue : kBareCarriageReturn;
    end_field();
    return {};
  }
  if (part_ == Part::value) {
    if (c == '\r') return {};
    if (c == '\n') return kLineFeedAlone;
    if (c == '\0') return kBadFieldValue;
    if (value_ && (!expect_line_ || value_->size() < kMaxExpectValue)) *value_ += c;
    return {};
  }
  if (c == ':') {
    if (name_bytes_ == 0) return kBadFieldName;
    part_ = Part::value;
    if (!watched_) return {};
    for (const Named& n : kNamed) {
      if (n.name != name_) continue;
      if (n.name == kRange || n.name == kExpect) c = ' ';
      expect_line_ = n.name == kExpect;
      kept_ = n.kept;
      if (expect_line_ || kept_) value_.emplace();
    }
    return {};
  }
  if (token_char(c)) {
    ++name_bytes_;
    if (!watched_) return {};
    name_ += common::ascii_lower(c);
    // No watched name can follow: the name is not kept further.
    watched_ = std::any_of(std::begin(kNamed), std::end(kNamed),
                           [&](const Named& n) { return n.name.starts_with(name_); });
    return {};
  }
  if (line_bytes_ == 1) {
    if (c == '\r') return {};  // the head's end, when LF follows
    if (c == ' ' || c == '\t') return kFoldedLine;
    if (c == '\n') return kLineFeedAlone;
  }
  if (c == ' ' || c == '\t') return kBlankBeforeColon;
  if (c == '\r' || c == '\n') return kLineWithoutColon;
  return kBadFieldName;
}

// A header line ended well: its value, blanks around it trimmed, read.
void HeadBounds::end_field() {
  if (!value_) return;
  const std::string_view v = common::trim_blanks_and_tabs(*value_);
  if (expect_line_) {
    if (common::ascii_iequals(v, kContinue)) expects_continue_ = true;
  } else if (kept_) {
    raw_fields_.push_back({*kept_, std::string(v)});
  }
  value_.reset();
}

}  // namespace tarvo::http::detail
