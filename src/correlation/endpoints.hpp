// The HTTP edge of stream correlation.
#pragma once

#include <functional>
#include <string>

#include "correlation/messages.hpp"

namespace tarvo::correlation {

// Binds /streamcorr and /streamcluster.
void register_correlation_routes();

// Writes the disk fallback file `name` (a bare name in the working
// directory) holding the text as one JSON string; false when refused or not
// written (logged).
bool write_json_here(const std::string& name, const std::string& text);

// Tests fix the time stamps, Unix times and keys of the records; an empty
// function restores the clock and the random source.
void set_stamp_source_for_testing(std::function<Stamp()> source);
// Waits until the per-pair message tasks queued so far have run.
void wait_pair_tasks_for_testing();
// Waits until the cluster tasks queued so far have run.
void wait_cluster_tasks_for_testing();

}  // namespace tarvo::correlation
