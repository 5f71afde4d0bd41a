// One /preprocesscustomjson request after its checks: the lists of the
// request, the window read and the hand-over to the custom-JSON driver.
//
// - Topic list: topicname trimmed of blanks at both ends, split at ","
//   (inner blanks stay: "a, b" reads "a" and " b"); stream list likewise;
//   types split at "," untrimmed. Without "custom:" in the conditions, each
//   type that selects no preprocess type (nor geodiff) gets one WARN line
//   ("preprocesscustomjson Unknown preprocess type \"<text>\": ...").
// - Join paths: the first "~" part of jsoncriteria whose lower-cased text
//   holds "joinidentifiers"; the text between its first "=" and the next "="
//   split at ","; a part without "=" gives none.
// - Read: topic id -999 reads every listed topic (option 5 when the
//   condition holds "custom:", else 4) and hands the driver partition count
//   -1; any other id (-1 too) reads the one topic by stream (option 7) and
//   hands on the reader's partition count.
// - KUBERNETES "" or "0": busy mark, then the driver on a non-empty window
//   (an empty one: WARN "preprocesscustomjson Main json is empty: <topic>").
//   "1" with a specific id: the driver right after the read, empty window or
//   not, then the busy mark. "1" with -999, and any other value: the window
//   is read and handed to nobody, with a WARN line saying so.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "preprocess/request.hpp"
#include "rawrecords/customjson_driver.hpp"

namespace tarvo::rawrecords {

// The form of /preprocesscustomjson with the defaults of its binding.
struct CustomJsonForm {
  std::string brokerhost;
  std::int64_t brokerport = 0;
  int usemysql = 0;
  std::string topicname;
  std::string qelfilepath;
  std::string pathtoqelattrs;
  std::string jsoncriteria;
  std::string tarvotoken;
  std::string producerid;
  int offset = 0;
  int rawdataoutput = 0;
  int maxrows = 100;
  std::int64_t enabletls = 0;
  int delay = 100;
  int array = 0;
  int saveasarray = 0;
  int partition = -1;
  int topicid = -999;
  std::string mainstreamtopic;
  std::string streamstojoin;
  std::string preprocesslogic;
  std::string preprocessconditions;
  std::string identifier;
  std::string preprocesstopic;
};

struct WindowReadResult {
  std::string text;        // stream-details elements, "" when nothing was read
  int numpartitions = -1;  // of the read
};

struct CustomJsonRequestServices {
  std::function<WindowReadResult(const preprocess::WindowRead&)> read;
  std::function<std::expected<CustomJsonOutcome, CustomJsonError>(const CustomJsonRequest&)> drive;
  std::function<void()> mark_busy;
  std::string TARVODEBUG;
  std::string KUBERNETES;
  std::string bootstrap;  // KAFKA_CONNECT_BOOTSTRAP_SERVERS
};

std::vector<std::string> customjson_join_paths(const std::string& jsoncriteria);

// What the request did, for its reply and for tests.
struct CustomJsonRun {
  std::optional<preprocess::WindowRead> read;
  std::optional<CustomJsonRequest> driven;  // the driver's arguments when it ran
  std::optional<CustomJsonError> error;     // the driver's stop
};
CustomJsonRun preprocesscustomjson_run(const CustomJsonForm& form,
                                       const CustomJsonRequestServices& services);

}  // namespace tarvo::rawrecords
