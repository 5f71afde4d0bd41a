/*
 * Searches the messages of a window for groups of terms, a term being literal text or, after
 * "rgx:", a regular expression. parse_window turns the window's JSON into lower-cased messages;
 * rtmstopicreads fills the entity into each group, prepares the group once and runs it over them.
 * A test that builds no text comes first, and found text is built only for messages that pass it.
 * Prepared groups point at expressions owned by a PatternCache, which has to outlive them.
 */
#include "anomaly/rtms/search.hpp"

#include <re2/re2.h>
#include <utf8proc.h>
#include <cstdio>
#include <cstring>

#include "common/split.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"

namespace tarvo::anomaly::rtms {
namespace {

bool has_rgx(std::string_view text) {
  return unicode_lower(text).find("rgx:") != std::string::npos;
}

// The pattern of an "rgx:" term: the text after its first "rgx:" (any case), trimmed.
std::string_view pattern_of(std::string_view term) {
  const auto at = unicode_lower(term).find("rgx:");
  if (at == std::string::npos) return {};
  // Cut from the term as written, because lower-casing a pattern can change its meaning, as with
  // \S and \s.
  return common::trim_white_space(term.substr(at + 4));
}

std::string remove_chars(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

// A group made ready once: its terms with their literal forms and patterns.
struct Term {
  std::string literal;  // lower-cased, "@" and "|" removed, trimmed
  std::string shown;    // "(term)" text of a literal hit: ";" as blanks
  std::string written;  // the trimmed term as written (the "(term)" text of a pattern hit)
  // Owned by the PatternCache; null for a plain term and for a pattern that does not compile.
  const re2::RE2* re = nullptr;
  bool rgx = false;
};
struct PreparedGroup {
  std::vector<Term> terms;
  bool and_group = false;
};

// Splits the group at commas and readies each term's literal and pattern. The caller passes
// and_group because, once an entity is filled in, the text may begin with an "@" that the user's
// group did not have.
PreparedGroup prepare(std::string_view group, bool and_group, PatternCache& patterns) {
  PreparedGroup g;
  g.and_group = and_group;
  std::string_view body = common::trim_white_space(group);
  // The AND marker is no part of the first term.
  if (!body.empty() && body.front() == '@') body.remove_prefix(1);
  std::vector<std::string_view> pieces = common::split_views(body, ',');
  // "rgx:(a,b)" splits into "rgx:(a" and "b)"; the pattern "(a" does not compile, so the group
  // becomes the single term "rgx:(a,b)".
  if (body.size() > 4 && has_rgx(body)) {
    for (auto piece : pieces) {
      if (piece.size() > 4 && has_rgx(piece) && patterns.get(pattern_of(piece)) == nullptr) {
        // A pattern holding commas stays whole.
        pieces = {body};
        // The assignment replaced the vector this loop walks, so the loop has to end at once.
        break;
      }
    }
  }
  for (auto piece : pieces) {
    Term t;
    const std::string_view term = common::trim_white_space(piece);
    t.written = std::string(term);
    t.literal = std::string(common::trim_white_space(remove_chars(unicode_lower(term), "@|")));
    t.shown = t.literal;
    for (char& c : t.shown)
      if (c == ';') c = ' ';
    t.rgx = has_rgx(term);
    if (t.rgx) t.re = patterns.get(pattern_of(term));
    g.terms.push_back(std::move(t));
  }
  return g;
}

// Position of a literal term in a message. glibc's memmem skips through the
// text by byte pairs; std::string_view::find stops at every byte equal to the
// term's first one, which in log text is most of them for common letters.
std::size_t find_literal(std::string_view message, std::string_view term) {
  // An empty term is found at 0 in every message and so counts as a hit.
  if (term.empty()) return 0;
  const void* at = ::memmem(message.data(), message.size(), term.data(), term.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - message.data());
}

// Gives the hit with up to 20 bytes on each side: in a long message a 6-byte term at 50 yields
// bytes 30 to 75. Brackets are dropped and ";" and "," become blanks, as gather_prepared delimits
// its own text with these characters.
std::string snippet(std::string_view message, std::size_t p, std::size_t n) {
  const std::size_t from = p > 20 ? p - 20 : 0;
  const std::size_t to = std::min(p + n + 20, message.size());
  std::string out;
  out.reserve(to - from);
  for (char c : message.substr(from, to - from)) {
    if (c == '[' || c == ']') continue;
    out += (c == ';' || c == ',') ? ' ' : c;
  }
  const auto kept = common::trim_white_space(out);
  return std::string(kept);
}

// Every non-overlapping match, joined by blanks; an empty match right after
// the previous match is skipped so the walk always advances.
std::string all_matches(std::string_view message, const re2::RE2& re) {
  std::string out;
  std::size_t pos = 0;
  std::size_t last_end = std::string_view::npos;
  bool first = true;
  // "a*" on "baac" matches empty at 0, "aa" at 1, and empty at 3 and 4. The match at 3 touches the
  // end of "aa" and is skipped, so the result is " aa ".
  while (pos <= message.size()) {
    re2::StringPiece m;
    if (!re.Match(re2::StringPiece(message.data(), message.size()), pos, message.size(),
                  re2::RE2::UNANCHORED, &m, 1))
      break;
    const std::size_t start = static_cast<std::size_t>(m.data() - message.data());
    const std::size_t end = start + m.size();
    if (!(m.empty() && start == last_end)) {
      if (!first) out += ' ';
      out.append(m.data(), m.size());
      first = false;
    }
    last_end = end;
    if (end > pos) {
      pos = end;
    } else {
      // An empty match at pos would be found again, so step over one whole UTF-8 character, or one
      // byte where the length is 0. At the end of the text the step ends the loop.
      const auto len = pos < message.size()
                           ? common::utf8_sequence_length(
                                 reinterpret_cast<const unsigned char*>(message.data()) + pos,
                                 message.size() - pos)
                           : 1;
      pos += len == 0 ? 1 : len;
    }
  }
  return out;
}

// Whether the group matches the message, building no text: an AND group
// stops at its first miss, an OR group at its first hit. Most messages of a
// window match no group, so the found text is built only for those that do.
bool group_matches(std::string_view message, const PreparedGroup& g) {
  // Without this, an AND group with no terms would match every message.
  if (g.terms.empty()) return false;
  for (const Term& t : g.terms) {
    const bool hit = find_literal(message, t.literal) != std::string_view::npos ||
                     (t.re != nullptr && re2::RE2::PartialMatch(message, *t.re));
    if (hit && !g.and_group) return true;
    if (!hit && g.and_group) return false;
  }
  return g.and_group;
}

// Tries the pattern only when the literal is not found. All terms are walked, so found can hold
// text although result is 0: the AND group "@fail,root" on "login fail" has one hit of two and
// found "(login fail)".
Hit search_prepared(std::string_view message, const PreparedGroup& g) {
  Hit h;
  std::size_t hits = 0;
  for (const Term& t : g.terms) {
    const auto p = find_literal(message, t.literal);
    if (p != std::string_view::npos) {
      hits++;
      h.found += "(" + snippet(message, p, t.literal.size()) + ")";
      h.terms += "(" + t.shown + ")";
    } else if (t.re != nullptr && re2::RE2::PartialMatch(message, *t.re)) {
      hits++;
      core::log_info("checkregex Match Found");
      h.found += "(" + all_matches(message, *t.re) + ")";
      h.terms += "(" + t.written + ")";
    }
  }
  h.result = hits > 0 && (!g.and_group || hits == g.terms.size()) ? 1 : 0;
  return h;
}

// Null gives an empty text. A float with a whole value loses its fraction, so 5.0 reads "5" like
// the integer.
std::string text_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d)) && d > -9.2e18 && d < 9.2e18)
      return std::to_string(static_cast<long long>(d));
  }
  return v.dump();
}

}  // namespace

