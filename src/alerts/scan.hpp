// Alert scans and their state files, shared by the consumer-side checks
// (alerts/checkdb.hpp) and the producer-side ones (alertsproducer/).
//
// A scan asks the registry for the active consumers or producers, picks the
// records that break one rule and writes them as comma-separated rows into the
// state files of its type T in the working directory:
//   T.txt  what was already reported, its first line the header line;
//   T.tmp  the full scan of the latest periodic run (when T.txt existed).
// A periodic run (dorealrun 1) returns only the rows whose id (second field)
// T.txt lacks, appends them to T.txt and drops from T.txt the rows the scan
// no longer finds; an on-demand run (dorealrun 0) returns every row and makes
// the full scan the new T.txt.
//
// Guarantees beyond that outline:
//   - every state-file write goes to a temporary file that then takes the
//     file's place by a rename, so no state file is ever half-written; state
//     files are 0600 (they hold contact data);
//   - runs of the same state type never interleave (one lock per type, held
//     from the scan file's write to the end of the state step);
//   - a field of a row never holds ",", CR or LF (each becomes a blank): the
//     rows are split at commas by the mail table, the ServiceNow form and the
//     id comparison, and at line ends by the state files;
//   - a T.txt that does not begin with the scan's header line (a damaged file)
//     is started again from the scan, with a WARN line, as on a first run.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/datediffs/datediffs.hpp"
#include "tarvodb/tarvodb.hpp"

namespace tarvo::alerts {

// Registry operation codes: the scans list with ActiveConsumers and
// ActiveProducers, the actions switch off with DeactivateConsumer and
// DeactivateTopic.
using RegistryOp = tarvodb::Op;

// One record of a registry list: key -> text (a bare number as its digits).
struct RegistryRecord {
  std::vector<std::pair<std::string, std::string>> fields;  // a dozen keys: a list is enough
  // The text of a key; "" when missing.
  const std::string& get(std::string_view key) const;
};

enum class ScanErrorKind {
  registry_unavailable,  // the registry store could not be used
  not_json,              // a registry answer that is not a JSON object
  file_error,            // a state file could not be written or renamed
};
struct ScanError {
  ScanErrorKind kind;
  std::string message;  // the text after the scan's name in its ERROR line
};

// The list of an answer of operation 32 ("Consumers") or 321 ("Producers").
std::expected<std::vector<RegistryRecord>, ScanError> parse_registry_list(std::string_view answer,
                                                                          RegistryOp op);

enum class ScanKind {
  consumer_stale,
  producer_stale,
  producer_autodisable,  // stale producers without a recent consumer
  consumer_volume,
  producer_volume,
};

inline constexpr std::string_view kStaleConsumerHeader =
    "LastReadofTopic,Consumerid,Topic,Brokerhost,Brokerport,Companyname,Contactemail,Contactname,"
    "Description,Location,Producerid,MaxDays";
inline constexpr std::string_view kStaleProducerHeader =
    "LastWriteToTopic,Producerid,Topic,Brokerhost,Brokerport,Companyname,Contactemail,Contactname,"
    "Description,Location,MaxDays";
inline constexpr std::string_view kVolumeConsumerHeader =
    "LastReadOfTopic,Consumerid,Topic,MB,Brokerhost,Brokerport,Companyname,Contactemail,"
    "Contactname,Description,Location";
inline constexpr std::string_view kVolumeProducerHeader =
    "LastWriteToTopic,Producerid,Topic,MB,Brokerhost,Brokerport,Companyname,Contactemail,"
    "Contactname,Description,Location";

std::string_view scan_header(ScanKind kind);

struct ScanTable {
  std::string header;
  std::vector<std::string> rows;     // without line ends
  std::vector<std::string> skipped;  // ids of records skipped for a short date text
};

// The rule applied to a list, as of `now`. `consumers` is read only by
// producer_autodisable.
struct ScanInput {
  ScanKind kind = ScanKind::consumer_stale;
  std::int64_t maxdays = 0;
  std::int64_t mb = 0;
  datediffs::TimePoint now;
};
ScanTable scan_table(const ScanInput& in, const std::vector<RegistryRecord>& records,
                     const std::vector<RegistryRecord>& consumers);

// True when some consumer of the producer has a day count below maxdays.
bool consumer_read_recently(std::string_view producerid, std::int64_t maxdays,
                            const std::vector<RegistryRecord>& consumers, datediffs::TimePoint now);

// ---- the state-file step -------------------------------------------------------

// A state file's text split into its header line and its rows (lines with a
// comma; others are ignored).
struct StateLines {
  std::string header;
  std::vector<std::string> rows;
};
StateLines split_state(std::string_view text);
// The second comma-separated field of a line.
std::string_view row_id(std::string_view line);

enum class DifferenceMode { first, add, remove };
struct Difference {
  std::optional<std::string> error;
  std::vector<std::string> lines;
  std::string header;
};
// The state-file step ("first": fn1 = T.txt; "add": fn1 = T.txt, fn2 = T.tmp;
// "delete": fn1 = T.tmp, fn2 = T.txt).
Difference difference_step(const std::string& fn1, const std::string& fn2, DifferenceMode mode);

bool file_exists(const std::string& filename);

// ---- whole scans -----------------------------------------------------------------

struct ScanRequest {
  std::string_view function;  // the scan's name in its log lines, e.g. "Checkdbegress"
  std::string types;          // the state type, e.g. "consumersendemail"
  ScanKind kind = ScanKind::consumer_stale;
  std::int64_t maxdays = 0;
  std::int64_t mb = 0;
  int dorealrun = 0;
};
struct ScanResult {
  std::vector<std::string> rows;  // the rows to act on
  std::string header;             // "" when nothing is returned
};
std::expected<ScanResult, ScanError> run_scan(const ScanRequest& req);

// The registry list of an operation code.
std::expected<std::vector<RegistryRecord>, ScanError> registry_list(RegistryOp op);

// The volume checks' throttle (see the checks): whether the mail that no record
// exceeded the limit may go out.
bool oktosend_file(std::string_view side_word, int dorealrun, std::int64_t dbuf2,
                   const std::string& filename);

}  // namespace tarvo::alerts
