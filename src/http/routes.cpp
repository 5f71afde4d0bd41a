/*
 * Takes a request from its path to an answer. dispatch looks the path up in a constant route
 * table, picks a built-in or bound handler, runs it, and replaces the reply if the handler throws
 * or its reads missed data. Handlers share the steps here: read_form parses body and query into a
 * Form, then run_form_steps binds fields, checks token and TLS settings and marks the service
 * busy; false tells the handler to stop. bind_route must come before the requests it should serve.
 * Bindings, program name and busy flag are process-wide, while the binding observer is per thread.
 */
#include "http/routes.hpp"

#include "http/reply.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/batch_loop.hpp"
#include "core/failure_kind.hpp"
#include "core/gentoken/gentoken.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "json/json.hpp"

namespace tarvo::http {
namespace {

using core::LogGate;
using core::LogLevel;
using core::Ship;

// Whether a reply body is an error object: one JSON object with an "ERROR"
// member, which is how every handler answers a request it could not serve.
bool is_error_reply(std::string_view body) {
  // A body that is not JSON counts as no error object, so a plain line such as "ERROR: x" gives
  // false.
  const auto doc = json::parse(body);
  return doc && doc->is_object() && doc->contains("ERROR");
}

// The lines of the table, by level and where they go.
constexpr StepLine error(std::string_view text) {
  return {LogLevel::Error, LogGate::None, Ship::No, text};
}
constexpr StepLine error_s(std::string_view text) {  // shipped to the log stream
  return {LogLevel::Error, LogGate::None, Ship::Stream, text};
}
constexpr StepLine error_m(std::string_view text) {  // shipped and mailed
  return {LogLevel::Error, LogGate::None, Ship::StreamAndMail, text};
}
constexpr StepLine warn(std::string_view text) {
  return {LogLevel::Warn, LogGate::None, Ship::No, text};
}
constexpr StepLine info(std::string_view text) {
  return {LogLevel::Info, LogGate::Quiet, Ship::No, text};
}
// With one argument not_admin stays empty, and run_form_steps then logs wrong_token for a
// non-admin too.
constexpr RefusalLines refused(StepLine wrong_token, StepLine not_admin = {}) {
  return {wrong_token, not_admin};
}

// Each handler's lines are the texts its callers and operators already know;
// they differ from route to route on purpose and are kept byte for byte.
constexpr std::array<RouteSpec, kRouteCount + 1> kRoutes = {{
    {1, "/streamcorr", "streamcorr", true, error_s("streamcorr Error="),
     refused(error_s("streamcorr Token refused: Checktarvotoken found no role for the token"))},
    {2, "/streamquery", "streamqueryprocessing", true, error_s("streamqueryprocessing Error=")},
    {3, "/streamquerybatch", "streamqueryprocessingbatch", false,
     error_s("streamqueryprocessingbatch Error="),
     refused(error_s("streamqueryprocessingbatch Looks like you have the wrong token"))},
    {4, "/areyoubusy", "areyoubusy", false},
    {5, "/listtopics", "listtopics", true, error("listtopics "),
     refused(error("listtopics Token Error"))},
    {6, "/deletetopics", "deletetopics", true, error("deletetopics "),
     refused(error("deletetopics Token Error"))},
    {7, "/deactivatetopic", "deactivatetopics", true, error_s("Deactivatetopic Error: "),
     refused(error_s("Deactivatetopic Token Error"))},
    {8, "/activatetopic", "activatetopics", true, error_s("Activatetopic Error: "),
     refused(error("Activatetopic Token Error"))},
    {9, "/createtopics", "createtopics", true, error_s("createtopics Error="),
     refused(error("createtopics Looks like you have the wrong token."),
             error("createtopics Only TARVO administrators can create topics."))},
    {10,
     "/tarvostats",
     "tarvostats",
     true,
     {},
     refused(error("tarvostats looks like you have the wrong token"),
             warn("tarvostats Only tarvo admins can retrieve stats"))},
    {11,
     "/subscribeconsumer",
     "tarvosubscribe",
     true,
     {},
     refused(error("tarvosubscribe Wrong token"),
             error("tarvosubscribe Only TARVO administrators can subscribe users/companies"))},
    {12, "/unsubscribeconsumer", "tarvounsubscribe", true},
    {13, "/tarvokolptraining", "tarvokolptraining", true, error_m("tarvokolptraining Error=")},
    {14, "/tarvokolptrainingbatch", "tarvokolptrainingbatch", false,
     error_m("tarvokolptrainingbatch Error="),
     refused(error_s("tarvokolptrainingbatch Looks like you have the wrong token"))},
    {15, "/preprocessrtms", "preprocessrtms", true, error_m("preprocessrtms Error="),
     refused(error_s("preprocessrtms Token error: the token gives no role"))},
    {16, "/nlpsearchanomaly", "nlpsearchanomaly", true, error_s("nlpsearchanomaly Error="),
     refused(error_s("nlpsearchanomaly Token error: the token gives no role"))},
    {17, "/tarvokolppredict", "tarvokolppredict", true, error_s("tarvokolppredict Error="),
     refused(error_s("tarvokolppredict Looks like you have the wrong token"))},
    {18, "/tarvokolppredictbatch", "tarvokolppredictbatch", false,
     error_s("tarvokolppredictbatch Error="),
     refused(error_s("tarvokolppredictbatch Looks like you have the wrong token"))},
    {19, "/tarvokolppredictprocess", "tarvokolppredictprocess", true,
     error_s("tarvokolppredictprocess Error="),
     refused(error_s("tarvokolppredictprocess Looks like you have the wrong token"))},
    {20, "/chatgptstream", "chatgptstream", false, error_s("chatgptstream Error=")},
    {21, "/tarvokolpoptimize", "tarvokolpoptimize", true, error_s("tarvokolpoptimize Error="),
     refused(error_s("tarvokolpoptimize Looks like you have the wrong token"))},
    {22, "/tarvokolpoptimizebatch", "tarvokolpoptimizebatch", false,
     error_s("tarvokolpoptimizebatch Error="),
     refused(error_s("tarvokolpoptimizebatch Looks like you have the wrong token"))},
    {23, "/tarvozundaoptimize", "tarvozundaoptimize", true, error_s("tarvozundaoptimize Error="),
     refused(error("tarvozundaoptimize Looks like you have the wrong token. "),
             error("tarvozundaoptimize Only TARVO administrators can produce to topic."))},
    {24, "/producetotopic", "producetotopic", true, error_s("producetotopic Error="),
     refused(error_s("producetotopic Wrong token: the request was refused"))},
    {25, "/producetotopicbulk", "producetotopicbulk", true, error_s("producetotopicbulk Error="),
     refused(error_s("producetotopicbulk Looks like you have the wrong token"))},
    {26, "/consumefromtopic", "consumefromtopic", true, error_m("consumefromtopic Error="),
     refused(error_s("consumefromtopic Looks like you have the wrong token"))},
    {27, "/consumefromtopicbatch", "consumefromtopicbatch", false,
     error_s("consumefromtopicbatch Error="),
     refused(error_s("consumefromtopicbatch Looks like you have the wrong token"))},
    {28, "/consumefromstreamtopic", "consumefromstreamtopic", true,
     error_s("consumefromstreamtopic Error="),
     refused(error_s("consumefromstreamtopic Looks like you have the wrong token"))},
    {29, "/streamcluster", "streamcluster", true, error_s("streamcluster Error="),
     refused(error_s("streamcluster Token refused: Checktarvotoken found no role for the token"))},
    {30, "/consumergroupconsumefromtopic", "consumergroupconsumefromtopic", true,
     error_s("consumergroupconsumefromtopic Error="),
     refused(error("consumergroupconsumefromtopic Looks like you have the wrong token."))},
    {31, "/createconsumergroup", "createconsumergroup", true, error_s("createconsumergroup Error="),
     refused(error("createconsumergroup Looks like you have the wrong token."),
             error("createconsumergroup Only TARVO administrators can create consumer groups."))},
    {32, "/producetotopicstream", "producetotopicstream", true,
     error_m("producetotopicstream Error=")},
    {33, "/preprocesscustomjson", "preprocesscustomjson", true,
     error_s("preprocesscustomjson Error="),
     refused(error_s("preprocesscustomjson Looks like you have the wrong token"))},
    {34, "/preprocessproducetotopicstream", "preprocessproducetotopicstream", true,
     error_m("preprocessproducetotopicstream Error=")},
    {35, "/preprocessbatch", "preprocessbatch", true, error_m("preprocessbatch Error=")},
    {36, "/createjointopicstreams", "createjointopicstreams", true,
     error_m("createjointopicstreams Error="),
     refused(error_s("createjointopicstreams Looks like you have the wrong token."),
             warn("createjointopicstreams Only TARVO administrators can create topics."))},
    {37, "/createtrainingdata", "createtrainingdata", true, error_m("createtrainingdata Error="),
     refused(error_s("createtrainingdata Looks like you have the wrong token."),
             error_s("createtrainingdata Only TARVO administrators can create topics."))},
    {38, "/tarvoanomalytrain", "tarvoanomalytrain", true, error_s("tarvoanomalytrain "),
     refused(error_s("tarvoanomalytrain Token Error"))},
    {39, "/tarvoanomalypredict", "tarvoanomalypredict", true, error_s("tarvoanomalypredict "),
     refused(error_s("tarvoanomalypredict Token Error"))},
    {40, "/tarvoanomalytrainbatch", "tarvoanomalytrainbatch", false,
     error_s("tarvoanomalytrainbatch Error="),
     refused(error_s("tarvoanomalytrainbatch Looks like you have the wrong token"))},
    {41, "/tarvoanomalypredictbatch", "tarvoanomalypredictbatch", false,
     error_s("tarvoanomalypredictbatch Error="),
     refused(error_s("tarvoanomalypredictbatch Looks like you have the wrong token"))},
    {42, "/modifyconsumerdetails", "modifyconsumerdetails", true, error("modifyconsumerdetails "),
     refused(error("modifyconsumerdetails Token Error"))},
    {43, "/modifytopicdetails", "modifytopicdetails", true, error("modifytopicdetails "),
     refused(error("modifytopicdetails Token Error"))},
    {44, "/deactivategroup", "deactivategroup", true, info("deactivategroup "),
     refused(info("deactivategroup Token Error"))},
    {45, "/activategroup", "activategroup", true, error("activategroup Error: "),
     refused(error("activategroup Token Error"))},
    {46, "/tarvoalerts", "tarvoalerts", true},
    {47, "/", "serveerror", false},
    {48, "/batchconsumeractivate", "batchconsumeractivate", true, error("batchconsumeractivate "),
     refused(error("batchconsumeractivate Token Error"))},
    {49, "/batchproduceractivate", "batchproduceractivate", true, error("batchproduceractivate "),
     refused(error("batchproduceractivate Token Error"))},
    {50, "/getzundaalgos", "getzundaalgos", true, {}, refused(error("getzundaalgos wrong token"))},
    {51, "/consendemail", "consendemail", false, {}, refused(error("consendemail Token Error"))},
    {52,
     "/conautodisable",
     "conautodisable",
     false,
     {},
     refused(error("conautodisable Token Error"))},
    {53, "/conservicenow", "conservicenow", false, {}, refused(error("conservicenow Token Error"))},
    {54, "/prosendemail", "prosendemail", false, {}, refused(error("prosendemail Token Error"))},
    {55,
     "/proautodisable",
     "proautodisable",
     false,
     {},
     refused(error("proautodisable Token Error"))},
    {56, "/proservicenow", "proservicenow", false, {}, refused(error("proservicenow Token Error"))},
    {57, "/conegress", "conegress", false, {}, refused(error("conegress Token Error"))},
    {58, "/proingress", "proingress", false, {}, refused(error("proingress Token Error"))},
    {59, "/writestreamtobrokers", "writestreamtobrokers", true, error("writestreamtobrokers "),
     refused(error("writestreamtobrokers Looks like you have the wrong token."),
             error("writestreamtobrokers Only TARVO administrators can copy topics between "
                   "clusters."))},
}};

// Handlers by route path. Lookups share the lock, so requests do not wait for each other; changes
// to the map take it exclusively.
struct Bindings {
  std::shared_mutex mu;
  std::unordered_map<std::string_view, Handler> by_path;  // keys point into kRoutes
};
// A function-local static is built once, on first use, even with several threads, so a route can
// be bound while other globals are still being constructed.
Bindings& bindings() {
  static Bindings b;
  return b;
}

// Holds 0 or 1. set_busy raises it, and reset_busy_for_testing is the one place that lowers it.
std::atomic<int> g_busy{0};

std::mutex g_prog_mu;
std::string g_program_name;

// Gives 0 to 15 for a hex digit in either case and -1 for another character, so query_unescape can
// both test and convert with it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes a text the way the form parser's error messages show values: quote,
// backslash and control characters escaped, and every byte that is not part
// of well-formed UTF-8 written as \xNN, as the reply is UTF-8 text. A text
// past kMaxQuotedValueBytes is cut to a prefix of at most that many bytes
// (never inside a character) and says so after the closing quote, so a
// value of any length gives a short refusal.
std::string quote(std::string_view s) {
  std::string_view shown = s;
  if (s.size() > kMaxQuotedValueBytes) {
    // Walks whole characters from the start, since a cut inside a multi-byte one would leave bytes
    // that then show as \xNN. A malformed byte counts as length 1, so the walk moves on. With 2
    // bytes left below the limit and a 3-byte character next, the prefix ends 2 bytes short.
    std::size_t cut = 0;
    while (cut < kMaxQuotedValueBytes) {
      const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + cut;
      const std::size_t len =
          std::max<std::size_t>(common::utf8_sequence_length(p, s.size() - cut), 1);
      if (cut + len > kMaxQuotedValueBytes) break;
      cut += len;
    }
    shown = s.substr(0, cut);
  }
  std::string out = "\"";
  auto hex = [&out](unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", c);
    out += buf;
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          hex(c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (const std::size_t len = common::utf8_sequence_length(
                       reinterpret_cast<const unsigned char*>(shown.data()) + i, shown.size() - i);
                   len > 0) {
          out.append(shown.substr(i, len));
          // The loop's own ++i steps over one byte, so only the other len - 1 are skipped here.
          i += len - 1;
        } else {
          hex(c);
        }
    }
  }
  out += '"';
  // Both counts are bytes of the text as received, not of the escaped output, which can be longer.
  if (shown.size() < s.size())
    out += " (the first " + std::to_string(shown.size()) + " of " + std::to_string(s.size()) +
           " bytes)";
  return out;
}

// Decodes %XX and '+' into out; returns nullopt on success, else the error text. After a failure
// out may hold the part decoded so far, so it must not be used. s must not be a view of out,
// because out is cleared first.
std::optional<std::string> query_unescape(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has i + 2 equal to the size and is refused, while "%41"
      // passes and gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return "invalid URL escape " + quote(bad);
      }
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Last path element without trailing slashes: "/srv/app/" gives "app". An empty path gives ".".
std::string base_name(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  // A lone "/" is its own name; without the size test it would be stripped to nothing and come
  // back as ".".
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return std::string(p.empty() ? "." : p);
}

}  // namespace

std::string quote_value(std::string_view text) {
  return quote(text);
}

const std::array<RouteSpec, kRouteCount + 1>& route_table() {
  return kRoutes;
}

// Matches the whole path exactly, so "/listtopics/" finds nothing. The pointer goes into the
// constant table and stays valid, so callers may keep it.
const RouteSpec* find_route(std::string_view path) {
  for (const auto& r : kRoutes)
    if (r.path == path) return &r;
  return nullptr;
}

// Searches by handler name, which can differ from the path: "/subscribeconsumer" has
// "tarvosubscribe".
const RouteSpec* find_handler(std::string_view handler) {
  for (const auto& r : kRoutes)
    if (r.handler == handler) return &r;
  return nullptr;
}

// ---- forms ---------------------------------------------------------------------

std::optional<std::string_view> Form::first(std::string_view name) const {
  // The earliest pair wins among duplicates. A key present with an empty value gives an empty
  // view, not nullopt. The view points into this form and must not outlive it.
  for (const auto& [k, v] : pairs_)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Form::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : pairs_)
    if (k == name) out.emplace_back(v);
  return out;
}

