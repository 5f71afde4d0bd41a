// The /preprocessrtms job: decode the search terms, read the newest window of
// each RTMS stream (and, in entity mode, the entity topic), search every term
// group in every window (once per entity in entity mode), append the result
// lines to the window files, score the touched files and produce one score
// message per file.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/rtms/files.hpp"
#include "anomaly/rtms/scores.hpp"

namespace tarvo::anomaly::rtms {

inline constexpr std::string_view kHandlerName = "preprocessrtms";
inline constexpr std::string_view kNoEntities =
    "NO Entities found..YOU MUST PROCESS DATA FIRST USING STEP 4 (see the preprocessing "
    "endpoint /preprocessproducetotopicstream in README.md).. ABORTING";

// The caller's searchterms value: b'<base64>' with the base64's "+" turned
// into blanks by form decoding. The decoded text, or the error text.
std::expected<std::string, std::string> decode_searchterms(std::string_view value);

struct RtmsRequest {
  std::string cluster;
  std::string topicname;  // entity topics, comma separated
  std::int64_t offset = 0;
  std::int64_t maxrows = 100;
  std::int64_t rememberpastwindows = 0;
  std::int64_t patternscorethreshold = 0;
  std::int64_t enabletls = 0;
  std::int64_t delay = 100;
  std::int64_t topicid = -999;
  std::string rtmsstream;
  std::string searchterms;  // as sent
  std::string preprocesstopic;
};

struct WindowReadArgs {
  int option = 0;  // 4: the entity topics; -77: one RTMS stream
  std::int64_t topicid = 0;
  std::vector<std::string> topics;
  const RtmsRequest* request = nullptr;
};

struct RtmsServices {
  std::function<std::string(const WindowReadArgs&)> read;
  ScoreSend send;
  std::function<ScoreMessageTimes()> times;
  std::function<std::string()> now;  // the time text of a result line
  std::function<void()> mark_busy;
  FileOptions files;
  std::int64_t max_windows = 1000;  // RTMSMAXWINDOWS
};

struct RtmsError {
  std::string message;  // the log line's text after the handler name
};

// Runs the job. An error when it stopped before the search (the search terms
// cannot be decoded, no stream name can be used, entity mode without
// entities); the files and messages of a job that ran are its outcome.
std::expected<void, RtmsError> preprocessrtms(const RtmsRequest& req, const RtmsServices& svc);

}  // namespace tarvo::anomaly::rtms
