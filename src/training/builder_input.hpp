// The JSON object the training run hands the dataset builders: one window of
// a topic id's streams, as the window reader returned it, with who read it
// and when.
//
//   {"Consumerid": "StreamConsumer_Topicid7","Generated": "<log-line time>",
//    "Generatedunixtime": <ns>,"LastOffset": 0,"TopicReads": {"topicid7_Dataset_-1_-1":[<window>]}}
//
// One blank after the colon of each of the five members, none after the
// inner key's; the window text is placed as it came (the builders read it
// leniently).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::training {

std::string builder_input(std::int64_t topicid, std::int64_t partition, std::string_view window,
                          std::chrono::system_clock::time_point generated);

}  // namespace tarvo::training
