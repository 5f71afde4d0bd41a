// Message shapes of the partition consumer.
//
// Every message a partition read receives becomes (or does not become) a piece
// of one accumulated text. Which piece depends on the read's format type,
// consumer id, stream filter and caller label:
//
//   0     the window reader's per-topic reads: the record with the standard tail
//   3     per-stream reads: records whose stream key matches the filter
//   2     "Dataset_<partition>_<offset>":<message>, one member per message
//   -77   RTMS records wrapping free text
//   -99   every record with the standard tail
//   1, -999  the newest message only (without its last character)
//   10    preprocessed records of one preprocess type
//
// The accumulated text is a run of items each followed by a comma. A caller
// with a row cap trims it with SortJsonarray (newest records by "Unixtime").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::kafka {

// The topic id of a read or record that belongs to no single topic id.
inline constexpr int kAllTopics = -999;

// Format types of a partition read: how each message joins the read text.
struct FormatType {
  static constexpr int kRecords = 0;        // JSON objects with the read's tail members
  static constexpr int kLastValue = 1;      // the last message, followed by a comma
  static constexpr int kDataset = 2;        // dataset pieces keyed by partition and offset
  static constexpr int kStreamKeys = 3;     // the stream-key rules of topic-id reads
  static constexpr int kPreprocessed = 10;  // messages as they stand, by preprocess type
  static constexpr int kRtms = -77;         // free text turned into RTMS records
  static constexpr int kObjects = -99;      // JSON objects with the tail, no skip rules
  static constexpr int kLastRaw = -999;     // the last message as it stands
};

// The parameters of one read that the shapes depend on.
struct ShapeContext {
  int formattype = 0;
  std::string topic;  // the topic being read
  std::string consumerid;
  std::string filter;      // the stream filter ("FILTER")
  std::string comingfrom;  // the caller label
  std::int64_t topicid = kAllTopics;
  std::string preprocesstype;
  std::string tarvodebug;  // "1"/"2" print the stream-key parse errors
  std::int64_t smainoffset = 0;
  std::string generated;  // start time of the read, see generated_time_text
};

// One message as the reader sees it.
struct ShapeMessage {
  std::string_view value;
  std::int64_t offset = 0;
  std::int32_t partition = 0;
  bool accumulating = false;  // the read's startaccumulating flag
};

// Adds the piece of one message to acc (or replaces acc) as the format type
// says. Format 0 without a stream filter treats a message whose "Topic" is not
// the topic being read as foreign (only some consumer ids keep those). An empty value adds nothing.
// Returns false when the message was refused because a shape that extends a JSON object got a value
// that is not one (the caller logs it); such a value never corrupts the accumulated text.
bool shape_message(const ShapeContext& ctx, const ShapeMessage& msg, std::string& acc);

// The stream key of one message: its "Topic", or "topicid<Topicid>_" when it
// has a numeric "Topicid" and no "Topic", after the text has been cleaned of
// unprintable characters and backslashes and cut after its last record.
// The read's context gives the debug switch and the names of the log line.
std::string ParseFormattype(const ShapeContext& ctx, const ShapeMessage& msg);
// The same with the arguments in a row (formattype and topicid are not used).
std::string ParseFormattype(std::string_view text, const std::string& TARVODEBUG,
                            const std::string& topic, const std::string& FILTER,
                            std::int64_t lastoffset, std::int32_t partition,
                            std::int64_t smainoffset, int formattype, std::int64_t topicid);

// Orders the comma-terminated records of a finished read by "Unixtime" and
// keeps the newest maxitems. The sort is stable, integer times are compared
// exactly, and only identical records collapse into one. Whatever cannot be
// parsed comes back unchanged.
std::string SortJsonarray(std::string_view text, long long maxitems);

// Local time as 2024-05-01T13:45:07.123+02:00.
std::string generated_time_text(std::int64_t unix_nanos);

}  // namespace tarvo::kafka
