// The route table and the conventions every HTTP handler follows.
//
// Binding a handler (each subsystem, from one function that src/main.cpp calls
// before serving):
//
//   void register_admin_routes() {
//     tarvo::http::bind_route("/listtopics", [](tarvo::http::CounterStore& cs, const
//     tarvo::http::Request& req,
//                                         tarvo::http::Reply& reply) { listtopics(cs, req, reply);
//                                         });
//   }
//
// Only the paths of route_table(), 58 routes and the fallback "/", can be bound
// (anything else is a programmer error and throws). A table path without a
// bound handler, and every path not in the table, is answered by serveerror
// ("/"). Handlers run each on
// the thread of their connection; they may start tasks that outlive the request.
//
// The shape of every handler: bind, access check, TLS guard, busy mark, one
// domain call, render. The first four are one call, run_request_steps, with a
// RequestSteps naming the handler and where it departs from the usual steps
// (a handler that binds differently says so there, not by hand):
//
//   void consumefromstreamtopic(CounterStore&, const Request& req, Reply& reply) {
//     KafkaConsume rec;                                          // defaults set here
//     RequestSteps steps{.handler = "consumefromstreamtopic", .ship_tls_line = true};
//     steps.on_refused = [](AccessError) { core::log_error("... wrong token"); };
//     if (!run_request_steps(steps, req, reply, [&](FormBinder& b) {
//           b.text("tarvotoken", rec.tarvotoken).integer("enabletls", rec.enabletls) ...;
//         }, rec.tarvotoken, rec.enabletls))
//       return;                                  // 400 or a refusal already written
//     auto outcome = streams::consume(...);      // one domain call: std::expected<T, Error>
//     if (!outcome) return http::write_error(reply, replies::text(outcome.error()));
//     reply.write(render(*outcome));             // written as built, never a format pattern
//   }
//
// Error objects and "ERROR:" lines are written only through http/reply.hpp;
// their texts are named constants of the subsystem (its replies.hpp), chosen
// by one switch over the subsystem's error enum. Domain code never sees a
// Request or a Reply.
//
// Replies: status 200 unless a step says 400; plain text or hand-built JSON,
// labelled "text/plain; charset=utf-8" unless the handler sets Content-Type.
// A reply produced over time (endless batch loops) uses Reply::stream().
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/logline.hpp"
#include "http/reply.hpp"

namespace tarvo::http {

// The receiver of every handler: one value made at start-up with "i" and "j" at 0.
struct CounterStore {
  std::map<std::string, std::int64_t> counters{{"i", 0}, {"j", 0}};
};

// ---- route table ---------------------------------------------------------------

// A log line the request steps write for a handler; no line when text is empty.
struct StepLine {
  core::LogLevel level = core::LogLevel::Error;
  core::LogGate gate = core::LogGate::None;
  core::Ship ship = core::Ship::No;
  std::string_view text;
};

// The lines of a refused token: wrong_token when the token gives no role,
// not_admin when a user token calls an admin-only handler (the wrong_token
// line when not_admin has no text).
struct RefusalLines {
  StepLine wrong_token;
  StepLine not_admin;
};

struct RouteSpec {
  int number;                // place in registration order (the fallback "/" is 47)
  std::string_view path;     // e.g. "/listtopics"
  std::string_view handler;  // the handler's name, e.g. "listtopics"
  bool sets_busy;            // whether the handler marks the service busy
  // Logged by the request steps after a binding error's 400, the binder's
  // text appended ("createtopics Error=" + "invalid integer for ...").
  StepLine bind_error = {};
  // Logged by the request steps after a token refusal was written.
  RefusalLines refused = {};
};
// The table holds kRouteCount routes and, among them in registration order,
// the fallback "/", which answers every path that is not a route.
inline constexpr std::size_t kRouteCount = 58;
inline constexpr std::string_view kFallbackPath = "/";
const std::array<RouteSpec, kRouteCount + 1>& route_table();
// The table entry of a path, or nullptr.
const RouteSpec* find_route(std::string_view path);
// The table entry whose handler has this name, or nullptr.
const RouteSpec* find_handler(std::string_view handler);

// ---- requests and replies ------------------------------------------------------

// Form values of a request: body values before query values, each name's values
// in the order given.
class Form {
 public:
  // The first value given for a name (body before query), or nullopt.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of a name, body values first.
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string key, std::string value) {
    pairs_.emplace_back(std::move(key), std::move(value));
  }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses URL-encoded text ("a=1&b=x+y"). Errors quote the bad escape, e.g.
// invalid URL escape "%zz", or report a semicolon separator.
std::optional<std::string> parse_urlencoded(std::string_view text, Form& into);
// The form as URL-encoded text: keys in byte order (a key's values in the
// order given), unreserved bytes kept, space as "+", every other byte %XX.
std::string encode_urlencoded(const Form& form);

struct Request {
  std::string method;  // as sent: GET, POST, HEAD, OPTIONS, ...
  std::string path;    // decoded path, e.g. "/listtopics"
  std::string query;   // raw query text after "?" (may be empty)
  std::string body;    // raw body (POST/PUT/PATCH/DELETE)
  std::multimap<std::string, std::string, std::less<>> headers;  // names as sent
  std::string remote_addr;
  int remote_port = 0;
  const RouteSpec* route = nullptr;  // the table entry the path matched, if any

