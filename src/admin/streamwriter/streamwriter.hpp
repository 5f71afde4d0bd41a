// The stream writer: copies the topics an administrator selects from each
// source cluster to its paired target cluster, partition by partition, and
// keeps a migration log on the target so that the next call resumes after
// what was copied.
//
// Request side (plan.cpp): the form's lists become one ClusterSettings per source
// and per target; checks refuse unequal lists, a source that is also a target
// and a source listed twice before anything is opened (and again by cluster
// id once the clusters answer, before anything is made); with topiclist, a
// named topic without its partition count (a whole number of at least 1) or
// its replication entry is refused, naming the topic and its source.
// Credentials: an entry "user:password" (the password is everything after the
// first ":"); an empty user or password is filled from CLOUD_USERNAME /
// CLOUD_PASSWORD only for a cluster listed in KAFKA_CONNECT_BOOTSTRAP_SERVERS,
// so the service's own secret never goes to a host a caller names. Security
// switch 0: plaintext; 1: TLS verified against SSL_SERVER_CERT_FILE, with SASL
// when a user and a password are at hand; any other number: SASL without TLS
// when they are, plaintext otherwise. Each cluster's configuration is built
// from a copy of the settings: no process-wide setting changes.
//
// Copy side (copy.cpp; the target's set-up in target_setup.cpp, its
// producers in producer.cpp, the LOG's topics, records and producers in
// log_writer.cpp): per target,
// the target topics (raised to the wanted partition count when they exist
// with fewer), and per source partition a LOG
// topic "<topic>_LOG_<p>_<fromhost>_<tohost>" and an EXCEPTION topic
// "<topic>_<p>_EXCEPTION_<fromhost>_<tohost>". Each partition is read from its
// resume point to the newest offset present when the call began and written in
// source order (key, headers, timestamp and value) through an idempotent
// producer with bounded in-flight sends; after each message's delivery one
// log record follows in the LOG topic (or, when the message was not written,
// the EXCEPTION topic), in the same order. A failure other than a refusal of
// that one message ends the partition's copy and its LOG records for the
// call, so the LOG ends at the call's first failed message, with no hole
// below its highest record. Each partition writes its LOG on a producer of
// its own, so a LOG topic that refuses its records, or is gone, stops its
// own partition alone.
// A topic goes to one target cluster through one call at a time
// (CopyClaims); a call that finds one of its topics being copied there by
// another call copies the rest and names it. Passwords live in memory for
// the call only and never reach a log line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::admin::streamwriter {

// The /writestreamtobrokers form.
struct WriteStreamRequest {
  std::string token;
  std::string enabletlsfrom, enabletlsto;
  std::string replicationfactorfrom, replicationfactorto;
  std::string compressionfrom, compressionto;
  std::string saslfrom, saslto;
  std::int64_t rollbackoffset = 0;            // accepted, no effect
  std::int64_t maintainmessagepartition = 1;  // accepted, no effect
  std::string partitions;
  std::int64_t changepartitionperc = 0;
  std::int64_t changereplication = 0;  // accepted; the change applied is always 0
  std::string filter;
  std::string servicenamefrom, servicenameto;
  std::string brokerlistfrom, brokerlistto;
  std::string topiclist;
  std::string brokercloudusernamepassfrom, brokercloudusernamepassto;
};

// One cluster of the call.
struct ClusterSettings {
  std::string address;  // one bootstrap address
  int security = 0;     // the switch
  std::string sasl;
  std::string compression;
  std::string user;
  std::string password;  // never logged
  int replication = 0;   // entry of replicationfactorfrom/to (targets: at least 2)
  int partition = 0;     // entry of partitions
  std::string paired;    // the other side's address
};

// One selected topic of a source.
struct TopicEntry {
  std::string topic;
  int partitions = 0;
  int replication = 0;
  std::string target;
  std::string lastoffsets;  // "0_<o>:1_<o>..." with o the offset of the last message
};

// The resume record of one source partition: where its copy starts (Offset:
// the last source offset the newest call's LOG records cover, -1 for none)
// and the counts its log records carry.
struct Topoffset {
  std::string Topic;
  std::int64_t Offset = -1;
  int Partition = 0;
  std::string Broker;      // target address
  std::string Brokerfrom;  // source address
  std::string Lastoffsets;
  int Totalpartitionsfrom = 0;
  int Totalreplicationfrom = 0;
  int Totalpartitions = 0;
  int Totalreplication = 0;
  std::int64_t Partitionchangeperc = 0;
  int Replicationchange = 0;
  std::string Filter;
};

struct CopyPlan {
  std::vector<ClusterSettings> sources;
  std::vector<ClusterSettings> targets;  // targets[k] pairs with sources[k]
  std::int64_t changepartitionperc = 0;
  std::string filter;
  std::string servicenamefrom, servicenameto;
  // Road B (topiclist given): per source, its (topic, count text, replication text).
  struct Listed {
    std::string topic, count, replication;
  };
  std::optional<std::vector<std::vector<Listed>>> listed;
};

// A failed check: the text of its ERROR line after the handler name, which is
// also the caller's {"ERROR":...} text. Logged already.
struct CopyFailure {
  std::string message;
};

// The lists checked and split; credentials resolved; clusters whose credential
// entry is malformed left out (ERROR line each).
std::expected<CopyPlan, CopyFailure> plan_copy(const WriteStreamRequest& request);

// Whether the topic filter "terms:logic:pos" selects the topic (empty: all).
bool checktopicfilter(const std::string& filter, const std::string& topic);

// Target partitions for n source partitions and a change in per cent.
int target_partitions(int n, std::int64_t perc);
// Target replication factor: r + change, at least 2.
int target_replication(int r, int change);

