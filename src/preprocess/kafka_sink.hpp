// The record sink of a pass on the start-up producer that enabletls chooses
// (the TLS producer for 1, else the plain one). Array messages go through
// the array-message writer of the produced layouts, on the same producer.
#pragma once

#include <memory>

#include "preprocess/driver.hpp"

namespace tarvo::preprocess {

std::shared_ptr<RecordSink> request_sink(int enabletls);

}  // namespace tarvo::preprocess
