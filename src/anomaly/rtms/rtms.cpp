/*
 * Runs one RTMS request from the encoded search terms to the sent scores. preprocessrtms decodes
 * the terms, reads and parses a window per stream, searches the windows, appends the results to
 * the window files and scores the files it touched. In plain mode there is one search per stream;
 * in entity mode each entity is searched in each stream. Undecodable terms, no usable stream name
 * or no entity ids end the run with an error before a window file is written.
 */
#include "anomaly/rtms/rtms.hpp"

#include <optional>

#include "common/split.hpp"
#include "common/text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "json/json.hpp"
#include "preprocess/topicids.hpp"

namespace tarvo::anomaly::rtms {
namespace {

// Unquotes "<text>" as a string literal with backslash escapes; nullopt when
// an escape is not one a string literal may hold.
std::optional<std::string> unquote(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; the error names the first bad byte's position.
std::expected<std::string, std::string> base64_decode(std::string_view in) {
  const auto bad = [](std::size_t at) {
    return std::unexpected("search text is not valid base64 (at byte " + std::to_string(at) + ")");
  };
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    int v[4];
    std::size_t pad = 0;
    for (int k = 0; k < 4; k++) {
      const std::size_t at = i + static_cast<std::size_t>(k);
      if (at >= in.size()) return bad(at == in.size() && k == 0 ? at : in.size());
      // Padding may stand only in the third and fourth place; earlier, "=" falls through to
      // base64_value, which rejects it. After a pad only padding may follow, so "TQ=A" fails at
      // byte 3.
      if (in[at] == '=' && k >= 2) {
        pad++;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return bad(at);
      v[k] = base64_value(in[at]);
      if (v[k] < 0) return bad(at);
    }
    // Only the last group may be padded: "TQ==TQ==" fails at byte 4.
    if (pad > 0 && i + 4 != in.size()) return bad(i + 4);
    // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5 and 46, joined to 0x4D616E, which is
    // "Man". Each pad takes one byte off the end, so "TWE=" gives "Ma" and "TQ==" gives "M".
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
    i += 4;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_searchterms(std::string_view value) {
  if (value.size() < 3) return std::unexpected("the search terms cannot be decoded");
  std::string v(value);
  // Form decoding turns "+" into a blank; base64 has no blank, so each one can be turned back.
  for (char& c : v)
    if (c == ' ') c = '+';
  // Drops two characters in front and one at the end, whatever they are: b'TWFu' leaves TWFu. The
  // length check above keeps size() - 3 from wrapping around.
  std::string inner = v.substr(2, v.size() - 3);
  std::string slashed;
  // unquote refuses "\/" as an escape, so it is reduced to "/" first; otherwise one escaped slash
  // would spoil the whole text.
  for (std::size_t i = 0; i < inner.size(); i++) {
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '/') {
      slashed += '/';
      i++;
    } else {
      slashed += inner[i];
    }
  }
  const auto unquoted = unquote(slashed);
  return base64_decode(unquoted ? *unquoted : std::string());
}

std::expected<void, RtmsError> preprocessrtms(const RtmsRequest& req, const RtmsServices& svc) {
  const std::string handler(kHandlerName);
  std::string search;
  if (req.searchterms.size() < 3) {
    const std::string msg = "the search terms cannot be decoded";
    core::log_error(handler + " " + msg);
    return std::unexpected(RtmsError{msg});
  }
  if (auto d = decode_searchterms(req.searchterms); d) {
    search = std::move(*d);
  } else {
    const std::string msg = "error=" + d.error();
    core::log_error(handler + " " + msg, core::LogGate::Quiet);
    return std::unexpected(RtmsError{msg});
  }

  std::vector<std::string> streams;
  for (auto& s : common::split(common::trim_white_space(req.rtmsstream), ',')) {
    // A refused name is logged and skipped while the others go on; it becomes an error only when
    // no stream is left.
    if (stream_name_allowed(s)) {
      streams.push_back(std::move(s));
    } else {
      // The name becomes part of a file path: it must stay one name in the folder.
      core::log_error(handler + " Invalid RTMS stream name=" + json::quote_text(s));
    }
  }
  const std::vector<std::string> entity_topics =
      common::split(common::trim_white_space(req.topicname), ',');
  const std::vector<std::string> groups = common::split(common::trim_white_space(search), '~');
  // Entity mode needs both the marker in the decoded terms and a topic name; with either missing
  // the plain search runs.
  const bool entity_mode = search.find("--entity--") != std::string::npos && !req.topicname.empty();

  if (req.topicid == -999) {
    core::log_info(handler + " ROLLBACK Stream(s) by " + std::to_string(req.maxrows) +
                   " offsets, with WindowSize=" + std::to_string(req.offset) + " offsets");
  } else {
    core::log_info(handler + " ROLLBACK Stream(s) for Topic=" +
                   (entity_mode ? req.topicname : req.rtmsstream) +
                   " with Topicid=" + std::to_string(req.topicid) + " by " +
                   std::to_string(req.maxrows) + " with WindowSize=" + std::to_string(req.offset));
  }
  if (streams.empty()) {
    const std::string msg = "No RTMS stream to search in rtmsstream";
    core::log_error(handler + " " + msg);
    return std::unexpected(RtmsError{msg});
  }

  std::string entity_read;
  if (entity_mode) entity_read = svc.read(WindowReadArgs{4, -999, entity_topics, &req});

  // One read per stream; each window is parsed once for all its groups.
  std::vector<SearchWindow> windows(streams.size());
  // svc.read is called from up to kLeafThreads threads at once and has to allow that. Each task
  // fills only its own window.
  core::rethrow_first(core::run_bounded(streams.size(), kLeafThreads, [&](std::size_t i) {
    windows[i].topic = streams[i];
    windows[i].window =
        parse_window(svc.read(WindowReadArgs{-77, req.topicid, {streams[i]}, &req}));
  }));
  const std::string entitytopic = req.topicname.empty() ? std::string("na") : req.topicname;
  if (svc.mark_busy) svc.mark_busy();

  // Shared by reference with every search of this request, also across threads.
  PatternCache patterns;
  std::vector<std::vector<Rtmsresult>> results;
  // Holds what the searches have in common; entity tasks copy it before setting uid and topic id,
  // so they do not disturb each other.
  GroupSearch base;
  base.rememberpastwindows = req.rememberpastwindows;
  base.patternscorethreshold = req.patternscorethreshold;
  base.entitytopic = entitytopic;
  base.now = svc.now;

  if (entity_mode) {
    const std::string wrapper = "{ \"Preprocessdata\":[" + entity_read + "]}";
    const auto ids = preprocess::parsetopicids(wrapper).first;
    if (ids.empty() || windows.empty()) {
      core::log_error(std::string(kNoEntities), core::LogGate::Quiet, core::Ship::Stream);
      return std::unexpected(RtmsError{std::string(kNoEntities)});
    }
    std::string list;
    for (auto id : ids) list += (list.empty() ? "" : " ") + std::to_string(id);
    core::log_info("Entity processing initiated with TIDs:");
    core::log_plain(list, core::LogGate::Quiet);
    // One slot per id keeps the order of the ids whichever task ends first; an id without a uid
    // leaves its slot empty and is dropped below.
    std::vector<std::optional<std::pair<std::int64_t, std::string>>> uids(ids.size());
    core::rethrow_first(core::run_bounded(ids.size(), kLeafThreads, [&](std::size_t i) {
      const std::string records = preprocess::parsetopicidsextractjsons(wrapper, ids[i]).first;
      const std::string_view marker = "~mainuid=";
      const auto at = records.find(marker);
      if (records.size() <= 1 || at == std::string::npos) return;
      // The uid runs from the marker to the next quote: ~mainuid=dev-7" gives dev-7. Without a
      // closing quote the rest of the records is taken.
      const auto from = at + marker.size();
      const auto end = records.find('"', from);
      uids[i] =
          std::pair{ids[i], records.substr(from, end == std::string::npos ? end : end - from)};
    }));
    std::vector<std::pair<std::int64_t, std::string>> entities;
    for (auto& u : uids)
      if (u) entities.push_back(std::move(*u));
    for (const auto& e : entities)
      core::log_info("Started Entity processing channel with UID=" + e.second);
    results.resize(entities.size() * windows.size());
    core::rethrow_first(core::run_bounded(results.size(), kLeafThreads, [&](std::size_t k) {
      // k runs through the windows of one entity before the next: with 2 entities and 3 windows, k
      // = 4 is entity 1 and window 1, counted from 0.
      const auto& e = entities[k / windows.size()];
      GroupSearch s = base;
      s.mainuid = e.second;
      s.topicid = e.first;
      results[k] = rtmstopicreads(windows[k % windows.size()], s, groups, patterns);
    }));
  } else {
    results.resize(windows.size());
    core::rethrow_first(core::run_bounded(windows.size(), kLeafThreads, [&](std::size_t i) {
      results[i] = rtmstopicreads(windows[i], base, groups, patterns);
    }));
  }
  // Empty only when no entity had a uid, which is not treated as an error.
  if (results.empty()) return {};
  const auto touched = writetortmsfiles(results, svc.files);
  if (touched.empty()) return {};
  // Has to follow the writing: it is given the paths of the files just appended to, not the
  // results in memory.
  const auto scores = computescores(touched, req.rememberpastwindows, req.patternscorethreshold,
                                    entitytopic, svc.max_windows);
  sendrtmstokafka(scores, req.preprocesstopic, search, svc.send, svc.times);
  return {};
}

}  // namespace tarvo::anomaly::rtms