// Adds each well-formed pair and carries on after a bad one, but returns just the first error.
// "a=1&b=%zz&c=3" adds a and c and returns the error for %zz, so a caller that wants all or
// nothing must drop the form on an error.
std::optional<std::string> parse_urlencoded(std::string_view text, Form& into) {
  std::optional<std::string> first_error;
  std::string key, value;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // The test runs on the raw text before decoding, so an encoded %3B is accepted inside a value.
    if (part.find(';') != std::string_view::npos) {
      if (!first_error) first_error = "invalid semicolon separator in query";
      continue;
    }
    // Skips the gap in "a=1&&b=2" or after a trailing '&'; neither is an error.
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A part without '=' is a key with an empty value.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (auto e = query_unescape(k, key)) {
      if (!first_error) first_error = std::move(e);
      continue;
    }
    if (auto e = query_unescape(v, value)) {
      if (!first_error) first_error = std::move(e);
      continue;
    }
    into.add(key, value);
  }
  return first_error;
}

namespace {
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Plain char may be signed, and a negative value shifted right would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      // '+' lands here too and becomes %2B (0x2B splits into 2 and 11), so decoding does not turn
      // it into a space.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}
}  // namespace

std::string encode_urlencoded(const Form& form) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& kv : form.pairs()) sorted.push_back(&kv);
  // Stable, so values of one key keep their form order: b=2, a=9, b=1 gives a=9&b=2&b=1. Only
  // pointers move; the form itself stays unsorted.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* kv : sorted) {
    // A written pair leaves at least its '=' in out, so the separator is right even when the first
    // key and value are both empty.
    if (!out.empty()) out += '&';
    append_escaped(out, kv->first);
    out += '=';
    append_escaped(out, kv->second);
  }
  return out;
}