// ASCII skips the decoding. Other characters are mapped one code point to one code point, and a
// byte that starts no sequence is copied unchanged.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      i++;
      continue;
    }
    const auto len = common::utf8_sequence_length(p + i, text.size() - i);
    if (len == 0) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(len), &cp);
    common::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
    i += len;
  }
  return out;
}

std::string fixed2(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Returns a view into text, which the caller must keep alive. With a cap of 2, "aé" is cut to "a",
// since byte 2 continues the character begun at byte 1.
std::string_view cut_utf8(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
  return text.substr(0, end);
}

PatternCache::~PatternCache() = default;

// The lock spans the compile, so tasks asking for the same pattern at once compile it a single
// time. The pointer refers to the RE2 object, not to the map entry, and stays valid while the
// cache holds it.
const re2::RE2* PatternCache::get(std::string_view pattern) {
  std::lock_guard lock(mu_);
  auto it = compiled_.find(std::string(pattern));
  if (it != compiled_.end()) return it->second.get();
  re2::RE2::Options opt;
  // A failing pattern is an ordinary answer, since prepare tries out comma pieces, so RE2 is told
  // not to log it.
  opt.set_log_errors(false);
  opt.set_case_sensitive(false);
  opt.set_max_mem(kPatternMemory);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opt);
  // The failure is stored as null, so a bad pattern is not compiled again on the next call.
  if (!re->ok()) re.reset();
  const re2::RE2* out = re.get();
  compiled_.emplace(std::string(pattern), std::move(re));
  return out;
}

