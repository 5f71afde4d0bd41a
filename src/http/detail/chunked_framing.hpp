// The framing of a chunked request body (RFC 9112, 7.1), checked byte by
// byte as the body goes to the HTTP library. Internal to the edge.
//
// The library decodes the body, but leniently: it reads a size line such as
// "5zz" or " 5" as 5, and a line after a chunk's data other than CRLF ends the
// body there, so it could end a body where the client did not. It also holds
// a size line whole until its end comes, so a line of endless zeros or blanks
// would be held as it arrives: each size line (zeros, digits, blanks,
// extension and CRLF together) is bounded by kMaxChunkSizeLineBytes, refused
// at the first byte over. Every line ends in CRLF; chunk extensions are
// skipped; trailer fields are not taken (nor does the library take them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::http::detail {

class ChunkedFraming {
 public:
  // False once the bytes seen so far cannot begin a chunked body.
  bool feed(const char* p, std::size_t n);
  // Whether the refusal was a size line past its bound.
  bool size_line_too_long() const { return size_line_too_long_; }
  // The fewest bytes still to come before the body can end, once the size of
  // the chunk being read is known: the rest of its data, the line end after
  // it and the last chunk with its empty line. 0 in a size line, where
  // nothing is known yet.
  std::uint64_t least_to_come() const {
    // "\r\n" after the data, then "0\r\n\r\n".
    constexpr std::uint64_t kAfterData = 7;
    if (state_ == State::data) return left_ + kAfterData;
    if (state_ == State::data_end) return kAfterData;
    if (state_ == State::data_lf) return kAfterData - 1;
    return 0;
  }
  // Whether the body has ended whole.
  bool done() const { return state_ == State::done; }
  // How many bytes may be read next without reading past the body's end:
  // the rest of a chunk's data, else one.
  std::uint64_t readable() const { return state_ == State::data ? left_ : 1; }
  // Where the chunks' data goes as it is fed, from now on; nullptr: nowhere.
  void keep_data(std::string* out) { data_out_ = out; }

 private:
  enum class State {
    size,
    after_size,
    extension,
    size_lf,
    data,
    data_end,
    data_lf,
    last,
    last_lf,
    done
  };

  bool size_line_done();
  bool in_size_line() const;
  bool step(char c);
  bool step_after_size(char c);

  State state_ = State::size;
  int digits_ = 0;                   // significant digits of the size being read
  bool seen_digit_ = false;          // any digit of it, a leading zero too
  std::uint64_t left_ = 0;           // the size being read, then the data still to come
  std::size_t size_line_bytes_ = 0;  // of the size line being read, its CRLF included
  bool size_line_too_long_ = false;
  std::string* data_out_ = nullptr;
};

}  // namespace tarvo::http::detail
