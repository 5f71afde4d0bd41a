// The prediction engine (KOLP) client shared by training, prediction,
// optimisation and the anomaly endpoints: one GET per call on a new
// connection, the query form-encoded with keys in byte order, the body read
// whole; plus the rules for the files requests name.
//
// Settings (read on every call):
//   KOLPALLOWEDHOSTS            empty: any http/https host; else "host:port,..."
//   KOLPTIMEOUTSECONDS          600    prediction, optimisation, anomaly prediction
//   KOLPTRAININGTIMEOUTSECONDS  21600  training, anomaly training
//   KOLPMAXPARALLEL             16     engine calls at once per request
//   TARVOPATHROOTS              ":"-separated folders where request-named files
//                               may be written or read, beside the working
//                               directory, FULLPATHTOTRAININGDATA and PATHTOALGOS
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tarvo::outbound::kolp {

enum class KolpPath { training, hyperpredict, optimize, anomaly_train, anomaly_predict };
std::string_view path_text(KolpPath path);  // "/tarvotraining", ...

// Whether a path's calls are bounded by KOLPTRAININGTIMEOUTSECONDS (training,
// anomaly training) rather than KOLPTIMEOUTSECONDS.
bool training_cap(KolpPath path);

// The base URL "<kolphost>:<kolpport>" when the address may be called: an
// http or https URL with a host and nothing else (no user-info, path, blanks
// or control characters), a port from 1 to 65535, and host:port listed in
// KOLPALLOWEDHOSTS when that is set. Otherwise the reason.
std::expected<std::string, std::string> base_url(std::string_view kolphost, std::int64_t kolpport);

// The bound of one call: the request's `timeout` in seconds on every path,
// capped by the path's setting; zero or negative (no bound of its own) is
// the cap.
std::chrono::milliseconds total_timeout(std::int64_t timeout, KolpPath path);

// Engine calls at once per request (KOLPMAXPARALLEL, at least 1).
int max_parallel();

struct KolpCall {
  std::string kolphost;
  std::int64_t kolpport = -1;
  KolpPath path = KolpPath::training;
  std::map<std::string, std::string> query;
  std::int64_t timeout = 0;  // seconds; 0: the path's cap
};

struct KolpReply {
  long status = 0;
  std::string body;        // the bytes read (all of them unless read_error is set)
  std::string read_error;  // the body could not be read whole
  bool success() const { return status >= 200 && status < 300; }
};

enum class KolpFailure {
  not_made,  // the address may not be called (base_url's reason)
  not_sent,  // no answer: refused, unresolved, timed out before a status
};
struct KolpError {
  KolpFailure kind;
  std::string text;
};

// The full URL of a call, query included.
std::string call_url(const std::string& base, const KolpCall& call);

// One engine call.
std::expected<KolpReply, KolpError> call_kolp(const KolpCall& call);

// A request-named folder, when it resolves (made absolute, normalised, links
// followed as far as they exist) inside one of the allowed roots; ".." parts
// are refused whatever they resolve to. The reason otherwise.
std::expected<std::filesystem::path, std::string> allowed_folder(std::string_view folder);

}  // namespace tarvo::outbound::kolp
