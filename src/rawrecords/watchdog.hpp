// The data-flow watchdog: a process-wide count of reads that found no record
// since the last one that did, and the warning that the data-flow timer
// (core::checkglobalerror) mails while it is set.
//
// - A hit (a record found) sets the count to 0 and empties GLOBALERROR.
// - A miss adds 1; the miss that takes the count above kDataflowThreshold
//   sets it back to 0, stores the warning's log-stream record in GLOBALERROR,
//   ships the warning and prints it (unless TARVODEBUG is "0"). Lower counts
//   print nothing.
// The count lives under GLOBALERROR's own lock (core::with_GLOBALERROR): each
// step changes count and text in one go and the data-flow timer reads the
// text under the same lock. Shipping and printing happen after it is released. Misses of every
// caller, sub-topic and topic add up in the one count.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvo::rawrecords {

inline constexpr std::int64_t kDataflowThreshold = 90000;

void dataflow_hit();
// maintopic / mainsourcetopic only name the topics in the warning text.
void dataflow_miss(std::string_view maintopic, std::string_view mainsourcetopic);
// The misses counted since the last hit or warning.
std::int64_t ISDATAFLOWING();

}  // namespace tarvo::rawrecords