// Wrapping turns a run of comma-separated objects into one array, and an empty text into an empty
// one. Text that does not parse is logged and gives no messages; elements of another shape are
// passed over one by one.
ParsedWindow parse_window(std::string_view window_text) {
  ParsedWindow w;
  std::string wrapped = "{ \"Preprocessdata\":[";
  wrapped += window_text;
  wrapped += "]}";
  auto doc = json::parse(wrapped);
  if (!doc || !doc->is_object()) {
    core::log_error("gatherrtms Cannot parse JSON=" + (doc ? std::string() : doc.error().message),
                    core::LogGate::None, core::Ship::Stream);
    return w;
  }
  const auto& data = (*doc)["Preprocessdata"];
  if (!data.is_array()) return w;
  for (const auto& element : data) {
    if (!element.is_object()) continue;
    const auto d = element.find("StreamTopicDetails");
    if (d == element.end() || !d->is_object()) continue;
    const auto reads = d->find("TopicReads");
    if (reads == d->end() || !reads->is_array()) continue;
    for (const auto& m : *reads) {
      if (!m.is_object()) continue;
      WindowMessage wm;
      const auto msg = m.find("RTMSMessage");
      // Lower-cased once here, as all groups search the same text. A read without RTMSMessage
      // stays in the list with an empty text.
      wm.text = unicode_lower(msg == m.end() ? std::string() : text_of(*msg));
      const auto part = m.find("Partition");
      const auto off = m.find("Offset");
      wm.partition = part == m.end() ? "" : text_of(*part);
      wm.offset = off == m.end() ? "" : text_of(*off);
      w.messages.push_back(std::move(wm));
    }
  }
  return w;
}

// Prepares the group anew on each call. The message is not lower-cased here, so literal terms miss
// upper-case text unless the caller has done that.
Hit startsearch(std::string_view message, std::string_view group, PatternCache& patterns) {
  const auto t = common::trim_white_space(group);
  return search_prepared(message, prepare(group, !t.empty() && t.front() == '@', patterns));
}

std::pair<int, std::string> checkregex(std::string_view message, std::string_view term,
                                       PatternCache& patterns) {
  if (!has_rgx(term)) return {0, ""};
  const re2::RE2* re = patterns.get(pattern_of(term));
  if (re == nullptr || !re2::RE2::PartialMatch(message, *re)) return {0, ""};
  core::log_info("checkregex Match Found");
  return {1, all_matches(message, *re)};
}

// Compares the term exactly as given and returns its display form even when nothing is found.
std::pair<std::string, std::string> getfoundstrings(std::string_view message,
                                                    std::string_view term) {
  std::string shown(term);
  for (char& c : shown)
    if (c == ';') c = ' ';
  const auto p = message.find(term);
  if (p == std::string_view::npos) return {"", shown};
  return {snippet(message, p, term.size()), shown};
}

