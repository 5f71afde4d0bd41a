// Whether a whole text is a JSON object: valid JSON (json::is_valid) whose
// first character after the JSON white space (space, tab, CR, LF) is "{".
// For callers that pass a window or a reply on as text after checking it.
#pragma once

#include <string_view>

namespace tarvo::json {

bool is_object_text(std::string_view text);

}  // namespace tarvo::json
