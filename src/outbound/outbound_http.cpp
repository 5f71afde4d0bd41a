#include "outbound/outbound_http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "core/request_gone.hpp"

namespace tarvo::outbound {

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void CurlDeleter::operator()(CURL* c) const {
  curl_easy_cleanup(c);
}

CurlHandle make_curl() {
  ensure_curl_global_init();
  return CurlHandle(curl_easy_init());
}

namespace {

struct BodySink {
  std::string* body;
  std::size_t cap;
  bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (sink->body->size() + len > sink->cap) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, len);
  return len;
}

// libcurl's progress callback: nonzero ends the transfer.
int abort_when_gone(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& gone = *static_cast<const std::function<bool()>*>(data);
  return gone() ? 1 : 0;
}

}  // namespace

void give_up_when_caller_gone(CURL* c, std::function<bool()>& keep) {
  keep = core::request_gone_check();
  if (!keep) return;
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, abort_when_gone);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &keep);
}

HttpResult http_perform(CURL* c, const HttpRequest& req, const HttpLimits& limits) {
  HttpResult out;
  // A session handle is not reset: every option below is set again anyway,
  // and a reset would drop the cookie engine's file list.
  if (!req.cookies) curl_easy_reset(c);
  BodySink sink{&out.body, limits.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Outside services are dialled directly: a proxy named by http_proxy,
  // https_proxy or ALL_PROXY in the environment never sees the calls.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // An empty cookie file turns the cookie engine on; cookies then stay in
  // the handle for its next request (libcurl keeps them across a reset).
  if (req.cookies) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_slist* headers = nullptr;
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    if (!req.content_type.empty())
      headers = curl_slist_append(headers, ("Content-Type: " + req.content_type).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  std::function<bool()> gone;
  give_up_when_caller_gone(c, gone);
  const CURLcode rc = curl_easy_perform(c);
  // A session handle keeps its options: the next call of another request
  // must not ask this request's check.
  if (gone) curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_slist_free_all(headers);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc == CURLE_OK) {
    out.kind = HttpResult::Kind::answered;
    return out;
  }
  if (sink.overflow)
    out.error = "reply larger than " + std::to_string(limits.max_body_bytes) + " bytes";
  else if (rc == CURLE_ABORTED_BY_CALLBACK)
    out.error = std::string(kCallerGone);
  else
    out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // A status line means the peer answered and the failure came while reading the body.
  out.kind = out.status > 0 ? HttpResult::Kind::body_unreadable : HttpResult::Kind::request_failed;
  out.body.clear();
  return out;
}

std::string query_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string form_encode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += query_escape(k);
    out += '=';
    out += query_escape(v);
  }
  return out;
}

}  // namespace tarvo::outbound