// Names compare without regard to ASCII case and the first match wins. A missing header and an
// empty one look the same to the caller.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::ascii_iequals(k, name)) return v;
  return "";
}

// Body pairs go in before query pairs, so Form::first prefers the body for a key present in both.
// Both sources are parsed even if the first has an error, and the body's error is the one returned
// when both fail.
std::optional<std::string> Request::parse_form(Form& form) const {
  std::optional<std::string> err;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string ct = header("Content-Type");
    // Drops parameters and case, so "Application/X-WWW-Form-Urlencoded; charset=utf-8" still
    // counts as a form. Without a ';' find gives npos and the whole value stays.
    std::string media = common::ascii_lower(ct.substr(0, ct.find(';')));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(0, 1);
    // Another media type, such as JSON, leaves the body unparsed here; the query still fills the
    // form.
    if (media == "application/x-www-form-urlencoded") err = parse_urlencoded(body, form);
  }
  if (auto qerr = parse_urlencoded(query, form); qerr && !err) err = std::move(qerr);
  return err;
}

// Removes each header of that name, in whatever case, before appending, so the reply ends up with
// exactly one. erase already returns the next element, hence no ++it on that branch.
void Reply::set_header(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (common::ascii_iequals(it->first, name))
      it = headers.erase(it);
    else
      ++it;
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::ascii_iequals(k, name)) return v;
  return "";
}

