// RTMS text and regular-expression search over one stream window.
//
// A window (the window reader's stream-details text of option -77) is parsed
// once into its messages, lower-cased; every term group of the request then
// walks the parsed messages. A group is the text between two "~" of the
// decoded search text: terms separated by ",", white space around a term
// ignored; a leading "@" makes it an AND group (every term must hit), else one
// hit is enough.
//
// Literal terms are lower-cased with every "@" and "|" removed and found as
// substrings. "rgx:" terms are compiled case-insensitively from the term as
// written (after the entity replacement), so "\D" keeps its meaning and "a|b"
// stays an alternation; they run over the same lower-cased message, so found
// parts stay lower-case. A pattern that does not compile within the memory
// bound is no hit. Patterns are compiled once per request (PatternCache).
//
// The found text of a window is, per matching message in window order:
//   [Topic=<stream>][MessageFound=<parts>][UserSearch=<terms>][Partition=<p>,Offset=<o>];
// with the parts cut at the last UTF-8 character boundary within 3,000 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

namespace tarvo::anomaly::rtms {

inline constexpr std::size_t kFoundCap = 3000;
// Memory bound of one compiled pattern (RE2's max_mem).
inline constexpr std::int64_t kPatternMemory = 8 << 20;

// One searched group of one window.
struct Rtmsresult {
  std::int64_t topicid = -1;
  std::string mainuid = "-1";
  std::string entitytopic;
  std::string topic;
  std::string searchval;
  std::string searchtext;
  std::string datetimes;
  double result = 0;
  std::int64_t rememberpastwindows = 0;
  std::int64_t patternthresh = 0;
  double occurs = 0;
  std::string searchtermsdash;
};

// One message of a window.
struct WindowMessage {
  std::string text;  // "RTMSMessage" as text, lower-cased
  std::string partition;
  std::string offset;
};
struct ParsedWindow {
  std::vector<WindowMessage> messages;
};

// The window text wrapped as { "Preprocessdata":[...]} and read; a wrapper that
// does not read as a JSON object gives the ERROR line "gatherrtms Cannot parse
// JSON=..." (shipped to the log stream) and no messages.
ParsedWindow parse_window(std::string_view window_text);

// Compiled patterns of one request, shared by its tasks. A pattern that fails
// to compile is remembered as nullptr.
class PatternCache {
 public:
  const re2::RE2* get(std::string_view pattern);
  ~PatternCache();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled_;
};

// Lower-case of a text, code point by code point (non-ASCII letters too,
// unlike common::ascii_lower); bytes that are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view text);
// A number with two decimals ("1.00").
std::string fixed2(double v);
// text cut at the last UTF-8 character boundary within cap bytes.
std::string_view cut_utf8(std::string_view text, std::size_t cap);

struct Hit {
  int result = 0;
  std::string found;  // "(part)(part)..."
  std::string terms;  // "(term)(term)..."
};
// One message (lower-cased) against one group (entity replacement done).
Hit startsearch(std::string_view message, std::string_view group, PatternCache& patterns);

// (1, all non-overlapping matches joined by blanks) or (0, "").
std::pair<int, std::string> checkregex(std::string_view message, std::string_view term,
                                       PatternCache& patterns);
// Snippet of the literal term in the message, and the term with ";" as blanks.
std::pair<std::string, std::string> getfoundstrings(std::string_view message,
                                                    std::string_view term);

// Found text and number of matching messages of one group over a window.
std::pair<std::string, int> gatherrtms(const ParsedWindow& window, std::string_view group,
                                       std::string_view stream, PatternCache& patterns);

struct SearchWindow {
  std::string topic;  // the stream name as requested
  ParsedWindow window;
};
struct GroupSearch {
  std::int64_t rememberpastwindows = 0;
  std::int64_t patternscorethreshold = 0;
  std::string mainuid = "-1";
  std::int64_t topicid = -1;
  std::string entitytopic;
  // The time text of a result line (the log line's time layout).
  std::function<std::string()> now;
};
// One record per group that is not blank, in group order.
std::vector<Rtmsresult> rtmstopicreads(const SearchWindow& w, const GroupSearch& s,
                                       const std::vector<std::string>& groups,
                                       PatternCache& patterns);

}  // namespace tarvo::anomaly::rtms
