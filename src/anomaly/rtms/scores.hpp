// RTMS scores of window files and their score messages.
//
// computescores reads the last N (RTMSMAXWINDOWS) lines of each touched file
// under the file's lock, scores them (attack, pattern and RTMS score with a
// level and a comment) and trims the file to those lines when N or more
// window lines were read. sendrtmstokafka produces one score message per
// scored file; a send answered with partition or offset "-1" is a failed send.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::anomaly::rtms {

struct Rtmsstats {
  std::string topicid, mainuid, entitytopic, topic, searchval, searchtext, datetimes, result,
      mascore, mpsscore, ascore, psscore, rtmsscore, numaswindows, numpswindows, remthresh,
      patthresh, filename, comment, activitylevel, searchdash;
};

struct Scored {
  bool produced = false;  // false: the topmost line read has 6 fields or fewer, or none was read
  Rtmsstats stats;
  bool trim = false;              // N or more window lines were met: the file keeps only `kept`
  std::vector<std::string> kept;  // the lines read, in file order
};

// Scores the lines of one file (top first) as the scoring step would.
Scored score_lines(const std::vector<std::string>& lines, std::int64_t n,
                   std::int64_t rememberpastwindows, std::int64_t patternscorethreshold,
                   const std::string& entitytopic, const std::string& filename);

// The activity level of an RTMS score ("" for a negative score) and its comment.
std::pair<std::string, std::string> level_and_comment(
    double s, double a, double p, const std::string& stext, const std::string& atext,
    const std::string& ptext, const std::string& windows, const std::string& patternsum);

// RTMSMAXWINDOWS as a count: 0 when it is not a whole number (or negative).
std::int64_t max_windows(std::string_view setting);

std::vector<Rtmsstats> computescores(const std::vector<std::string>& files,
                                     std::int64_t rememberpastwindows,
                                     std::int64_t patternscorethreshold,
                                     const std::string& entitytopic, std::int64_t n);

struct ScoreMessageTimes {
  std::string key;        // "ZEK-" and 30 characters
  std::string timestamp;  // year-month-day hours:minutes:seconds
  std::int64_t unixtime = 0;
};
// The score message; escaped_search is the search text trimmed and escaped.
std::string score_message(const Rtmsstats& s, std::string_view escaped_search,
                          const ScoreMessageTimes& t);

using ScoreSend = std::function<kafka::SendResult(
    const std::string& topic, const std::string& message, const std::string& key)>;
// Sends every message (leaf tasks); the number that failed.
int sendrtmstokafka(const std::vector<Rtmsstats>& stats, const std::string& topic,
                    std::string_view searchtext, const ScoreSend& send,
                    const std::function<ScoreMessageTimes()>& times);

}  // namespace tarvo::anomaly::rtms