// ---- binding ---------------------------------------------------------------------

std::optional<std::string> parse_form_integer(std::string_view key, std::string_view text,
                                              std::int64_t min, std::int64_t max,
                                              std::int64_t& out) {
  // Accepts an optional sign and decimal digits, with no spaces, prefix or fraction. min and max
  // are inclusive. out is written only on success, so the caller's value survives an error.
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return "invalid integer for " + std::string(key) + ": " + quote(text); };
  // A sign alone ends here too, not just an empty text.
  if (digits.empty()) return syntax();
  for (char c : digits)
    if (c < '0' || c > '9') return syntax();
  // Accumulate as a negative number so the most negative value fits.
  std::int64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d = c - '0';
    // Tested before multiplying, as signed overflow is undefined. The division truncates towards
    // zero, which gives the smallest v that still fits. For v = -922337203685477580 and d = 8 the
    // limit equals v, so the digit is taken and v becomes the minimum; for d = 9 the limit is
    // -922337203685477579, v is below it, and the number overflows.
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
      overflow = true;
      break;
    }
    v = v * 10 - d;
  }
  if (!overflow && !negative) {
    // The minimum has no positive counterpart: 9223372036854775808 is out of range without a minus
    // sign and fits with one.
    if (v == std::numeric_limits<std::int64_t>::min())
      overflow = true;
    else
      v = -v;
  }
  if (overflow || v < min || v > max)
    return "integer out of range for " + std::string(key) + ": " + quote(text);
  out = v;
  return std::nullopt;
}

