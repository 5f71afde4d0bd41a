#include "http/detail/chunked_framing.hpp"

#include <algorithm>

#include "http/httpserver.hpp"

namespace tarvo::http::detail {
namespace {

// 15 hex digits (up to 2^60) are more than any body the server takes.
constexpr int kMaxSizeDigits = 15;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ChunkedFraming::feed(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (state_ == State::data) {
      // The data itself is not looked at.
      const std::uint64_t take = std::min<std::uint64_t>(left_, n - i);
      if (data_out_ != nullptr) data_out_->append(p + i, take);
      left_ -= take;
      i += take - 1;
      if (left_ == 0) state_ = State::data_end;
      continue;
    }
    if (!step(p[i])) return false;
  }
  return true;
}

// The end of a size line: data follows, or the body's last line.
bool ChunkedFraming::size_line_done() {
  state_ = left_ == 0 ? State::last : State::data;
  return true;
}

bool ChunkedFraming::in_size_line() const {
  return state_ == State::size || state_ == State::after_size || state_ == State::extension ||
         state_ == State::size_lf;
}

bool ChunkedFraming::step(char c) {
  if (in_size_line() && ++size_line_bytes_ > kMaxChunkSizeLineBytes) {
    size_line_too_long_ = true;
    return false;
  }
  switch (state_) {
    case State::size:
      if (const int v = hex_value(c); v >= 0) {
        // Leading zeros are valid and add nothing to the size: only the
        // digits from the first non-zero one on count against the digit
        // bound (the line's bytes bound them all).
        seen_digit_ = true;
        if ((digits_ > 0 || v != 0) && ++digits_ > kMaxSizeDigits) return false;
        left_ = left_ * 16 + static_cast<std::uint64_t>(v);
        return true;
      }
      if (!seen_digit_) return false;
      state_ = State::after_size;
      return step_after_size(c);
    case State::after_size:
      return step_after_size(c);
    case State::extension:
      if (c == '\r') {
        state_ = State::size_lf;
        return true;
      }
      return c != '\n';
    case State::size_lf:
      return c == '\n' && size_line_done();
    case State::data:
      return true;         // handled in feed()
    case State::data_end:  // the line end after a chunk's data
      if (c != '\r') return false;
      state_ = State::data_lf;
      return true;
    case State::data_lf:
      if (c != '\n') return false;
      state_ = State::size;
      digits_ = 0;
      seen_digit_ = false;
      size_line_bytes_ = 0;
      return true;
    case State::last:  // the empty line after the last chunk
      if (c != '\r') return false;
      state_ = State::last_lf;
      return true;
    case State::last_lf:
      if (c != '\n') return false;
      state_ = State::done;
      return true;
    case State::done:
      return false;
  }
  return false;
}

// Blanks after the size, then an extension or the line end.
bool ChunkedFraming::step_after_size(char c) {
  if (c == ' ' || c == '\t') return true;
  if (c == ';') {
    state_ = State::extension;
    return true;
  }
  if (c != '\r') return false;
  state_ = State::size_lf;
  return true;
}

}  // namespace tarvo::http::detail
