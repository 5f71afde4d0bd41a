// The HTTP edge of the preprocessing engine.
#pragma once

namespace tarvo::preprocess {

// Binds /preprocessproducetotopicstream.
void register_preprocess_routes();

}  // namespace tarvo::preprocess
