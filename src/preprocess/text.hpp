// Small text helpers of the preprocessing engine.
//
// append_record_text appends a caller's text as it stands between the quotes
// of a hand-built record: cleaned (cleanData), then escaped minimally (quote,
// backslash and control characters only), so ordinary texts such as
// "temp > 20" keep their bytes and no text can end the string early.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::preprocess {

void append_record_text(std::string& out, std::string_view caller_text);
std::string record_text(std::string_view caller_text);

}  // namespace tarvo::preprocess
