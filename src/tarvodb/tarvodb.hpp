// The registry store: the single entry `Opendb` to the key-value file
// "tarvo.db" that keeps topics, producer and consumer ids, groups, secrets and
// usage totals.
//
// Every call opens the file (creating it 0600), takes an exclusive lock on it
// (so calls from any thread or process run one at a time, each whole), runs
// the operation chosen by `doupdate` in one transaction, and closes the file.
// Nothing is cached between calls. A call waits at most kLockWait for the
// lock: a request must not hang for as long as another process holds the
// file; past it the call fails as one that cannot use the store.
//
// Result shape: an error and the result bytes. Both can be absent, and both
// can be present but empty; callers rely on the difference:
//   - codes 51 and 52 answer "already registered" with an error whose text is
//     the stored producer id; code 511 answers only through the error text
//     (present and empty when the record has no producer id);
//   - a call that could not use the store (file not openable or not a store,
//     bad arguments, a write that failed, no random bytes for a new id)
//     returns no error and no bytes, after an ERROR log line saying why.
// `opendb_checked` is the same call with those failures as a typed error
// value instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::tarvodb {

struct OpendbResult {
  std::optional<std::string> error;  // nullopt: no error
  std::optional<std::string> bytes;  // nullopt: no bytes

  // The bytes as text ("" when there are none).
  std::string text() const { return bytes.value_or(std::string()); }
  friend bool operator==(const OpendbResult&, const OpendbResult&) = default;
};

enum class RegistryErrorKind {
  kStoreUnavailable,  // the file could not be created, opened, locked or read
  kBadArgument,       // alginfo or one of its keys has the wrong JSON type
  kBadBucketName,     // a bucket name holds a NUL byte
  kIdSourceFailed,    // no random bytes for a new producer or consumer id
  kWriteFailed,       // the operation's transaction failed; nothing was written
};

struct RegistryError {
  RegistryErrorKind kind;
  std::string message;
};

// The store file every caller names.
inline constexpr std::string_view kRegistryFile = "tarvo.db";

// The longest a call waits for the store's file lock (held by another call or
// another process) unless it asks for another wait.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

OpendbResult Opendb(const std::string& dbname, const std::string& bkname, std::int64_t doupdate,
                    std::string_view alginfo);

// Several calls of one operation in one open, one lock and one write
// transaction: a result per item, in order, each what Opendb would have
// answered had the items run one after another (a later item sees what an
// earlier one wrote). When the transaction fails nothing is written and every
// result has neither error nor bytes, as Opendb's failures.
struct BatchItem {
  std::string bkname;
  std::string alginfo;
};
std::vector<OpendbResult> Opendb_batch(const std::string& dbname, std::int64_t doupdate,
                                       const std::vector<BatchItem>& items);

// Operation codes callers outside the store name; the numbers are the codes.
enum class Op : std::int64_t {
  CheckConsumer = 7,     // consumer id subscribed to a topic
  ConsumerTotals = 8,    // "count,kilobytes" of the active consumers
  ConsumerDetails = 9,   // consumer and producer detail lists
  ReadUsage = 10,        // add a consumer's read usage
  WriteUsage = 12,       // add a topic's write usage
  CheckProducer = 13,    // producer id of an active topic
  Secret = 30,           // store a secret
  StoreModel = 38,       // a trained model's variables and algorithm
  ActiveConsumers = 32,  // list of active consumers
  DeactivateConsumer = 33,
  ActiveProducers = 321,  // list of active producers
  DeactivateTopic = 331,
  AddTopic = 51,
  AddStreamTopic = 52,
  TopicTotals = 81,      // "count,kilobytes" of the active topics
  ActiveGroups = 82,     // number of active groups
  GroupDetails = 83,     // group detail list
  CheckGroup = 131,      // group id active
  TopicOff = 11,         // Isactive "0" of a topic record
  TopicOn = 14,          // Isactive "1" of a topic record
  ModifyDetails = 15,    // rewrite a record's details
  TopicOnQuiet = 36,     // Isactive "1", no answer
  LookupProducer = 511,  // stored producer id of a topic (in the error text)
  RemoveRecord = 999,    // drop a record
};
inline constexpr std::int64_t code(Op op) {
  return static_cast<std::int64_t>(op);
}
inline OpendbResult Opendb(const std::string& dbname, const std::string& bkname, Op op,
                           std::string_view alginfo) {
  return Opendb(dbname, bkname, code(op), alginfo);
}

// lock_wait: how long to wait for another holder of the store's file lock
// (none: as long as it takes); past it the call fails with kStoreUnavailable.
std::expected<OpendbResult, RegistryError> opendb_checked(
    const std::string& dbname, const std::string& bkname, std::int64_t doupdate,
    std::string_view alginfo, std::optional<std::chrono::milliseconds> lock_wait = kLockWait);
inline std::expected<OpendbResult, RegistryError> opendb_checked(
    const std::string& dbname, const std::string& bkname, Op op, std::string_view alginfo,
    std::optional<std::chrono::milliseconds> lock_wait = kLockWait) {
  return opendb_checked(dbname, bkname, code(op), alginfo, lock_wait);
}

// The producer id in the answer of a registration or a lookup, where the
// result's error text carries an answer and not a failure.
enum class ProducerIdError {
  kNoAnswer,       // the store could not be used: neither error text nor bytes
  kNotRegistered,  // a lookup of a topic the registry does not hold
};
// Codes 51 and 52: the new id (bytes), or the stored id of a topic registered
// already (error text); an empty id is no answer.
std::expected<std::string, ProducerIdError> registered_producer_id(const OpendbResult& result);
// Code 511: the stored id from the error text (empty when the record has none).
std::expected<std::string, ProducerIdError> looked_up_producer_id(const OpendbResult& result);

// The named fields of one record, read in one read transaction, with no
// operation code and no log line (a lookup callers make before they act, such
// as "is this consumer an active member of that group"). nullopt when the
// record does not exist; a field the record lacks is left out.
using RecordFields = std::map<std::string, std::string, std::less<>>;
std::expected<std::optional<RecordFields>, RegistryError> read_record(
    const std::string& dbname, const std::string& bucket,
    std::initializer_list<std::string_view> fields);

}  // namespace tarvo::tarvodb
