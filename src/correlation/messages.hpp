// Per-pair correlation messages: every ranked entry as one message of its
// own on the writecorrstotopic topic.
//
// Topic-id form (topic id not -999):
//   {"hyperprediction":"<score>","Topicid":<id>,"Maintopic":"<topic>","Topic":
//    "topicid<id>_<A>_<B>_preprocessed_streamcorrelation","Type":"External",
//    "TimeStamp":"..","Unixtime":<ns>,"kafkakey":"..","Preprocesstype":"<list>",
//    "WindowStartTime":"..","WindowEndTime":"..", "WindowStartUnixTime":"..",
//    "WindowEndUnixTime":"..","Description":"..","Identifier":"..",
//    "Streamsjoined":"..", "Wherecondition":"..","Wheresearchkey":"..",
//    "VariablesCorrelated":"<A> AND <B>"}
// -999 form: no "Maintopic"; "Topic" (the target topic) second, then
// "Topicid":-999. Text mode (nlp 1): one list "NLP" and "VariablesCorrelated"
// "<A> AND <B before its last _> WITH <rest>". Entries with neither three
// nor four fields are skipped. Every inserted text is cleaned (cleanData)
// and then escaped for a JSON string, so each message is JSON whatever the
// names hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kafka/kafkaproducer/kafkaproducer.hpp"

namespace tarvo::correlation {

struct PairMessages {
  std::vector<std::string> kendall, pearson, spearman, ks, nlp_list;
  std::string topic;  // writecorrstotopic
  std::int64_t topicid = -999;
  std::string window_start, window_end, window_start_unix, window_end_unix;
  std::string streamsjoined;
  std::string identifier;
  std::string wherecondition;
  std::string wheresearchkey;
  std::int64_t enabletls = 0;
  std::string description;
  std::int64_t nlp = 0;
};

// Time stamp, Unix time and key of one message (the clock and the random
// source decide them; tests fix them).
struct Stamp {
  std::string timestamp;
  std::int64_t unix_nanos = 0;
  std::string key;
};

struct MessageServices {
  std::function<kafka::SendResult(std::int64_t enabletls, const std::string& topic,
                                  const std::string& key, const std::string& value)>
      send;
  std::function<Stamp()> stamp;
};

// One message of an entry of the list `listname`, or nothing for a
// malformed entry.
std::optional<std::string> pair_message(const std::string& entry, const std::string& listname,
                                        const PairMessages& in, const Stamp& stamp);

// Sends every message of every list (lists one after another, each in its
// ranked order); a failed send is logged and the next entry tried.
void writecorrstotopic(const PairMessages& in, const MessageServices& services);

}  // namespace tarvo::correlation