namespace {
// count is the number of matching messages, not of term hits. A match adds, for example,
// "[Topic=logs][MessageFound=(login fail)][UserSearch=(fail)][Partition=0,Offset=12];". The cap
// applies to each message, so the whole text can be longer.
std::pair<std::string, int> gather_prepared(const ParsedWindow& window, const PreparedGroup& g,
                                            std::string_view stream) {
  std::string found;
  int count = 0;
  for (const auto& m : window.messages) {
    if (!group_matches(m.text, g)) continue;
    const Hit h = search_prepared(m.text, g);
    count++;
    found += "[Topic=";
    found += stream;
    found += "][MessageFound=";
    found += cut_utf8(h.found, kFoundCap);
    found += "][UserSearch=";
    found += h.terms;
    found += "][Partition=" + m.partition + ",Offset=" + m.offset + "];";
  }
  return {found, count};
}
}  // namespace

std::pair<std::string, int> gatherrtms(const ParsedWindow& window, std::string_view group,
                                       std::string_view stream, PatternCache& patterns) {
  core::log_info("[gatherrtms]");
  const auto t = common::trim_white_space(group);
  return gather_prepared(window, prepare(group, !t.empty() && t.front() == '@', patterns), stream);
}

// Yields one result for each group that is not blank, even when nothing matches, so a quiet window
// still leaves a record.
std::vector<Rtmsresult> rtmstopicreads(const SearchWindow& w, const GroupSearch& s,
                                       const std::vector<std::string>& groups,
                                       PatternCache& patterns) {
  core::log_info("[rtmstopicreads]");
  std::vector<Rtmsresult> out;
  for (const auto& g : groups) {
    if (g.empty()) continue;
    Rtmsresult r;
    // Keeps the user's group with "--entity--" unfilled. Commas become ":" because score_lines
    // splits result lines at commas.
    r.searchtermsdash = g;
    for (char& c : r.searchtermsdash)
      if (c == ',') c = ':';
    r.searchval = remove_chars(g, ",");
    std::string t;
    std::string_view and_text;
    const std::string_view placeholder = "--entity--";
    const std::string_view with = s.mainuid == "-1" ? std::string_view() : s.mainuid;
    // Goes on after the placeholder in g, so an entity that itself holds "--entity--" is not
    // expanded again. With mainuid "-1" the placeholder is simply removed.
    for (std::size_t pos = 0;;) {
      const auto at = g.find(placeholder, pos);
      t.append(g, pos, at == std::string::npos ? std::string::npos : at - pos);
      if (at == std::string::npos) break;
      t += with;
      pos = at + placeholder.size();
    }
    if (s.mainuid == "-1") {
      and_text = t;
    } else {
      core::log_info("rtmstopicreads Entity replaced: " + t);
      // The user's group decides on AND: "--entity--,fail" with the entity "@bob" becomes
      // "@bob,fail" but stays an OR group, and prepare drops the "@".
      and_text = g;
    }
    // A group of nothing but the placeholder is blank without an entity; searched as an empty term
    // it would hit every message.
    if (common::trim_white_space(t).empty()) continue;
    const auto a = common::trim_white_space(and_text);
    const PreparedGroup pg = prepare(t, !a.empty() && a.front() == '@', patterns);
    core::log_info("[gatherrtms]");
    auto [found, count] = gather_prepared(w.window, pg, w.topic);
    r.topicid = s.topicid;
    r.mainuid = s.mainuid;
    r.entitytopic = s.entitytopic;
    r.topic = w.topic;
    r.datetimes = s.now ? s.now() : std::string();
    r.rememberpastwindows = s.rememberpastwindows;
    r.patternthresh = s.patternscorethreshold;
    r.occurs = count;
    if (count >= 1) {
      r.searchtext = std::move(found);
      r.result = 1;
    } else {
      r.searchtext = "na";
      r.result = 0;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tarvo::anomaly::rtms
