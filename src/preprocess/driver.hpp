// One preprocessing pass over one window: for each topic (topic id -999) or
// each stream of a topic id, the statistic named for it, then every record of
// the pass written to Kafka, one message each or one array message.
//
// The window text is parsed once per pass and every topic's lists are taken
// in one scan. Records wait until every topic of the pass is computed, then
// are written in topic order; records of the raw type are written as soon as
// their topic is computed.
//
// Where records go: to `preprocesstopic` when it is set; else, for a topic
// id, to the main topic; for topic id -999, each to its own input topic.
// With `saveasarray` 1 the pass writes one array message instead (for topic
// id -999 without `preprocesstopic`: one per input topic, holding that
// topic's records). Raw records follow the same destinations, on the producer
// that `enabletls` chooses.
//
// Writing goes through a RecordSink, so the pass can be run and checked
// without a broker. A send that reports no partition or offset is a failed
// send: logged as such, never as a success.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/compute.hpp"

namespace tarvo::preprocess {

struct SinkResult {
  std::string error;
  std::string partition = "-1";
  std::string offset = "-1";
  bool failed() const { return !error.empty() || partition == "-1" || offset == "-1"; }
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // One keyed record, on the producer of the pass's enabletls.
  virtual SinkResult send(const std::string& topic, const std::string& record,
                          const std::string& key) = 0;
  // Several keyed records, all handed over before any answer is awaited; the
  // results come back in the order of the records. The default sends them
  // one after the other.
  struct Keyed {
    std::string topic;
    std::string record;
    std::string key;
  };
  virtual std::vector<SinkResult> send_many(const std::vector<Keyed>& records) {
    std::vector<SinkResult> out;
    out.reserve(records.size());
    for (const Keyed& k : records) out.push_back(send(k.topic, k.record, k.key));
    return out;
  }
  // One array message holding the records (logs its own outcome).
  virtual void send_array(const std::string& topic, const std::vector<std::string>& records,
                          const std::string& identifier, std::int64_t topicid) = 0;
};

struct PassRequest {
  std::string jsonbuf;                  // the window wrapper
  std::vector<std::string> topics;      // input topics (-999) or stream names
  std::vector<std::string> preprocess;  // one type per entry of topics
  std::string TARVODEBUG;
  std::int64_t topicid = kAllTopics;
  std::string maintopic;  // the request's topicname
  std::string producerids;
  int enabletls = 0;
  std::vector<std::string> preprocessconditions;  // empty, or one per topic
  std::string identifier;
  std::string preprocesstopic;
  int array = 0;
  int saveasarray = 0;
  int rawdataoutput = 0;
};

// Runs one pass; everything it has to say goes to the log.
void run_pass(const PassRequest& pass, RecordSink& sink, const RecordEnv& env);

// The key source and clock records are made with: the system's, unless a
// test installed its own.
RecordEnv current_record_env();
void set_record_env_for_testing(std::optional<RecordEnv> env);

}  // namespace tarvo::preprocess