namespace {
// Per thread, so an observer does not see bindings made on other threads. It is not owned: it must
// live until it is replaced or reset to nullptr.
thread_local BindingObserver* t_binding_observer = nullptr;

// A key bound twice is recorded once, with the default of its first binding.
void observe_key(std::string_view name, bool integer, std::string default_value) {
  BindingObserver* o = t_binding_observer;
  if (o == nullptr) return;
  for (const BoundKey& k : o->keys)
    if (k.name == name) return;
  o->keys.push_back({std::string(name), integer, std::move(default_value)});
}
}  // namespace

void observe_bindings_for_testing(BindingObserver* observer) {
  t_binding_observer = observer;
}

FormBinder& FormBinder::text(std::string_view name, std::string& field) {
  // Recorded before the error test, so keys after a failed one are listed too, and before the
  // assignment, while field still holds its default. Testing the pointer here spares the copy of
  // the default when nobody observes.
  if (t_binding_observer != nullptr) observe_key(name, false, field);
  if (error_) return *this;
  auto v = form_.first(name);
  // An empty value counts as absent, so "topic=" keeps the default.
  if (v && !v->empty()) field = std::string(*v);
  return *this;
}

FormBinder& FormBinder::integer(std::string_view name, std::int64_t& field) {
  if (t_binding_observer != nullptr) observe_key(name, true, std::to_string(field));
  // After the first error later bindings do nothing: that error is the one reported, and the
  // fields after it keep their defaults.
  if (error_) return *this;
  auto v = form_.first(name);
  if (!v || v->empty()) return *this;
  std::int64_t parsed = 0;
  if (auto e = parse_form_integer(name, *v, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), parsed)) {
    error_ = std::move(e);
    return *this;
  }
  field = parsed;
  return *this;
}

FormBinder& FormBinder::integer(std::string_view name, int& field) {
  if (t_binding_observer != nullptr) observe_key(name, true, std::to_string(field));
  if (error_) return *this;
  auto v = form_.first(name);
  if (!v || v->empty()) return *this;
  std::int64_t parsed = 0;
  // The limits of int are applied while the value is still 64 bits wide, so the cast below cannot
  // change it. With a 32-bit int, 3000000000 is refused here but accepted by the other overload.
  if (auto e = parse_form_integer(name, *v, std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max(), parsed)) {
    error_ = std::move(e);
    return *this;
  }
  field = static_cast<int>(parsed);
  return *this;
}

