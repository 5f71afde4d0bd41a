// The HTTP edge of raw-record processing.
#pragma once

namespace tarvo::rawrecords {

// Binds /streamquery and /streamquerybatch.
void register_rawrecords_routes();

}  // namespace tarvo::rawrecords
