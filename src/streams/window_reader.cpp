/*
 * Reads windows of messages from the partitions of Kafka topics in parallel and joins them into
 * JSON text built by hand. read_streams makes one task per topic or per stream tag; each task that
 * reads calls read_channels, which spreads one getconsumelinuxchanneldata call per partition over
 * a process-wide pool, while read_training_window goes to read_channels directly for a single
 * topic. A window is delivered whole or not at all: a lost partition raises a stop flag shared by
 * the reads of the call, the count of losses travels up in lost, and the text stays empty. Read
 * texts travel with a comma after each item, and the code that wraps them in JSON takes off the
 * last one.
 */
#include "streams/window_reader.hpp"

#include "common/text.hpp"
#include "json/json.hpp"
#include "kafka/detail/text.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/number_text.hpp"
#include "common/split.hpp"
#include "common/time_text.hpp"
#include "core/bounded_run.hpp"
#include "core/logline.hpp"
#include "core/request_gone.hpp"
#include "core/settings.hpp"
#include "core/shared_workers.hpp"
#include "kafka/detail/log.hpp"
#include "kafka/kafkaconsumer/message_shapes.hpp"
#include "kafka/topic_name.hpp"
#include "kafka/topic_partitions.hpp"
#include "streams/window.hpp"

namespace tarvo::streams {

using kafka::detail::Gate;
using kafka::detail::Level;

namespace {

// Topics or streams of one call read at once. Each only waits for its
// partition reads, which share the process-wide budget below.
constexpr std::size_t kStreamThreads = 4;

}  // namespace

// Settled at the first call and kept in a function-local static, so a later change of
// MAXPARTITIONREADS has no effect on a running process.
std::size_t partition_read_budget() {
  // Start-up checked the setting against its range (0 and a refused value:
  // the default from the core count).
  static const std::size_t budget = [] {
    const auto n = common::parse_whole(core::setting("MAXPARTITIONREADS"));
    if (n && *n >= 1 && *n <= kMaxPartitionReadsLimit) return static_cast<std::size_t>(*n);
    return default_partition_reads(std::thread::hardware_concurrency());
  }();
  return budget;
}

// Shared by check_stream_names and read_streams, so that both refuse a long list in the same
// words.
std::string stream_names_refusal(std::size_t count) {
  return "streamstojoin names " + std::to_string(count) + " streams, more than " +
         std::to_string(kMaxStreamNames);
}

// Returns the refusal text, or an empty string when the list is accepted. Names are lowercased,
// trimmed and freed of repeats before counting, the way read_streams builds its tags, so "a, A ,b"
// counts as 2 and both places reach the same verdict.
std::string check_stream_names(std::string_view list) {
  std::vector<std::string> names;
  for (auto name : common::split_views(list, ','))
    names.emplace_back(common::trim_white_space(common::ascii_lower(name)));
  const std::size_t count = common::without_repeats(std::move(names)).size();
  return count > kMaxStreamNames ? stream_names_refusal(count) : std::string();
}

// Also used by read_training_window as the error text when partitions were lost without a consumer
// error to quote.
std::string lost_partitions_text(std::size_t lost, std::size_t of) {
  return std::to_string(lost) + " of " + std::to_string(of) +
         " partition reads could not be made: the window is not whole";
}

// Four reads per core, held between 8 and 64: 1 core gives 8, 4 cores give 16, 16 cores or more
// give 64. hardware_concurrency may return 0 when the count is unknown, and the lower bound turns
// that into 8 rather than a pool without workers.
std::size_t default_partition_reads(unsigned cores) {
  return std::clamp<std::size_t>(4 * static_cast<std::size_t>(cores), 8, 64);
}

// The one pool behind all read_channels calls, built at first use with the budget of that moment.
// Being a function-local static, it is initialised once even when several threads arrive together.
core::SharedWorkers& partition_reads() {
  static core::SharedWorkers workers(partition_read_budget(), "tarvo-reads");
  return workers;
}

// Maps a prediction option to the consumer id, format type and comingfrom label of its reads. The
// same number can mean different things in the two tables: 5 is StreamConsumerpred5 for whole
// topics but StreamConsumertopicid per stream. An option not listed gives a default ReadOption,
// and callers must test its read member before using the rest.
ReadOption read_option(int opt, bool per_stream) {
  if (!per_stream) {
    switch (opt) {
      case 0:
        return {true, "StreamConsumer", 0, ""};
      case 1:
        return {true, "StreamConsumerpred", 0, ""};
      case 2:
        return {true, "StreamConsumerpred2", 0, ""};
      case 3:
        // Options 3 and 4 share this consumer id and differ in the comingfrom label alone.
        return {true, "StreamConsumerpred3", 0, ""};
      case 4:
        return {true, "StreamConsumerpred3", 0, "preprocessproducetotopicstream"};
      case 5:
        return {true, "StreamConsumerpred5", 0, "preprocessproducetotopicstream"};
      case ReadOpt::kRtms:
        return {true, "StreamConsumerrtms", kafka::FormatType::kRtms,
                "preprocessproducetotopicstream"};
      default:
        return {};
    }
  }
  switch (opt) {
    case 0:
      return {true, "StreamConsumer", 0, "consumetopicstream"};
    case 1:
      return {true, "StreamConsumerpred", 0, "consumetopicstream"};
    case 2:
      return {true, "StreamConsumerpred2", 0, "consumetopicstream"};
    case 3:
      return {true, "StreamConsumerpred3", 0, "consumetopicstream"};
    case ReadOpt::kTopicId:
      return {true, "StreamConsumertopicid", kafka::FormatType::kStreamKeys, "consumetopicstream"};
    case 5:
      return {true, "StreamConsumertopicid", kafka::FormatType::kStreamKeys,
              "getpredictioninputdata"};
    case 6:
      return {true, "StreamConsumertopicid", kafka::FormatType::kStreamKeys, "tarvokolptraining"};
    case 7:
      return {true, "StreamConsumertopicid", kafka::FormatType::kStreamKeys,
              "preprocessproducetotopicstream"};
    default:
      return {};
  }
}

// Positional form of read_channels. It passes no stop flag, so a partition lost here stops the
// reads of this call and no others.
ChannelsResult consumelinuxchannels(int numpartitions, int enabletls, int maxrows, int offset,
                                    int formattype, const std::string& kafkacluster,
                                    const std::string& topic, const std::string& consumerid,
                                    int mpartition, const std::string& filter,
                                    const std::string& comingfrom, std::int64_t topicid,
                                    const std::string& preprocess) {
  return read_channels({.numpartitions = numpartitions,
                        .enabletls = enabletls,
                        .maxrows = maxrows,
                        .offset = offset,
                        .formattype = formattype,
                        .kafkacluster = kafkacluster,
                        .topic = topic,
                        .consumerid = consumerid,
                        .mpartition = mpartition,
                        .filter = filter,
                        .comingfrom = comingfrom,
                        .topicid = topicid,
                        .preprocess = preprocess});
}

// Reads one window from each chosen partition and joins the texts. Blocks until the pool is done
// with the call's partitions. Callers must look at lost before using reads: when it is above 0,
// reads and offsets are empty.
ChannelsResult read_channels(const ChannelsRead& read) {
  const int numpartitions = read.numpartitions;
  const std::string& topic = read.topic;
  const std::string& filter = read.filter;
  // One snapshot serves all partitions of the call, so a setting changed meanwhile cannot give two
  // partitions different rules.
  const ReadSettings settings = ReadSettings::current();
  const auto& d = settings.TARVODEBUG;
  kafka::detail::log(Level::Info, Gate::Quiet, d, "consumelinuxchannels");
  ChannelsResult res;
  // A caller that failed to get a partition count passes -1 and ends here. The answer is marked by
  // -1 in status, lastoffset and numpartitions; no partition was tried, so lost is not raised.
  if (numpartitions < 1) {
    kafka::detail::log(Level::Error, Gate::None, d,
                       "consumelinuxchannels No partitions found for topic=" + topic,
                       tarvo::core::Ship::Stream);
    res.status = -1;
    res.lastoffset = -1;
    res.numpartitions = -1;
    return res;
  }
  std::string opening = "consumelinuxchannels Opening channels for Topic=" + topic;
  if (!filter.empty()) opening += " Filter=" + filter;
  kafka::detail::log(Level::Info, Gate::Debug2, d, opening + " Consumerid=" + read.consumerid);

  std::vector<int> parts;
  // -1 asks for partitions 0 to numpartitions - 1. Any other value is read alone and is not
  // compared with numpartitions: read_training_window passes a count of 1 together with, say,
  // partition 5.
  if (read.mpartition == -1)
    for (int p = 0; p < numpartitions; p++) parts.push_back(p);
  else
    parts.push_back(read.mpartition);

  // Guards res, jsonbufs, poff, finished and stopped while workers run. The worker function holds
  // these locals by reference, and the code after the run reads them without the lock, so the run
  // must be over before this function goes on.
  std::mutex mu;
  std::vector<std::string> jsonbufs;
  std::vector<std::string> poff;
  std::atomic<bool> own_stop{false};
  // With the caller's flag, a loss here also stops sibling read_channels calls, and a loss there
  // stops this one. Without one, the local flag plays the same part for this call alone.
  std::atomic<bool>& stop = read.stop != nullptr ? *read.stop : own_stop;
  std::size_t finished = 0;
  std::size_t stopped = 0;
  // May be empty, which is why the pass-over test below checks it before calling it.
  const core::GoneCheck gone = core::request_gone_check();
  // Every partition read holds a Kafka client while it runs: the reads of all
  // calls share one budget, taken in the order the calls came. Once one
  // partition is lost the others are not wanted: they are passed over or
  // stopped, which gives their workers to other calls at once.
  core::rethrow_first(partition_reads().run(
      parts.size(),
      [&](std::size_t k) {
        const int pi = parts[k];
        PartitionReadRequest req;
        // Copies the shared request into the base part of req. The copy brings read.stop with it,
        // which may be null, so stop has to be set after this line, not before.
        static_cast<ChannelsRead&>(req) = read;
        req.pi = pi;
        req.stop = &stop;
        PartitionReadOutput out = getconsumelinuxchanneldata(req, settings);
        std::lock_guard lock(mu);
        // Counts reads that ran to their end, whatever they brought. Partitions the pool passed
        // over never get here, and given_up is worked out from that difference.
        ++finished;
        // Keeps the first error in order of finishing, which need not be that of the lowest
        // partition.
        if (res.error.empty()) res.error = out.error;
        // A read cut short by a consumer error counts as lost even if it brought some text,
        // because that text is not the whole window.
        if (out.lost || !out.error.empty()) {
          ++res.lost;
          stop = true;
        }
        stopped += out.stopped ? 1 : 0;
        // A partition may deliver nothing without being lost, for instance when the last-commit
        // store says its window was handled. It still counts as finished and simply adds no text.
        if (!out.delivered || out.stopped) return;
        // Offset and text are pushed under the same lock, so both lists have the same order: that
        // of finishing, not of partition numbers.
        poff.push_back(std::move(out.offset_member));
        jsonbufs.push_back(std::move(out.read_text));
      },
      [&] { return stop.load() || (gone && gone()); }));
  res.numpartitions = numpartitions;
  // Partitions never started plus those that started but were stopped. With 6 partitions, 4
  // finished and 1 of these stopped, it is 6 - 4 + 1 = 3. The unsigned subtraction cannot wrap, as
  // each partition finishes at most once.
  const std::size_t given_up = parts.size() - finished + stopped;
  if (res.lost > 0) {
    // Part of a window would pass for the whole of it: a read that missed a
    // partition (no client, no offsets, a consumer error) delivers nothing.
    std::string line = "consumelinuxchannels " + lost_partitions_text(res.lost, parts.size()) +
                       " of topic=" + topic;
    if (given_up > 0) line += "; " + std::to_string(given_up) + " other reads were not finished";
    kafka::detail::log(Level::Error, Gate::None, d, line, tarvo::core::Ship::Stream);
    core::note_read_lost();
    return res;
  }
  if (given_up > 0) {
    // Passed over for a caller that has gone, or stopped for a partition lost
    // in another read of the same call: missing from the window all the same.
    kafka::detail::log(Level::Info, Gate::Quiet, d,
                       "consumelinuxchannels " + std::to_string(given_up) + " of " +
                           std::to_string(parts.size()) +
                           " partition reads were given up for the call of topic=" + topic);
    // Reported through lost so that callers, who test that member, refuse this window like one
    // with a failed partition. No partition of this call counted as lost, so nothing is
    // overwritten.
    res.lost = given_up;
    core::note_read_lost();
    return res;
  }
  // Windows run to megabytes: the texts are joined once, into their full size.
  std::size_t size = 0;
  for (const auto& r : jsonbufs) size += r.size();
  res.reads.reserve(size);
  // Each text already ends its items with a comma, so plain appending gives one valid list with a
  // single comma too many at the end.
  for (auto& r : jsonbufs) res.reads += r;
  for (auto& m : poff) res.offsets += m + ",";
  if (!poff.empty())
    kafka::detail::log(Level::Debug, Gate::Quiet, d,
                       "consumelinuxchannels Successfully processed these partitions and offsets:" +
                           res.offsets + " in Topic=" + topic);
  return res;
}

namespace {

// Appends one stream-details element to out, the read text copied once.
void append_stream_details_element(std::string& out, const std::string& streamtopic,
                                   std::int64_t lastoffset, std::string_view read_text) {
  // read_text goes in unescaped and must be empty or a list of JSON items ending in a comma, since
  // its last character is cut without a look. For example {"a":1},{"b":2}, becomes
  // "TopicReads":[{"a":1},{"b":2}], and an empty text becomes an empty array.
  out += "{\"StreamTopicDetails\":{\"StreamTopic\":";
  out += kafka::detail::json_quote(streamtopic);
  out += ",\"LastOffset\":";
  out += std::to_string(lastoffset);
  out += ",\"TopicReads\":[";
  // The items' last comma goes.
  if (!read_text.empty()) read_text.remove_suffix(1);
  out += read_text;
  out += "]}}";
}

}  // namespace

std::string stream_details_element(const std::string& streamtopic, std::int64_t lastoffset,
                                   const std::string& read_text) {
  std::string out;
  append_stream_details_element(out, streamtopic, lastoffset, read_text);
  return out;
}

// Inserts stream_details as it stands, so it must be elements joined by commas with none at the
// end, the form read_streams leaves in its text.
std::string Preprocessdata(const std::string& stream_details) {
  return "{ \"Preprocessdata\":[" + stream_details + "]}";
}

// Positional form of read_streams. The delay, preprocess and comingfrompreprocess arguments have
// no effect, and since described is not filled in, the cluster is asked about the topics.
StreamDetails consumetopicstream(int offset, const std::vector<std::string>& mpval,
                                 const std::string& kafkacluster, int enabletls, int /*delay*/,
                                 int maxrows, int FROMPREDICTIONOPT, std::int64_t topicid,
                                 std::vector<std::string> streamstojoin,
                                 const std::vector<std::string>& /*preprocess*/,
                                 const std::string& /*comingfrompreprocess*/) {
  return read_streams({.offset = offset,
                       .mpval = mpval,
                       .kafkacluster = kafkacluster,
                       .enabletls = enabletls,
                       .maxrows = maxrows,
                       .FROMPREDICTIONOPT = FROMPREDICTIONOPT,
                       .topicid = topicid,
                       .streamstojoin = std::move(streamstojoin)});
}

// Takes the request by value because it uses it up: described is moved out and streamstojoin may
// be filled in. The result holds one element per record, or an empty text with lastoffset -1 when
// the window could not be read whole.
StreamDetails read_streams(StreamsRead read) {
  const int offset = read.offset;
  const std::vector<std::string>& mpval = read.mpval;
  const std::string& kafkacluster = read.kafkacluster;
  const int enabletls = read.enabletls;
  const int maxrows = read.maxrows;
  const int FROMPREDICTIONOPT = read.FROMPREDICTIONOPT;
  const std::int64_t topicid = read.topicid;
  std::vector<std::string>& streamstojoin = read.streamstojoin;
  const std::string d = ReadSettings::current().TARVODEBUG;
  kafka::detail::log(Level::Info, Gate::Quiet, d,
                     "consumetopicstream Topicid=" + std::to_string(topicid));
  if (enabletls == 1)
    kafka::detail::log(Level::Info, Gate::Quiet, d, "consumetopicstream SSL/TLS enabled");

  std::string why;  // why the cluster could not be asked
  // A caller that already has the topic descriptions passes them in and saves a query to the
  // cluster; why then stays empty.
  const std::optional<std::vector<kafka::TopicPartitionCount>> described =
      read.described ? std::move(read.described)
                     : kafka::describe_topics(mpval, enabletls, kafkacluster, &why);
  if (!described) {
    kafka::detail::log(Level::Error, Gate::None, d,
                       "consumetopicstream Cannot connect to Kafka cluster administrator" +
                           (why.empty() ? std::string() : " - " + why),
                       tarvo::core::Ship::StreamAndMail);
    // Nothing could be read: a reply made from the empty text would pass for
    // topics with nothing in them.
    core::note_read_lost();
    // The 1 makes lost non-zero although no partition was tried, so the empty text is not taken
    // for an empty window.
    return {"", -1, 1};
  }
  // Without stream names, the topic names stand in as stream names. This matters for the
  // per-stream branch, as the all-topics branch works from described.
  if (streamstojoin.empty())
    for (const auto& t : *described) streamstojoin.push_back(t.topic);

  struct Record {
    std::string topic;
    std::int64_t lastoffset = 0;
    std::string jsonb;
    int numpartitions = -1;
  };
  std::mutex mu;
  std::vector<Record> records;
  std::atomic<std::size_t> lost{0};
  // One flag for every read of the call: a partition lost in one stream's
  // read stops the others' too.
  std::atomic<bool> stop{false};
  // Tasks finish on several threads, so records are added under the lock and stand in order of
  // finishing, not in the order of the names asked for.
  auto hand_over = [&](Record r) {
    std::lock_guard lock(mu);
    records.push_back(std::move(r));
  };
  // Reads for single streams all go to this topic and are told apart by their filter.
  const std::string first_topic =
      mpval.empty() ? std::string() : std::string(common::trim_white_space(mpval.front()));

  // One task per topic or stream, on a bounded set of threads.
  std::vector<std::function<void()>> tasks;
  if (topicid == kafka::kAllTopics) {
    const ReadOption opt = read_option(FROMPREDICTIONOPT, false);
    for (const auto& t : *described) {
      // Names here are read as topics: one no topic can carry is said once
      // and left out, and the other names are read all the same.
      if (!t.valid_name) {
        kafka::detail::log(Level::Error, Gate::None, d,
                           "consumetopicstream " + kafka::invalid_topic_text(t.topic),
                           tarvo::core::Ship::Stream);
        continue;
      }
      // opt and t are captured by value because the tasks run after this block has ended, when opt
      // is gone. The names captured by reference belong to the function and outlive the run.
      tasks.push_back([&, opt, t] {
        const std::string name(common::trim_white_space(t.topic));
        // A topic whose option asks for no read still gets a record, so it appears in the result
        // with offset 0 and an empty TopicReads.
        if (!opt.read) {
          hand_over({name, 0, "", -1});
          return;
        }
        const std::string read_topic = FROMPREDICTIONOPT == ReadOpt::kRtms ? first_topic : name;
        ChannelsResult r = read_channels({.numpartitions = t.partitions,
                                          .enabletls = enabletls,
                                          .maxrows = maxrows,
                                          .offset = offset,
                                          .formattype = opt.formattype,
                                          .kafkacluster = kafkacluster,
                                          .topic = read_topic,
                                          .consumerid = opt.consumerid,
                                          .comingfrom = opt.comingfrom,
                                          .stop = &stop});
        lost += r.lost;
        hand_over({name, r.lastoffset, std::move(r.reads), r.numpartitions});
      });
    }
  } else {
    const ReadOption opt = read_option(FROMPREDICTIONOPT, true);
    // An empty description gives -1, which read_channels answers with its no-partitions result
    // instead of starting reads.
    const int common = described->empty() ? -1 : described->back().partitions;
    // A stream named twice is read once: each name is one read of every
    // partition of the topic.
    std::vector<std::string> filters;
    // Builds the tag that marks a stream's messages: topicid 12 and the name " Temp " give
    // "topicid12_temp".
    for (const auto& stream : streamstojoin)
      filters.push_back("topicid" + std::to_string(topicid) + "_" +
                        std::string(common::trim_white_space(common::ascii_lower(stream))));
    // Repeats are removed after lowercasing and trimming, so "Temp" and "temp " become one read.
    filters = tarvo::common::without_repeats(std::move(filters));
    if (filters.size() > kMaxStreamNames) {
      kafka::detail::log(Level::Error, Gate::None, d,
                         "consumetopicstream " + stream_names_refusal(filters.size()),
                         tarvo::core::Ship::Stream);
      // Refused before any task is run. Nothing was lost, so unlike the other failures here this
      // one does not call note_read_lost.
      return {"", -1};
    }
    for (const auto& filter : filters) {
      // filter and common must be copies: the filters vector and this block's locals are destroyed
      // before the tasks run.
      tasks.push_back([&, opt, common, filter] {
        const std::string lfilter = common::ascii_lower(filter);
        // Streams under topicid -1001 keep their record whether or not the tag occurs in the text
        // read.
        const bool always = kafka::detail::contains(lfilter, "topicid-1001_");
        if (!opt.read) {
          if (always) hand_over({filter, 0, "", -1});
          return;
        }
        ChannelsResult r = read_channels({.numpartitions = common,
                                          .enabletls = enabletls,
                                          .maxrows = maxrows,
                                          .offset = offset,
                                          .formattype = opt.formattype,
                                          .kafkacluster = kafkacluster,
                                          .topic = first_topic,
                                          .consumerid = opt.consumerid,
                                          .filter = filter,
                                          .comingfrom = opt.comingfrom,
                                          .topicid = topicid,
                                          .stop = &stop});
        lost += r.lost;
        // The records hold the tag as a JSON string: a name with a quote,
        // backslash or control character is there in its escaped form.
        const std::string lreads = common::ascii_lower(r.reads);
        // A stream whose tag is not found gets no record and so no element in the result. A name
        // such as a"b stands in the text as a\"b, which the second test finds; the escaped form is
        // lowercased as well, since it is compared with lowercased text.
        if (always || kafka::detail::contains(lreads, lfilter) ||
            kafka::detail::contains(lreads, common::ascii_lower(json::escape_text(filter))))
          hand_over({filter, r.lastoffset, std::move(r.reads), r.numpartitions});
      });
    }
  }
  // At most kStreamThreads tasks run at a time, and the locals they use by reference must live
  // until the last has ended. A task not yet started when stop is raised is skipped, as its text
  // would be thrown away.
  core::rethrow_first(core::run_bounded(tasks.size(), kStreamThreads, [&](std::size_t i) {
    if (!stop) tasks[i]();
  }));
  if (lost > 0 || stop) {
    // Callers take an empty text for a read that could not be made.
    kafka::detail::log(Level::Error, Gate::None, d,
                       "consumetopicstream " + std::to_string(lost.load()) +
                           " partition reads could not be made: the window is not whole",
                       tarvo::core::Ship::Stream);
    core::note_read_lost();
    // The total adds up all streams: one that lost 1 partition and a sibling that gave up 2 report
    // 3.
    return {"", -1, lost.load()};
  }

  StreamDetails out;
  std::size_t size = 0;
  // The 96 leaves room for what surrounds each record: 69 characters of keys and brackets, 2
  // quotes, up to 20 characters of offset and the joining comma make 92. A topic name that grows
  // through escaping may exceed the estimate, in which case the string reallocates as usual.
  for (const auto& r : records) size += r.jsonb.size() + r.topic.size() + 96;
  out.text.reserve(size);
  for (const auto& r : records) {
    append_stream_details_element(out.text, r.topic, r.lastoffset, r.jsonb);
    out.text += ",";
    out.numpartitions = r.numpartitions;
  }
  // Takes off the comma after the last element. With no records the text is empty and must not be
  // popped.
  if (out.text.size() > 1) out.text.pop_back();
  // The gate is tested first so that the log line is not put together when debug output is off.
  if (tarvo::core::gate_open(Gate::Debug2)) {
    kafka::detail::log(
        Level::Debug, Gate::Debug2, d,
        "consumetopicstream Retrieved Topicid=" + std::to_string(topicid) + " JSON=");
    kafka::detail::print_raw(out.text, Gate::Debug2);
  }
  return out;
}

// Positional form of read_training_window. The delay is ignored, and with no error pointer passed
// a failure shows as an empty string without its reason.
std::string consumetopicstreamtraining(int offset, const std::string& mpval,
                                       const std::string& kafkacluster,
                                       const std::string& consumerid, int enabletls, int /*delay*/,
                                       int maxrows, int mpartition, std::int64_t topicid) {
  return read_training_window({.offset = offset,
                               .mpval = mpval,
                               .kafkacluster = kafkacluster,
                               .consumerid = consumerid,
                               .enabletls = enabletls,
                               .maxrows = maxrows,
                               .mpartition = mpartition,
                               .topicid = topicid});
}

// Reads one topic, or one partition of it, into a single JSON object. An empty return means that
// the partition count could not be had or the window was not whole; a window without messages
// still gives an object, with empty TopicReads.
std::string read_training_window(const TrainingRead& read) {
  const int offset = read.offset;
  const std::string& mpval = read.mpval;
  const std::string& kafkacluster = read.kafkacluster;
  const std::string& consumerid = read.consumerid;
  const int enabletls = read.enabletls;
  const int maxrows = read.maxrows;
  const int mpartition = read.mpartition;
  const std::int64_t topicid = read.topicid;
  const std::string d = ReadSettings::current().TARVODEBUG;
  kafka::detail::log(Level::Info, Gate::Quiet, d, "consumetopicstreamtraining");
  // For one named partition the cluster is not asked for a count; 1 is enough to pass the check in
  // read_channels, and it equals the number of partitions read, which the loss text below relies
  // on.
  int count = 1;
  if (mpartition == -1) {
    count = kafka::topic_partition_count(mpval, enabletls, kafkacluster);
    if (count == -1) {
      kafka::detail::log(Level::Error, Gate::None, d,
                         "consumetopicstreamtraining Cannot get partitions for topic=" + mpval +
                             " on Kafka Cluster=" + kafkacluster,
                         tarvo::core::Ship::Stream);
      return "";
    }
  }
  int formattype = 2;
  std::string filter, label;
  if (topicid != kafka::kAllTopics) {
    formattype = 3;
    // The closing underscore keeps ids apart: "topicid7_" does not occur in "topicid70_".
    filter = "topicid" + std::to_string(topicid) + "_";
    label = "consumetopicstreamtraining";
    kafka::detail::log(Level::Debug, Gate::None, d,
                       "consumetopicstreamtraining Consuming from this topic=" + mpval);
  }
  ChannelsResult r = read_channels({.numpartitions = count,
                                    .enabletls = enabletls,
                                    .maxrows = maxrows,
                                    .offset = offset,
                                    .formattype = formattype,
                                    .kafkacluster = kafkacluster,
                                    .topic = mpval,
                                    .consumerid = consumerid,
                                    .mpartition = mpartition,
                                    .filter = filter,
                                    .comingfrom = label,
                                    .topicid = topicid});
  // Written on success too, so a message left in the caller's string from an earlier read is
  // cleared.
  if (read.error != nullptr) *read.error = r.error;
  if (r.lost > 0) {
    // A partition can be lost without a consumer error, for example when there is no client. The
    // count text then stands in, so a caller that passed an error string finds a reason in it.
    if (read.error != nullptr && read.error->empty())
      *read.error = lost_partitions_text(r.lost, static_cast<std::size_t>(count));
    return "";
  }
  // TopicReads is an object here, not an array, so the items must be "name":value members. The
  // text "a":1,"b":2, becomes {"a":1,"b":2}; with nothing read, the size test protects the opening
  // brace and the result is {}.
  std::string reads = "{" + r.reads;
  if (reads.size() > 1) reads.pop_back();
  reads += "}";
  // Taken once so that Generated and Generatedunixtime name the same moment.
  const std::int64_t now = common::unix_nanos_now();
  std::string obj = "{\"LastOffset\":" + std::to_string(r.lastoffset) +
                    ",\"Consumerid\":" + kafka::detail::json_quote(consumerid) +
                    ",\"Generated\":\"" + kafka::generated_time_text(now) +
                    "\",\"Generatedunixtime\":" + std::to_string(now) + ",\"TopicReads\":" + reads +
                    "}";
  if (tarvo::core::gate_open(Gate::Debug)) {
    kafka::detail::log(Level::Debug, Gate::Debug, d,
                       "consumetopicstreamtraining Getting JSON Objects for training.");
    kafka::detail::print_raw(obj, Gate::Debug);
  }
  return obj;
}

}  // namespace tarvo::streams
