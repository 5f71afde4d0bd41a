// Preprocessing on request: the checks, the window reads and the driver runs
// behind /preprocessproducetotopicstream.
//
// Topic id modes:
//   -999  every topic of `topicname` (a comma list) is one input, read whole;
//   -1    the main topic is read once and every topic id found in its window
//         is preprocessed over the streams of `streamstojoin`;
//   N     the streams of `streamstojoin` tagged with id N inside the main
//         topic.
// KUBERNETES "1" runs the ids of topic id -1 one after the other inside the
// request, and moves a given id's read into the background task; empty or
// "0" runs one task per id (the request waits) and reads a given id inside
// the request. Any other value: the read is made, nothing is preprocessed,
// and one WARN line names the value.
//
// Background runs (topic id -999 and a given id) own copies of everything
// they use; the request does not wait for them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "preprocess/driver.hpp"
#include "preprocess/types/type.hpp"

namespace tarvo::preprocess {

// The request values this endpoint uses (bound from the form by the handler).
struct PreprocessRequest {
  std::string cluster;  // brokerhost:brokerport, or the bootstrap setting
  std::string topicname;
  std::string producerid;
  int offset = 0;
  int rawdataoutput = 0;
  int maxrows = 100;
  int enabletls = 0;
  int delay = 100;
  int array = 0;
  int saveasarray = 0;
  int topicid = kAllTopics;
  std::string streamstojoin;
  std::string preprocesslogic;
  std::string preprocessconditions;
  std::string identifier;
  std::string preprocesstopic;
};

enum class RequestError { conditions_count, preprocess_empty, preprocess_count };
struct RequestRefusal {
  RequestError code;
  std::string message;  // the log line's text after the handler name
};

// One WARN line per type text of the request that selects no preprocess
// type ("<handler> Unknown preprocess type \"<text>\": no record is written
// for it"), so a misspelt type is seen: the request itself goes on and gives
// records for its other types. Types are taken as written (not trimmed).
void warn_unknown_types(std::string_view handler, std::span<const std::string> type_texts,
                        std::span<const TypeRow> extra = {});

// One window read: what the window reader is called with.
struct WindowRead {
  int offset = 0;
  std::vector<std::string> topics;
  std::string cluster;
  int enabletls = 0;
  int delay = 100;
  int maxrows = 100;
  int option = 4;
  int topicid = kAllTopics;
  std::vector<std::string> streams;
  std::vector<std::string> types;
};

// A read with the request's offset, cluster, TLS choice, delay and row count;
// the rest says what this read of the request reads.
WindowRead window_read(const PreprocessRequest& r, int option, int topicid,
                       std::vector<std::string> topics, std::vector<std::string> streams,
                       std::vector<std::string> types);

struct PreprocessServices {
  // The window reader: the stream-details text ("" when nothing was read).
  std::function<std::string(const WindowRead&)> read;
  // The record sink of a pass (the request producer of enabletls).
  std::function<std::shared_ptr<RecordSink>(int enabletls)> sink;
  // Starts a background task (the default detaches a thread).
  std::function<void(std::function<void()>)> spawn;
  RecordEnv env;
  std::string TARVODEBUG;
  std::string KUBERNETES;
};

// The checks of the request (steps before any read). On refusal the message
// is the text the ERROR line carries after the handler name.
std::expected<void, RequestRefusal> check_preprocess_request(const PreprocessRequest& request);

// Checks, logs, reads and runs the driver as the mode says. Refusals are
// logged (shipped) and returned; everything else is logged.
std::expected<void, RequestRefusal> preprocess_on_request(const PreprocessRequest& request,
                                                          const PreprocessServices& services);

// The window wrapper of one topic id: the first stream-details element of the
// window with only that id's records.
std::string id_window(const json::Value& window, std::int64_t tid);

// { "Preprocessdata":[<stream details>]}
std::string wrap_window(const std::string& stream_details);

}  // namespace tarvo::preprocess
