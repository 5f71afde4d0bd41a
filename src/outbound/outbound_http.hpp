// Outbound HTTP for the calls TARVO makes to outside services (algorithm
// servers, ServiceNow): libcurl with a connect and a total time-out on every
// call and a cap on the reply size, so a hung or flooding peer fails like a
// refused one instead of holding a request task for ever.
//
// Outcomes are split the way callers report them: the request never got an
// answer (refused, unresolved, timed out before any reply), or an answer came
// but its body could not be read whole (cut off, too large, timed out while
// reading).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

typedef void CURL;

namespace tarvo::outbound {

// Once per process, before any thread uses libcurl.
void ensure_curl_global_init();

struct CurlDeleter {
  void operator()(CURL* c) const;
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
CurlHandle make_curl();

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds total_timeout{std::chrono::seconds(30)};
  std::size_t max_body_bytes = 16u << 20;
};

struct HttpResult {
  enum class Kind { answered, request_failed, body_unreadable };
  Kind kind = Kind::request_failed;
  long status = 0;
  std::string body;
  std::string error;  // libcurl's text (or the size cap) when not answered
  bool ok() const { return kind == Kind::answered; }
};

struct HttpRequest {
  std::string url;
  bool post = false;
  std::string body;          // POST only
  std::string content_type;  // POST only
  std::string ca_file;       // empty: the system's trusted roots
  // Keep cookies in the handle between its requests (a login session); off,
  // no cookie is stored or sent.
  bool cookies = false;
};

// Gives up a transfer on `handle` once the client of the request that makes
// it has gone (the thread's check, core/request_gone.hpp): a silent peer
// then holds nothing for a caller nobody answers. The check is copied into
// `keep`, which must outlive the transfer; without a check nothing is set.
// A transfer given up this way ends with CURLE_ABORTED_BY_CALLBACK.
void give_up_when_caller_gone(CURL* handle, std::function<bool()>& keep);
// The error text of a call given up that way.
inline constexpr std::string_view kCallerGone = "the caller has gone: the call was given up";

// Performs one request on the given handle (its connections, and with
// cookies on its session cookies, are kept; every option used is set anew).
// Certificates are always verified; no proxy from the environment is used.
HttpResult http_perform(CURL* handle, const HttpRequest& req, const HttpLimits& limits);

// Escapes a text as a URL query component in form encoding: letters, digits
// and "-_.~" stay, a blank becomes "+", every other byte %XX (upper case).
std::string query_escape(std::string_view text);

// key=value pairs, keys in ascending byte order, each side query-escaped,
// joined by "&".
std::string form_encode(const std::map<std::string, std::string>& values);

}  // namespace tarvo::outbound