namespace {
void log_step_line(const StepLine& line, std::string_view detail = {}) {
  // An empty text is how a route says it logs nothing at this step, as the row of "/tarvoalerts"
  // does.
  if (line.text.empty()) return;
  std::string message(line.text);
  message += detail;
  core::log_line(line.level, line.gate, message, line.ship);
}

// Replaces the body and Content-Type written so far, so the client gets only the error line.
void reply_bad_request(Reply& reply, std::string_view text, bool nosniff = true) {
  reply.status = 400;
  reply.body.assign(text);
  reply.body += '\n';
  reply.set_header("Content-Type", "text/plain; charset=utf-8");
  if (nosniff) reply.set_header("X-Content-Type-Options", "nosniff");
}
}  // namespace

// A shorter sequence than run_request_steps, with no token, TLS or busy step. On false the 400 is
// already in reply.
bool begin_request(std::string_view handler_name, const Request& req, Reply& reply,
                   const std::function<void(FormBinder&)>& bind) {
  core::log_info(handler_name, core::LogGate::Quiet);
  Form form;
  // setCors comes after this, so the answer to an unreadable form gets no CORS headers here, while
  // the answer to a failed bind does.
  if (auto err = req.parse_form(form)) {
    reply_bad_request(reply, *err);
    return false;
  }
  setCors(reply);
  FormBinder binder(form);
  if (bind) bind(binder);
  if (!binder.ok()) {
    reply_bad_request(reply, binder.error());
    return false;
  }
  return true;
}

// token and enabletls are references because bind fills the variables behind them, and they are
// read only afterwards. Pass the very std::string and std::int64_t that bind writes to: an
// argument of another type would become a temporary made before bind runs, and the checks would
// see the old value.
bool run_request_steps(const RequestSteps& steps, const Request& req, Reply& reply,
                       const std::function<void(FormBinder&)>& bind, const std::string& token,
                       const std::int64_t& enabletls) {
  Form form;
  return read_form(steps, req, reply, form) &&
         run_form_steps(steps, req, form, reply, bind, token, enabletls);
}

bool read_form(const RequestSteps& steps, const Request& req, Reply& reply, Form& form) {
  if (steps.info == RequestSteps::Info::BeforeForm)
    core::log_info(steps.handler, core::LogGate::Quiet);
  if (auto err = req.parse_form(form)) {
    reply_bad_request(reply, *err, steps.nosniff);
    // The 400 is already in reply when the hook runs.
    if (steps.on_form_error) steps.on_form_error(*err);
    return false;
  }
  return true;
}

// The order matters: bind fills token and enabletls, then come the token check, the handler's own
// check and the TLS guard. The busy flag is last, so a request refused in these steps does not
// mark the service busy.
bool run_form_steps(const RequestSteps& steps, const Request& req, const Form& form, Reply& reply,
                    const std::function<void(FormBinder&)>& bind, const std::string& token,
                    const std::int64_t& enabletls) {
  // Noted at the start, so the observer learns the access and guard settings even when a later
  // step refuses the request.
  if (BindingObserver* o = t_binding_observer) {
    o->access = steps.access;
    o->tls_guard = steps.tls_guard;
  }
  setCors(reply);
  if (steps.info == RequestSteps::Info::AfterForm)
    core::log_info(steps.handler, core::LogGate::Quiet);
  // Serves only the route's log lines. A handler name that is not in the table gives null, and the
  // steps run without those lines.
  const RouteSpec* route = find_handler(steps.handler);
  FormBinder binder(form);
  if (bind) bind(binder);
  if (!binder.ok()) {
    // A hook that returns true takes the error as handled. The steps then go on with the fields
    // bound before the error, while the failed field and those after it keep their defaults.
    bool go_on = steps.on_bind_error && steps.on_bind_error(binder.error());
    // Otherwise a non-empty topicidbatch in the query alone, with the body ignored, lets the
    // request go on despite the bind error. It is copied to the caller's variable here because the
    // binder may have stopped before reaching it.
    if (!go_on && steps.topicidbatch_from_query != nullptr) {
      Form query;
      if (!parse_urlencoded(req.query, query))
        if (auto batch = query.first("topicidbatch"); batch && !batch->empty()) {
          *steps.topicidbatch_from_query = std::string(*batch);
          go_on = true;
        }
    }
    if (!go_on) {
      if (route != nullptr) log_step_line(route->bind_error, binder.error());
      reply_bad_request(reply, binder.error(), steps.nosniff);
      return false;
    }
  }
  if (steps.access != Access::ByHandler) {
    if (auto access = check_access(token, steps.access, steps.admin_action, reply); !access) {
      if (route != nullptr) {
        const RefusalLines& lines = route->refused;
        // A route without a second line logs its wrong-token line for a non-admin as well.
        log_step_line(access.error() == AccessError::NotAdmin && !lines.not_admin.text.empty()
                          ? lines.not_admin
                          : lines.wrong_token);
      }
      if (steps.on_refused) steps.on_refused(access.error());
      return false;
    }
  }
  if (steps.check && !steps.check(reply)) return false;
  if (steps.tls_guard && !tls_guard(steps.handler, enabletls, reply, steps.ship_tls_line))
    return false;
  // ByRoute follows the route that dispatch matched, Always sets the flag whatever the table says,
  // and ByHandler leaves it to the handler.
  switch (steps.busy) {
    case RequestSteps::Busy::ByRoute:
      mark_busy(req);
      break;
    case RequestSteps::Busy::Always:
      set_busy();
      break;
    case RequestSteps::Busy::ByHandler:
      break;
  }
  return true;
}

