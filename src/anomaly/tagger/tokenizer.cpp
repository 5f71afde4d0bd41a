/*
 * Cuts valid UTF-8 text into word tokens in one pass from left to right. tokenize finds the runs
 * between separators and gives each to a single Splitter. The Splitter stacks closing marks,
 * writes opening marks straight to the output, splits what remains inside, and then unwinds the
 * stack, so tokens come out in text order. The caller's lexicon callback decides whether a final
 * dot or a leading apostrophe belongs to the word. The Splitter only refers to the output vector
 * and the callback, so both must outlive it.
 */
#include "anomaly/tagger/tokenizer.hpp"

#include <array>

#include "common/text.hpp"

namespace tarvo::anomaly::detail {
namespace {

constexpr std::string_view kLeftSingle = "\xE2\x80\x98";   // U+2018
constexpr std::string_view kRightSingle = "\xE2\x80\x99";  // U+2019
constexpr std::string_view kLeftDouble = "\xE2\x80\x9C";   // U+201C
constexpr std::string_view kRightDouble = "\xE2\x80\x9D";  // U+201D
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026
constexpr std::string_view kInvertedQuestion = "\xC2\xBF";
constexpr std::string_view kInvertedExclamation = "\xC2\xA1";

// Abbreviations are short; longer texts are never looked up, which keeps the
// peeling of trailing dots linear however long a chunk is.
constexpr std::size_t kMaxAbbreviation = 32;

// These tests know ASCII only and ignore the locale; a byte of a multi-byte character is neither
// digit nor letter, so an address holding one is not taken as an e-mail.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_alnum(char c) {
  return is_digit(c) || is_alpha(c);
}

// Length of the code point starting at s[i] and its value (s is valid UTF-8).
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // No bounds are checked here: the valid UTF-8 precondition is what guarantees the bytes after
  // the lead byte.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  if (b < 0xE0) {
    len = 2;
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if (b < 0xF0) {
    len = 3;
    // E2 80 99 gives 0x2000 | 0 | 0x19, which is U+2019.
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  len = 4;
  return ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

// Blanks, Unicode spaces and control characters all separate tokens.
bool is_separator(char32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
  // U+200B and U+FEFF have no width but still separate, so a byte order mark does not stick to the
  // first word.
  return cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200B) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

bool is_email(std::string_view w) {
  std::size_t at = w.find('@');
  if (at == std::string_view::npos || at == 0 || w.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : w.substr(0, at)) {
    if (!is_alnum(c) && std::string_view("._%+-'").find(c) == std::string_view::npos) return false;
  }
  std::string_view domain = w.substr(at + 1);
  if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
      domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : domain) {
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool is_url(std::string_view w) {
  for (std::string_view p : {"http://", "https://", "ftp://", "www."}) {
    if (w.size() > p.size() && common::ascii_istarts_with(w, p)) return true;
  }
  return false;
}

// "U.S.", "e.g.", "J.": letters each followed by a dot (one letter: a capital).
bool is_letter_dot_abbreviation(std::string_view w) {
  // Letter and dot pairs have an even length, which also keeps w[i + 1] inside the view.
  if (w.size() < 2 || w.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < w.size(); i += 2) {
    if (!is_alpha(w[i]) || w[i + 1] != '.') return false;
  }
  return w.size() > 2 || is_upper(w[0]);
}

bool is_abbreviation(std::string_view w, const KnownWord& known) {
  if (w.size() > kMaxAbbreviation) return false;
  if (is_letter_dot_abbreviation(w)) return true;
  // Without a callback no word is known, and only the letter and dot pattern can keep a dot.
  if (!known || !known(w)) return false;
  // The statistics also hold a few sentence-final words with their full stop
  // ("days."): a lower-case word whose bare form is known loses its dot.
  std::string_view bare = w.substr(0, w.size() - 1);
  // "Corp." keeps its dot for its capital. "days." loses it when "days" is known too.
  return is_upper(w[0]) || bare.find('.') != std::string_view::npos || !known(bare);
}

class Splitter {
 public:
  Splitter(std::vector<std::string>& out, const KnownWord& known) : out_(out), known_(known) {}

  // For ("Hello!") the stack receives ), " and !, the output receives ( and ", then Hello, and the
  // unwinding adds !, " and ).
  void chunk(std::string_view c) {
    // Closing material comes off the end first, so that the front and the
    // clitic checks see the word itself.
    tail_.clear();
    while (!c.empty()) {
      // Tested before the single dot, or an ellipsis would come off as three tokens.
      if (c.size() >= 3 && c.ends_with("...")) {
        take_tail(c, 3);
      } else if (c.ends_with(kEllipsis) || c.ends_with(kRightDouble) || c.ends_with(kRightSingle)) {
        take_tail(c, 3);
      } else if (c.size() > 1 &&
                 std::string_view(")]}\",;:!?'%").find(c.back()) != std::string_view::npos) {
        // The size test leaves a lone mark in place: of "!!" one is stacked here and core writes
        // the other.
        take_tail(c, 1);
      } else if (c.size() > 1 && c.back() == '.') {
        // An abbreviation ends the peeling with its dot in place: "U.S.," gives "U.S." and ",".
        if (is_abbreviation(c, known_)) break;
        take_tail(c, 1);
      } else {
        break;
      }
    }
    while (!c.empty()) {
      if (c.starts_with("``")) {
        take_head(c, 2);
      } else if (c.starts_with(kLeftDouble) || c.starts_with(kLeftSingle)) {
        take_head(c, 3);
      } else if (c.starts_with(kInvertedQuestion) || c.starts_with(kInvertedExclamation)) {
        take_head(c, 2);
      } else if (c.size() > 1 &&
                 std::string_view("([{\"`$").find(c.front()) != std::string_view::npos) {
        take_head(c, 1);
      } else if (c.size() > 1 && c.front() == '\'' && !is_known(c) && !is_clitic(c)) {
        // An apostrophe comes off as an opening quote only if the lexicon lacks the word and it is
        // no bare clitic, so a known "'em" and a lone "'s" stay whole.
        take_head(c, 1);
      } else {
        break;
      }
    }
    // Nothing is left when the chunk was only marks such as "...".
    if (!c.empty()) core(c);
    for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) out_.emplace_back(*it);
  }

 private:
  void take_tail(std::string_view& c, std::size_t n) {
    // The views point into the caller's text, and n must not exceed the size of c.
    tail_.push_back(c.substr(c.size() - n));
    c.remove_suffix(n);
  }
  void take_head(std::string_view& c, std::size_t n) {
    out_.emplace_back(c.substr(0, n));
    c.remove_prefix(n);
  }
  bool is_known(std::string_view w) const { return known_ && w.size() <= 64 && known_(w); }

  static bool is_clitic(std::string_view w) {
    for (std::string_view c : {"'s", "'re", "'ll", "'ve", "'m", "'d", "'t"}) {
      if (w.size() == c.size() && common::ascii_istarts_with(w, c)) return true;
    }
    return false;
  }

  // The chunk without its outer punctuation: split inside where needed.
  void core(std::string_view c) {
    // Checked before the inner split, which would cut a URL at its ":" or "?".
    if (is_email(c) || is_url(c)) {
      out_.emplace_back(c);
      return;
    }
    std::size_t start = 0;
    std::size_t i = 0;
    auto flush = [&](std::size_t end) {
      if (end > start) word(c.substr(start, end - start));
    };
    // The scan steps by bytes, yet cannot cut a character: each mark starts with an ASCII byte or
    // a lead byte, never with a continuation byte.
    while (i < c.size()) {
      char ch = c[i];
      std::size_t len = 0;
      if (c.substr(i).starts_with("...")) {
        len = 3;
      } else if (c.substr(i).starts_with("--")) {
        len = 2;
      } else if (c.substr(i).starts_with(kEllipsis)) {
        len = 3;
      } else if (std::string_view("()[]{}\";!?").find(ch) != std::string_view::npos) {
        len = 1;
      } else if ((ch == ',' || ch == ':') &&
                 !(i > 0 && i + 1 < c.size() && is_digit(c[i - 1]) && is_digit(c[i + 1]))) {
        // Digits on both sides keep "1,000" and "10:30" whole, while "a,b" gives three tokens.
        len = 1;
      }
      if (len == 0) {
        ++i;
        continue;
      }
      flush(i);
      out_.emplace_back(c.substr(i, len));
      i += len;
      start = i;
    }
    flush(c.size());
  }

  // One word: "n't" and the clitics come off its end.
  void word(std::string_view w) {
    // Each form with the ASCII apostrophe and with U+2019, "n't" first.
    static constexpr std::array<std::string_view, 14> kEndings = {"n't",
                                                                  "'s",
                                                                  "'re",
                                                                  "'ll",
                                                                  "'ve",
                                                                  "'m",
                                                                  "'d",
                                                                  "n\xE2\x80\x99t",
                                                                  "\xE2\x80\x99s",
                                                                  "\xE2\x80\x99re",
                                                                  "\xE2\x80\x99ll",
                                                                  "\xE2\x80\x99ve",
                                                                  "\xE2\x80\x99m",
                                                                  "\xE2\x80\x99"
                                                                  "d"};
    // Every ending holds an apostrophe: a word without one keeps whole.
    if (w.find('\'') != std::string_view::npos || w.find(kRightSingle) != std::string_view::npos) {
      // The strict size test leaves at least one byte of the word. Only one ending comes off:
      // "don't" gives "do" and "n't", "wouldn't've" gives "wouldn't" and "'ve".
      for (std::string_view ending : kEndings) {
        if (w.size() > ending.size() && common::ascii_iends_with(w, ending)) {
          out_.emplace_back(w.substr(0, w.size() - ending.size()));
          out_.emplace_back(w.substr(w.size() - ending.size()));
          return;
        }
      }
    }
    out_.emplace_back(w);
  }

  std::vector<std::string>& out_;
  const KnownWord& known_;
  std::vector<std::string_view> tail_;
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text, const KnownWord& known) {
  std::vector<std::string> out;
  out.reserve(text.size() / 5 + 1);
  Splitter splitter(out, known);
  std::size_t i = 0;
  // npos means that no chunk is open.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t len = 1;
    char32_t cp = decode(text, i, len);
    if (is_separator(cp)) {
      if (start != std::string_view::npos) {
        splitter.chunk(text.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last chunk has no separator behind it to close it.
  if (start != std::string_view::npos) splitter.chunk(text.substr(start));
  return out;
}

}  // namespace tarvo::anomaly::detail
