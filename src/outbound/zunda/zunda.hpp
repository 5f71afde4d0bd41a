// Client of the ZUNDA algorithm servers.
//
// getzundaservers() reads the configured servers once (start-up) into the
// fail-over list; the walk tries them in list order until one answers.
// callzunda() asks for a prediction or for optimal values and extends the
// answer into a record; callzundalist() relays one listed server's algorithm
// list. All calls share one process-wide HTTP client with connect and total
// time-outs (ZUNDA_TIMEOUT_SECONDS, default 60), so a hung server fails like a
// refused one and the walk goes on.
//
// A reply counts as an answer only when it can be read whole and the record
// built from it is one JSON object; anything else (garbage, empty, cut off,
// larger than the cap) is reported as unreadable and the next server is tried.
// The algorithm-server token never reaches a log line: logged URLs carry
// twenty asterisks in its place.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/outbound_http.hpp"

namespace tarvo::outbound {

// What went wrong in a call to the algorithm servers. The client writes no
// reply: the endpoint that made the call turns each error into the client's
// text (zunda_error_text, wrapped by the HTTP edge).
enum class ZundaError {
  BackupTried,      // a server of the walk could not be reached; the next one is tried
  Unreadable,       // a server's reply could not be read or used
  NoneReached,      // the walk ended without an answer
  NotListed,        // the list call named a server that is not configured
  Unreachable,      // the list call's server could not be reached
  NoServersListed,  // nothing is configured: the client is told nothing
  NoHost,           // the list call named no server: the client is told nothing
};

// The client's text of an error; empty for the errors the client is not told.
std::string_view zunda_error_text(ZundaError error);

// Where the errors for the caller's reply go, as they happen (a failed server
// of a walk, then the final error). Calls made for one request may report
// from several tasks: the writer must be safe for that.
using ReplyWriter = std::function<void(ZundaError)>;

// The entry of a list without servers.
inline constexpr std::string_view kNoZundaServers = "No ZUNDA servers found";

// Reads ZUNDA_ALGORITHM_SERVER[_PORT|_MICROSERVICE] and the numbered family
// 1..10000 (stopping at the first gap) into the list.
void getzundaservers();
// The list: "server,port,micro" entries ("na" for no micro-service), or the
// marker entry alone.
std::vector<std::string> zundaservers();

struct ZundaServer {
  std::string server;  // base address, scheme included
  int port = 0;
  std::string micro;  // empty: none
};
// server:port[/micro]/?query
std::string zunda_url(const ZundaServer& s, std::string_view query);

struct ZundaAnswer {
  ZundaServer server;
  std::string body;
};

// How one caller reports a walk: its ERROR lines and the check of a body.
struct ZundaWalk {
  std::string log_name;            // the caller's name, first word of its lines
  std::string url_prefix;          // logged before each GET: log_name + url_prefix + URL
  std::string connect_error_line;  // after log_name, for a failed request
  std::string read_error_line;     // after log_name, for an unreadable body
  // True when the body is usable; false counts as unreadable.
  std::function<bool(const std::string& body)> acceptable;
};

// Tries the listed servers in order with the query. masked_query is the same
// query with the token masked, for the log. Each failed server is reported to
// failed (BackupTried or Unreadable); NoneReached when no server answered.
std::expected<ZundaAnswer, ZundaError> zunda_failover(const std::string& query,
                                                      const std::string& masked_query,
                                                      const ReplyWriter& failed,
                                                      const ZundaWalk& walk);

// Where a successful callzunda reports the bytes it produced: topic, the
// answering server, the record's size and the caller's client address
// (nullopt: no request). The usage writers live above this client, so
// start-up installs them here (persist::record_zunda_write); without an
// installed recorder nothing is recorded.
using ZundaUsageRecorder =
    std::function<void(const std::string& topic, const ZundaServer& server, std::size_t bytes,
                       const std::optional<std::string>& client_address)>;
void install_zunda_usage_recorder(ZundaUsageRecorder recorder);

// One request for a record.
struct ZundaRecordRequest {
  std::string inputdata;
  std::string zundatoken;
  std::string topic;  // usage topic of the write
  int getoptimal = 0;
  std::string producerid;
  std::string algokey;
  std::optional<std::string> client_address;  // nullopt: no request
  std::string vkey;                           // the key the record will be sent under
};

// A prediction (getoptimal 0) or the optimal values (getoptimal 1) as a
// record ending in "ProducerId" and "kafkakey". Failed servers of the walk go
// to failed as they happen; the result's error is the final one. On success
// the write is handed to the installed usage recorder as usage of `topic`
// through the answering server from the request's client address.
std::expected<std::string, ZundaError> zunda_record(const ZundaRecordRequest& request,
                                                    const ReplyWriter& failed);

// zunda_record with its arguments in a row: the record, or empty on failure
// after every error (the final one too) went to reply.
std::string callzunda(const std::string& inputdata, const std::string& zundatoken,
                      const std::string& topic, int getoptimal, const ReplyWriter& reply,
                      const std::string& producerid, const std::string& algokey,
                      const std::optional<std::string>& client_address, const std::string& vkey);

// The algorithm list of the server hostport ("base:port"), which must be one
// of the listed servers.
std::expected<std::string, ZundaError> zunda_list(const std::string& hostport,
                                                  const std::string& microservice,
                                                  const std::string& zundatoken);
// zunda_list with the error handed to reply; empty on failure.
std::string callzundalist(const std::string& hostport, const std::string& microservice,
                          const std::string& zundatoken, const ReplyWriter& reply);

// The body without its last `cut` bytes, extended by ,"<k>":<v>... and "}";
// nullopt when the body is shorter than the cut.
std::optional<std::string> extend_zunda_reply(const std::string& body, std::size_t cut,
                                              const std::string& members);

// The limits of every call (tests shorten them).
void set_zunda_limits(const HttpLimits& limits);
HttpLimits zunda_limits();

// Forgets the list (tests).
void reset_zunda_for_testing();

}  // namespace tarvo::outbound