void setCors(Reply& reply) {
  reply.set_header("Access-Control-Allow-Origin", "*");
  reply.set_header("Access-Control-Allow-Credentials", "true");
  reply.set_header("Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT");
  reply.set_header("Access-Control-Allow-Headers",
                   "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, "
                   "X-Requested-With, Content-Type, Access-Control-Request-Method, "
                   "Access-Control-Request-Headers");
}

std::expected<void, AccessError> check_access(std::string_view token, Access access,
                                              std::string_view admin_action, Reply& reply) {
  // An empty role means the token was refused. AdminOnly needs the role "admin" exactly; another
  // access value accepts whatever role is not empty. A refusal is written to the body and leaves
  // the status as it was.
  std::string role = core::Checktarvotoken(token);
  if (role.empty()) {
    reply.write(kWrongTokenReply);
    return std::unexpected(AccessError::WrongToken);
  }
  if (access == Access::AdminOnly && role != "admin") {
    reply.write(admin_only_reply(admin_action));
    return std::unexpected(AccessError::NotAdmin);
  }
  return {};
}

bool tls_guard(std::string_view handler_name, std::int64_t enabletls, Reply& reply,
               bool ship_to_log_stream) {
  // True means go on. Just the value 1 turns the check on, and it tests only that the three
  // settings are filled in, not that the files exist.
  if (enabletls != 1) return true;
  if (!core::setting("SSL_CLIENT_CERT_FILE").empty() &&
      !core::setting("SSL_CLIENT_KEY_FILE").empty() &&
      !core::setting("SSL_SERVER_CERT_FILE").empty())
    return true;
  std::string line(handler_name);
  line += " - ";
  line += kTlsGuardMessage;
  line += '.';
  core::log_error(line, core::LogGate::None,
                  ship_to_log_stream ? core::Ship::Stream : core::Ship::No);
  write_spaced_error(reply, kTlsGuardMessage);
  return false;
}

RequestSteps admin_steps(std::string_view handler, std::string_view admin_action,
                         RequestSteps::Busy busy) {
  RequestSteps steps{.handler = handler, .access = Access::AdminOnly, .admin_action = admin_action};
  // With the guard off, run_form_steps does not look at enabletls.
  steps.tls_guard = false;
  steps.busy = busy;
  return steps;
}

// Unlike reply_bad_request, this answers with an ERROR object and logs the same text under the
// handler's name.
void refuse_request(Reply& reply, std::string_view handler, std::string_view text) {
  reply.status = 400;
  write_error(reply, text);
  core::log_error(std::string(handler) + " " + std::string(text));
}

void refuse_topic_id(Reply& reply, std::string_view handler, std::string_view item) {
  refuse_request(reply, handler, core::invalid_id_text(item));
}

// Relies on dispatch having set req.route; with a null route the flag is left alone.
void mark_busy(const Request& req) {
  if (req.route != nullptr && req.route->sets_busy) set_busy();
}
void set_busy() {
  // The release pairs with the acquire in busy(): a thread that sees 1 also sees what this thread
  // wrote before setting it.
  g_busy.store(1, std::memory_order_release);
}
bool busy() {
  return g_busy.load(std::memory_order_acquire) == 1;
}
void reset_busy_for_testing() {
  g_busy.store(0);
}

// ---- route bindings -----------------------------------------------------------------

void bind_route(std::string_view path, Handler handler) {
  // Checking against the table makes a misspelt path fail at binding time instead of leaving a
  // route that no request reaches.
  const RouteSpec* r = find_route(path);
  if (r == nullptr)
    throw std::invalid_argument("bind_route: " + std::string(path) + " is not in the route table");
  auto& b = bindings();
  std::unique_lock lk(b.mu);
  // The key is r->path and not the argument, because the map stores views and the caller's string
  // may be gone after this call. Binding a path again replaces its handler.
  b.by_path.insert_or_assign(r->path, std::move(handler));
}

Handler bound_handler(std::string_view path) {
  auto& b = bindings();
  std::shared_lock lk(b.mu);
  auto it = b.by_path.find(path);
  // Returns a copy, so the handler runs without the lock and a later rebinding cannot destroy it
  // in mid-call. An empty Handler means nothing is bound.
  return it == b.by_path.end() ? Handler{} : it->second;
}

