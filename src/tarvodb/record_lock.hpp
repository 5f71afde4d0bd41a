// Holds registry records by bucket name for a sequence of calls that must act
// as one step on them. Each Opendb call is whole, but a check followed by
// work elsewhere (on a cluster) and then a store is not: two callers of one
// new name could both pass the check, and the record kept and the thing made
// could then come from different callers. Callers that create, change or
// remove a record together with its cluster side hold its bucket name across
// the whole sequence, so calls at once answer as calls one after another do.
//
// The holds are per process; other processes are kept apart only per call,
// by the store's file lock. A caller holding names must not ask for more:
// several at once are taken together through hold_records.
#pragma once

#include <string>
#include <vector>

#include "core/keyed_lock.hpp"

namespace tarvo::tarvodb {

// Waits until no other caller of this process holds the bucket name.
core::KeyedLocks::Held hold_record(const std::string& bucket);
// Several bucket names, taken in one order every caller shares.
std::vector<core::KeyedLocks::Held> hold_records(std::vector<std::string> buckets);

// The same for topics' records ("TopicId-" + name).
core::KeyedLocks::Held hold_topic(const std::string& topic);
std::vector<core::KeyedLocks::Held> hold_topics(const std::vector<std::string>& topics);

}  // namespace tarvo::tarvodb
