/*
 * Wraps one window's text in the JSON object the dataset builders read, by plain appending without
 * parsing or escaping, so the window must already be comma-separated JSON values.
 */
#include "training/builder_input.hpp"

#include "common/time_text.hpp"
#include "core/logline.hpp"

namespace tarvo::training {

std::string builder_input(std::int64_t topicid, std::int64_t partition, std::string_view window,
                          std::chrono::system_clock::time_point generated) {
  const std::string t = std::to_string(topicid);
  std::string out;
  // The 200 is headroom for the text around the window; a longer result just regrows.
  out.reserve(window.size() + 200);
  out += "{\"Consumerid\": \"StreamConsumer_Topicid";
  out += t;
  out += "\",\"Generated\": \"";
  out += core::format_log_time(generated);
  out += "\",\"Generatedunixtime\": ";
  out += std::to_string(common::unix_nanos(generated));
  out += ",\"LastOffset\": 0,\"TopicReads\": {\"topicid";
  out += t;
  out += "_Dataset_";
  out += std::to_string(partition);
  out += "_-1\":[";
  out += window;
  out += "]}}";
  return out;
}

}  // namespace tarvo::training
