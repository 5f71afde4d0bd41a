// Stream queries: for each condition and topic id, how many preprocessed
// records of the joined streams meet the condition; one result record each,
// written to Kafka. Once per call (/streamquery) or for a list of ids, pass
// after pass, until a newer call takes over (/streamquerybatch).
//
// One call:
// - The window is read once (topic id -999 or -1: every topic of `topicname`,
//   whole; any other id: that id's streams of `topicname`), parsed once and
//   indexed once; every task of the call shares it read-only. An empty
//   window ends the call with nothing written.
// - Topic ids: -1 every id found in the window, in order of first
//   appearance; any other value that one value.
// - The streams to join and the where conditions are paired by position; a
//   different count refuses the call before the window is read.
// - One task per condition (`preprocessconditions` cut at ";") and topic id,
//   leaf tasks on a bounded process-wide pool; the call waits for them
//   without holding a worker. A task whose filtering keeps nothing writes no
//   record. Records are written in the order the tasks finished, each with a
//   new key, on the producer `enabletls` chooses; a failed send (no
//   partition or offset) is an ERROR line, shipped.
//
// The result record (hand-built; every inserted text cleaned and escaped
// minimally, the record itself never cleaned):
//   {"hyperprediction":"<allfound>",("Topic"|"Maintopic"):"<topicname>","Produceto":"<target>",
//    ["Topic":"topicid<id>_<preprocesstopic>_preprocessed_streamquery",]"Type":"External",
//    "TimeStamp":"<local>","Unixtime":<ns>,"kafkakey":"<key>","Preprocesstype":"streamquery",
//    "WindowStartTime":"..","WindowEndTime":"..",
//    "WindowStartUnixTime":"..","WindowEndUnixTime":"..",
//    "Description":"..","Conditions":"..","Identifier":"..","Numberofmessages":<n>,"Streamsjoined":"..",
//    "Wherecondition":"..","Wheresearchkey":"..","Results":".."[,"RawData":[...]]}
// with one blank before "WindowStartTime", "WindowStartUnixTime" and
// "Wherecondition"; the bracketed "Topic" and "Maintopic" for every topic id
// but -999; "RawData" with `rawdataoutput` 1.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/batch_loop.hpp"
#include "preprocess/compute.hpp"
#include "preprocess/driver.hpp"
#include "preprocess/request.hpp"

namespace tarvo::rawrecords {

struct StreamQueryRequest {
  std::string cluster;    // brokerhost:brokerport, or the bootstrap setting
  std::string topicname;  // as sent
  std::string wherecondition;
  std::string wheresearchkey;
  int offset = 0;
  int maxrows = 100;
  int enabletls = 0;
  int delay = 100;
  int rawdataoutput = 0;
  int array = 0;
  std::string streamstojoin;
  std::string preprocessconditions;
  std::string identifier;
  std::string preprocesstopic;
  std::string description;
  std::int64_t topicid = -999;
};

struct StreamQueryServices {
  // The window reader: the stream-details text ("" when nothing was read).
  std::function<std::string(const preprocess::WindowRead&)> read;
  // Where result records go (the producer of enabletls).
  std::function<std::shared_ptr<preprocess::RecordSink>(int enabletls)> sink;
  preprocess::RecordEnv env;
  std::string TARVODEBUG;
};

enum class StreamQueryError { length_mismatch };
struct StreamQueryRefusal {
  StreamQueryError code = StreamQueryError::length_mismatch;
  std::string message;  // the ERROR line's text after the handler name
};

struct StreamQueryDone {
  bool window_read = false;  // false: the window was empty, nothing ran
  std::size_t records = 0;   // result records handed to the sink
};

// Runs one call; everything else it has to say goes to the log.
std::expected<StreamQueryDone, StreamQueryRefusal> streamquery_run(
    const StreamQueryRequest& request, const StreamQueryServices& services);

// Runs tasks on the process-wide stream-query workers and returns once every
// one has ended, also when some throw (each such task gets an ERROR line and
// yields nothing).
void run_query_tasks(std::vector<std::function<void()>> tasks);

// The checks made before anything is read (also by the batch before its loop).
std::expected<void, StreamQueryRefusal> check_streamquery(const StreamQueryRequest& request);

// The take-over generations of /streamquerybatch.
extern core::TakeOver INPREPROCESSQUERY;

struct StreamQueryBatchServices {
  StreamQueryServices services;
  long long threads = 0;  // the BATCHTHREADS bound
  core::BatchClock* clock = nullptr;
  std::stop_token stop;
  // What each id's call answers: "" on success, else the refusal's message.
  std::function<void(const std::string&)> reply;
  // Marks the service busy after each call that a single /streamquery would
  // mark (a refusal, or a window read); may be empty.
  std::function<void()> mark_busy;
};

// The loop of one accepted batch call: every id's call, pass after pass,
// `timedelay` seconds between passes, until generation is no longer the
// newest. ids: the checked id list; the request's topicid is not used.
void streamquerybatch_run(const StreamQueryRequest& request, std::int64_t timedelay,
                          const std::vector<core::BatchId>& ids, std::uint64_t generation,
                          const StreamQueryBatchServices& services);

// The result record of one task (exposed for its layout tests).
struct ResultParts {
  int allfound = 1;
  std::int64_t nummessages = 0;
  std::string condition;
  std::string resultsq;
  std::string rawdata;
  algoutils::TimeWindow window;
};
std::string result_record(const StreamQueryRequest& request, const ResultParts& parts,
                          const std::string& target, const std::string& key,
                          const std::string& timestamp, std::int64_t unix_nanos);

}  // namespace tarvo::rawrecords
