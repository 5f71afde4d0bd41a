// The usage roll-up: once an hour the counts of the usage counter files in
// tarvologs move into the registry (write counts into topic records with
// operation 12, read counts into consumer records with operation 10), and the
// files are reset to zero.
//
// Each file is handled under its counter-file lock (the one the usage-record
// writers take), from reading its record until it has been reset, so a
// request update lands either before the read (and is rolled up) or after
// the reset (and waits for the next hour). A file is reset only after the
// registry call really ran; when the store cannot be used the counts stay in
// the file for the next run.
//
// Files: write counters are the names ending "-write.txt", read counters the
// names ending "-read.txt" (day markers end "-actwrite.txt"/"-actread.txt").
// A file whose first line has 2 characters or fewer is removed with a WARN
// line; one whose line has too few fields is left as it is, with a WARN line.
#pragma once

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

namespace tarvo::persist {

// Runs both roll-ups at once, then every pollingtime seconds, until stopped.
// A pass still running at the next run (the registry lock held elsewhere) is
// not waited for: an ERROR line names it and that direction's run is skipped
// until the pass has ended.
void startpollingdb(std::stop_token stop, int pollingtime);

void updatelastwritetodb();
void updatelastreadtodb();

// The size of every file under KAFKA_ROOT in megabytes (bytes / 1,000,000);
// links are not followed. The walk's first error comes with the sum so far.
struct LogSize {
  std::string error;  // empty: no error
  double megabytes = 0;
};
LogSize getlogsize();

// Makes the folder tarvodocs (0755); any failure, an existing folder
// included, is a WARN line.
void genexceltimer();

// The counter files under tarvologs whose names end with suffix, in lexical
// order of their paths.
std::vector<std::filesystem::path> usage_counter_files(const std::string& suffix);

}  // namespace tarvo::persist