// The user and password of a credential entry "user:password", with empty
// parts filled from the cloud settings when the cluster is a bootstrap one;
// nullopt when the entry holds no ":".
struct Credentials {
  std::string user, password;
};
std::optional<Credentials> credentials_for(const std::string& entry, const std::string& address);

// The resume offset a partition's LOG topic gives: the highest "FromOffset"
// among the records of the newest call (those with the newest
// "SourceLastoffsets"), capped at that call's range end for the partition; -1
// when there is none. The scan takes the records newest first, one at a
// time, and keeps only the newest call's range text and two numbers, so a
// call of any length is scanned in constant memory and each record is read
// once.
class ResumeScan {
 public:
  explicit ResumeScan(int partition) : partition_(partition) {}
  // Takes the next older record; false once the answer is certain (an older
  // call's record was met, the cap was reached, or the newest call names no
  // range for the partition), so no older record needs reading.
  bool take(std::string_view record);
  // The answer from the records taken so far (all there are, or until take
  // said it is certain).
  std::int64_t answer() const;

 private:
  int partition_;
  std::optional<std::string> call_;  // the newest call's SourceLastoffsets
  std::int64_t cap_ = -1;
  std::int64_t best_ = -1;
  std::optional<std::int64_t> decided_;
};

// The same rule over records held in memory, newest first. When they end
// before the answer is certain and older ones exist (complete false),
// nullopt: read further back and ask again.
std::optional<std::int64_t> resume_offset(const std::vector<std::string>& newest_first,
                                          int partition, bool complete = true);

// What a log record says of its message ("ProducerStatus").
enum class Delivery {
  produced,          // "GOOD-PRODUCED": the target acknowledged it (LOG record)
  not_produced,      // "ERROR-NOTPRODUCED": refused, or certainly not sent
  not_acknowledged,  // "ERROR-NOTACKNOWLEDGED": no acknowledgement in time (timed out, or
                     // given up on while in flight): it may be on the target all the same
};

// The log record of one copied (or failed) message.
struct LogRecordFields {
  std::string brokerfrom, brokerto, topic;
  std::int32_t frompartition = 0, topartition = -1;
  std::int64_t fromoffset = 0, tooffset = -1;
  int source_replication = 0, source_partitions = 0, dest_replication = 0, dest_partitions = 0;
  std::int64_t partitionchangeperc = 0;
  std::string filter;
  std::int64_t unixtime = 0;
  std::string timestamp;  // "YYYY-MM-DD HH:MM:SS.ffff"
  std::string kafkakey;
  std::string servicenamefrom, servicenameto, sourcelastoffsets;
  std::int64_t totalrecords = 0;
  std::string source_sha1, dest_sha1;
  std::int64_t consumptioncount = 0;
  Delivery status = Delivery::not_produced;
};
std::string log_record(const LogRecordFields& f);

std::string log_topic(const std::string& topic, int partition, const std::string& from,
                      const std::string& to);
std::string exception_topic(const std::string& topic, int partition, const std::string& from,
                            const std::string& to);

// Who names a target cluster across calls: its cluster id when the cluster
// told it, else its address with the host in lower case. Any broker of one
// cluster then names the same target.
std::string target_identity(std::string_view cluster_id, std::string_view address);

// The topics that calls are copying, by target cluster, process-wide. Two
// calls copying one topic to one target at once would read the same resume
// point from its LOG topic and both copy every message after it, so a topic
// goes to a target through one call at a time. A call keeps one CopyClaims
// for its whole copy, declared before its clusters so that its claims are
// given back only after its producers have delivered (or given up on) every
// log record, and on every way out, exceptions included.
class CopyClaims {
 public:
  CopyClaims() = default;
  CopyClaims(const CopyClaims&) = delete;
  CopyClaims& operator=(const CopyClaims&) = delete;
  ~CopyClaims();
  // True when the topic is this holder's to copy to the target (taken now,
  // or earlier by this holder: two sources of one call may feed the same
  // target topic); false while another holder copies it there.
  bool claim(const std::string& target, const std::string& topic);
  // Whether some holder is copying the topic to the target now.
  static bool claimed(const std::string& target, const std::string& topic);

 private:
  std::set<std::pair<std::string, std::string>> held_;
};

// A partition whose target takes nothing within the send bound
// (STREAMWRITERSENDSECONDS) stops, and so do the target's other partitions
// (those not yet started are not started). From then on everything the call
// waits on from that target (answers to what was sent, LOG and EXCEPTION
// records, flushes, the closing of its producers) shares one deadline, one
// more bound later; at it, what is left is purged. So a call whose target
// stops taking messages answers within kCutCopySendBounds send bounds and
// kCutCopySlackSeconds (closing its clients) after the target stopped,
// whether or not it comes back. The same holds from the call's first
// request to the target: while the call sets up (opening, topics, message
// limits, leaders, resume points from the LOG topics, read a few at a time)
// no wait on it lasts past one send bound after its last answer, and a
// target silent for that long copies none of its partitions. An answer of
// any of its nodes counts: a request one node leaves unanswered is asked
// again, so a target with one node stopped is set up by the others.
inline constexpr int kCutCopySendBounds = 2;
inline constexpr int kCutCopySlackSeconds = 10;
// On a heavily loaded machine the closing takes longer: answers came up to
// this much later than the bound above (16.6 to 20.9 s for a bound of 16 s at
// a load of 40 on 8 cores), and the documents give the bound with it.
inline constexpr int kCutCopyLoadMarginSeconds = 5;

// The whole call after the access check: plan, clusters, topics, copy.
// Refused checks answer their failure; a finished copy answers nothing.
std::expected<void, CopyFailure> writestreamtobrokers(const WriteStreamRequest& request);

}  // namespace tarvo::admin::streamwriter