void unbind_all_routes_for_testing() {
  auto& b = bindings();
  std::unique_lock lk(b.mu);
  b.by_path.clear();
}

void dispatch(CounterStore& store, Request& req, Reply& reply) {
  // Set before the handler runs, because mark_busy reads it.
  req.route = find_route(req.path);
  Handler h;
  if (req.route != nullptr) {
    // Routes 4 and 47 skip the lookup, so a handler bound to "/areyoubusy" or "/" has no effect.
    if (req.route->number == 4)
      h = areyoubusy;  // the service core's own endpoints need no binding
    else if (req.route->number != 47)
      h = bound_handler(req.route->path);
  }
  // Covers unknown paths, "/" and table routes with nothing bound.
  if (!h) h = serveerror;
  try {
    // Must exist before the handler is called, so that the handler's reads fall within its scope.
    core::ReadLossScope reads;
    h(store, req, reply);
    // The body is parsed as JSON last, and so only when a read was lost. A reply with a streamer
    // is left as it is.
    if (reads.lost() && !reply.streamer && !is_error_reply(reply.body)) {
      // A reply made from a read that missed partitions would pass part of a
      // window (or none) for the whole answer. A handler that already answers
      // its own error for the failed read keeps it: callers know those texts.
      core::log_error(std::string(req.route ? req.route->handler : "serveerror") + " " +
                      std::string(core::kReadLostText));
      // Only the body is replaced; the status and headers set by the handler stay.
      reply.body.clear();
      write_error(reply, core::kReadLostText);
    }
  } catch (const std::exception& e) {
    core::log_error(std::string(req.route ? req.route->handler : "serveerror") +
                    " - internal error: " + core::failure_kind(e));
    // A fresh Reply drops the half-written body and the headers, CORS ones included. The client
    // gets a general text, while the kind of failure goes to the log.
    reply = Reply{};
    reply.status = 500;
    reply.write(error_line(kInternalError) + "\n");
  } catch (...) {
    core::log_error(std::string(req.route ? req.route->handler : "serveerror") +
                    " - internal error");
    reply = Reply{};
    reply.status = 500;
    reply.write(error_line(kInternalError) + "\n");
  }
}

// ---- the service core's handlers ------------------------------------------------------

void set_program_arguments(int argc, const char* const* argv) {
  std::lock_guard lk(g_prog_mu);
  // The first argument wins over the program path: for "tarvo /opt/run.bin" the name is "run.bin".
  // If neither is there, the name stays as it was.
  if (argc > 1 && argv[1] != nullptr)
    g_program_name = base_name(argv[1]);
  else if (argc > 0 && argv[0] != nullptr)
    g_program_name = base_name(argv[0]);
}

void areyoubusy(CounterStore&, const Request&, Reply& reply) {
  std::string program;
  {
    // Copied under the lock in a block of its own, so the lock is released before the rest of the
    // reply is built.
    std::lock_guard lk(g_prog_mu);
    program = g_program_name.empty() ? std::string(program_invocation_short_name) : g_program_name;
  }
  std::string cwd;
  char buf[4096];
  // Fails, for one, when the path does not fit in buf. The error text then takes the directory's
  // place.
  if (::getcwd(buf, sizeof buf) != nullptr) {
    cwd = buf;
  } else {
    cwd = "getwd: " + common::lower_errno_text(errno);
  }
  // The reply is one comma-separated line whose last field joins directory and program, such as
  // tarvo,no,host1,8000,linux,/srv/app/run.bin.
  reply.write(busy() ? "tarvo,yes," : "tarvo,no,");
  reply.write(core::setting("MAINHOST"));
  reply.write(",");
  reply.write(std::to_string(core::setting_int("MAINPORT", 0)));
  reply.write(",");
  reply.write(core::setting("MAINOS"));
  reply.write(",");
  reply.write(cwd);
  reply.write("/");
  reply.write(program);
}

void serveerror(CounterStore&, const Request&, Reply& reply) {
  setCors(reply);
  reply.write(kServeErrorReply);
}

namespace {
std::string remote_address(const std::string& addr, int port) {
  // An address with colons gets brackets, so that the colon before the port cannot be taken for
  // part of it.
  if (addr.find(':') != std::string::npos) return "[" + addr + "]:" + std::to_string(port);
  return addr + ":" + std::to_string(port);
}
}  // namespace

std::string ReadUserIP(const Request& request) {
  std::string value = request.header("X-Real-Ip");
  if (!value.empty()) return value;
  value = request.header("X-Forwarded-For");
  if (!value.empty()) return value;
  return remote_address(request.remote_addr, request.remote_port);
}

}  // namespace tarvo::http