  // The form: the query's values and, for POST/PUT/PATCH with a URL-encoded
  // body, the body's values (body first). The error text on failure.
  std::optional<std::string> parse_form(Form& form) const;
  // A header value (first, name case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// Writes chunks of a streamed reply; write() is false once the client is gone.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual bool write(std::string_view chunk) = 0;
};

class Reply {
 public:
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // Sets a header, replacing any earlier value of the same name.
  void set_header(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
  // Appends text to the body exactly as given.
  void write(std::string_view text) { body.append(text); }
  // The same for a std::string the caller gives up (an rvalue): a first
  // write takes it whole instead of copying it.
  template <typename Text>
  requires std::is_same_v<Text, std::string>
  void write(Text&& text) {
    if (body.empty())
      body = std::move(text);
    else
      body.append(text);
  }
  // A reply produced over time: after the handler returns, producer runs on the
  // connection's thread and writes chunks until it returns or the client leaves.
  void stream(std::function<void(ReplyStream&)> producer) { streamer = std::move(producer); }
  std::function<void(ReplyStream&)> streamer;
};

using Handler = std::function<void(CounterStore&, const Request&, Reply&)>;

// Binds a handler to a path of the route table (before serving). Throws
// std::invalid_argument for a path that is not in the table.
void bind_route(std::string_view path, Handler handler);
// The bound handler of a path, or an empty function.
Handler bound_handler(std::string_view path);
// Forgets every binding (tests).
void unbind_all_routes_for_testing();

// Runs the route table for a request: the bound handler of its path, or
// serveerror. Catches handler exceptions (logged, answered 500).
void dispatch(CounterStore& store, Request& req, Reply& reply);

// The client address of a request: "X-Real-Ip" when not empty, else
// "X-Forwarded-For" when not empty, else the connection's remote address and
// port ("[addr]:port" for IPv6). Header names match without regard to case.
std::string ReadUserIP(const Request& request);

// ---- the common steps -------------------------------------------------------------

// Binds form values to record fields in table order: first value of a name,
// empty or missing keeps the default, the first integer that does not parse,
// or does not fit the field the handler uses, stops the binding with a text
// naming the key, e.g.
//   invalid integer for brokerport: "x7"
//   integer out of range for maxrows: "4294967297"
// A handler binds each integer into a field of the width it uses, so no value
// is ever narrowed after binding. The value is quoted with quote, backslash,
// control characters and bytes that are not UTF-8 escaped; a value past
// kMaxQuotedValueBytes is cut to its first bytes (whole characters) and the
// text says so:
//   invalid integer for count: "<its first 64 bytes>" (the first 64 of 102400 bytes)
inline constexpr std::size_t kMaxQuotedValueBytes = 64;
// A text quoted as the binder quotes a value (the rules above), for other
// refusals that name what the client sent.
std::string quote_value(std::string_view text);
class FormBinder {
 public:
  explicit FormBinder(const Form& form) : form_(form) {}
  FormBinder& text(std::string_view name, std::string& field);
  FormBinder& integer(std::string_view name, std::int64_t& field);
  FormBinder& integer(std::string_view name, int& field);
  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  const Form& form_;
  std::optional<std::string> error_;
};

// The integer parser's view of the text of form key `key`: the value, or the
// error text naming the key.
std::optional<std::string> parse_form_integer(std::string_view key, std::string_view text,
                                              std::int64_t min, std::int64_t max,
                                              std::int64_t& out);

// Steps 1 to 4: the handler's INFO line (quiet gate), the form (400 with the
// parser's text and a line end on failure), setCors, then the binding table
// (400 with the binder's text and a line end on failure). False when the
// reply is already complete.
bool begin_request(std::string_view handler_name, const Request& req, Reply& reply,
                   const std::function<void(FormBinder&)>& bind);

// The CORS headers of every handler but /areyoubusy.
void setCors(Reply& reply);

// ByHandler: the request steps check no token; the handler does, with its
// own answer (a token carried in an uploaded body).
enum class Access { AdminOnly, AnyRole, ByHandler };
// Why a token was refused; handlers log their own line per reason.
enum class AccessError { WrongToken, NotAdmin };
// Step 5: checks tarvotoken. On refusal writes the JSON answer (status 200) and
// returns the reason. admin_action: the action words of an admin endpoint, e.g.
// "retrieve stats" ("Only TARVO administrators can retrieve stats.  Contact...").
std::expected<void, AccessError> check_access(std::string_view token, Access access,
                                              std::string_view admin_action, Reply& reply);

// Step 6: with enabletls 1 and any of the three certificate settings empty, logs
// the ERROR line "<handler> - <message>." (shipped when ship says so), replies
// {"ERROR": "<message>"} and returns false.
bool tls_guard(std::string_view handler_name, std::int64_t enabletls, Reply& reply,
               bool ship_to_log_stream = false);

// A request refused for what it asks: status 400, {"ERROR":"<text>"} and the
// ERROR line "<handler> <text>".
void refuse_request(Reply& reply, std::string_view handler, std::string_view text);
// The refusal of a topic id that is no whole number: "Invalid topic id: <item>".
void refuse_topic_id(Reply& reply, std::string_view handler, std::string_view item);

// Step 7: BUSY, process-wide, atomic, never cleared.
void mark_busy(const Request& req);  // sets BUSY when the request's route sets it
void set_busy();
bool busy();
void reset_busy_for_testing();

// ---- the preamble: steps 1 to 7 in one call ----------------------------------------

// How a handler runs the common steps. The defaults are the usual handler:
// INFO line, form, CORS, binding, any valid token, TLS guard, busy by route.
// The lines logged for a binding error or a refused token are the route
// table's lines of the handler named here.
struct RequestSteps {
  std::string_view handler;  // first word of the INFO line and of the TLS guard line
  enum class Info { BeforeForm, AfterForm } info = Info::BeforeForm;
  bool nosniff = true;  // 400 replies carry X-Content-Type-Options
  Access access = Access::AnyRole;
  std::string_view admin_action = {};  // with Access::AdminOnly
  bool tls_guard = true;
  bool ship_tls_line = false;
  enum class Busy { ByRoute, Always, ByHandler } busy = Busy::ByRoute;
  // A form that cannot be parsed, after the 400.
  std::function<void(const std::string& error)> on_form_error = {};
  // A binding error of a batch loop's delegated call: when the request's URL
  // query names a non-empty topicidbatch, that value is stored here and the
  // steps go on with the values bound so far (no line, no 400).
  std::string* topicidbatch_from_query = nullptr;
  // A binding error: return true to go on with the values bound so far
  // instead of the route's line and the 400.
  std::function<bool(const std::string& error)> on_bind_error = {};
  // A refused token, after the refusal was written and the route's line logged.
  std::function<void(AccessError)> on_refused = {};
  // Checks of the bound record between the access check and the TLS guard;
  // false when it wrote the reply.
  std::function<bool(Reply&)> check = {};
};

// The steps of an administrators' handler: Access::AdminOnly (admin_action
// names what others are refused, e.g. "create topics"), no TLS guard among
// the steps (a handler that has one runs it itself after its checks), and
// the busy mark as given; most such handlers mark it themselves.
RequestSteps admin_steps(std::string_view handler, std::string_view admin_action,
                         RequestSteps::Busy busy = RequestSteps::Busy::ByHandler);

// Runs the steps for a request: token is the record field the binding fills
// with tarvotoken, enabletls the one it fills with enabletls (unused when the
// steps have no TLS guard: kNoEnabletls for a form without that key). False
// when the reply is already complete.
inline constexpr std::int64_t kNoEnabletls = 0;
bool run_request_steps(const RequestSteps& steps, const Request& req, Reply& reply,
                       const std::function<void(FormBinder&)>& bind, const std::string& token,
                       const std::int64_t& enabletls);
// Steps 1 and 2 alone (INFO line, form; 400 on failure), for a handler that
// looks at the form before the rest of the steps.
bool read_form(const RequestSteps& steps, const Request& req, Reply& reply, Form& form);
// The steps from CORS on, for a form read by read_form or made by the handler
// (a delegated call).
bool run_form_steps(const RequestSteps& steps, const Request& req, const Form& form, Reply& reply,
                    const std::function<void(FormBinder&)>& bind, const std::string& token,
                    const std::int64_t& enabletls);

// What handlers bind, for the endpoint reference check: while an observer is
// set on a thread, every FormBinder on that thread reports each key it binds
// (name, kind and the field's value before binding, which is the default) and
// run_form_steps reports the token rule. A key bound again (a handler that
// looks at the form before its steps) is reported once.
struct BoundKey {
  std::string name;
  bool integer = false;
  std::string default_value;
};
struct BindingObserver {
  std::vector<BoundKey> keys;
  std::optional<Access> access;  // once the steps ran
  std::optional<bool> tls_guard;
};
void observe_bindings_for_testing(BindingObserver* observer);

// Step 8: which start-up producer pair a request uses. The producer module maps
// this to its handles; only the pair opened at start-up exists.
enum class ProducerPair { Tls, Plain };
inline ProducerPair producer_pair_for(std::int64_t enabletls) {
  return enabletls == 1 ? ProducerPair::Tls : ProducerPair::Plain;
}

// ---- the service core's own handlers ----------------------------------------------

// Program arguments for /areyoubusy's program name (start-up records them).
void set_program_arguments(int argc, const char* const* argv);
void areyoubusy(CounterStore&, const Request&, Reply& reply);
void serveerror(CounterStore&, const Request&, Reply& reply);
inline constexpr std::string_view kServeErrorReply = "Dont understand what you want?\n";

}  // namespace tarvo::http
