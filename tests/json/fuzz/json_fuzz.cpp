// libFuzzer target for the normaliser, the lenient reader, the validator,
// the compactor, the path reader and the setters. Beyond "no crash, no
// sanitizer report" it checks the properties the layer promises and aborts
// when one fails.
//
// Input: the first line (up to a newline) is a path text, the rest the JSON
// text; without a newline the whole input is both.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view path_text = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? input : input.substr(nl + 1);

  // Normaliser: a fixed point whose output is valid and already compact.
  auto parsed = parse(text);
  const bool valid = is_valid(text);
  if (parsed) {
    require(valid, "parse accepted what validate refused");
    auto once = normalise(text);
    require(once.has_value(), "normalise failed on parsed text");
    require(*once == write(*parsed).value_or(""), "normalise differs from write(parse)");
    auto twice = normalise(*once);
    require(twice.has_value() && *twice == *once, "normalise is not idempotent");
    require(is_valid(*once), "normalised text is not valid");
    auto compacted = compact(*once);
    require(compacted.has_value() && *compacted == *once, "normalised text is not compact");
  } else {
    require(!valid || parsed.error().code == ErrorCode::number_out_of_range,
            "validate accepted what parse refused for a reason other than a number's range");
  }
  if (valid) {
    auto compacted = compact(text);
    require(compacted.has_value() && is_valid(*compacted), "compact broke a valid text");
  }

  // Lenient reader: whatever it reads writes out as a fixed point too.
  if (auto lenient = parse_lenient(text)) {
    if (auto written = write(*lenient)) {
      require(normalise_lenient(text).value_or("") == *written,
              "normalise_lenient differs from write(parse_lenient)");
      auto again = normalise(*written);
      require(again.has_value() && *again == *written,
              "lenient result does not normalise to itself");
    }
  }

  // Path reader and setters.
  auto path = Path::parse(path_text);
  if (path && parsed) {
    const Result r = get(*parsed, *path);
    const std::string raw = r.raw();
    (void)r.texts();
    require(!r.exists() || is_valid(raw), "a result's raw text is not valid JSON");
    auto again = Path::parse(path->text());
    require(again.has_value(), "a path's own text does not parse");
    require(get(*parsed, *again).raw() == raw, "a path's own text selects something else");

    Value copy = *parsed;
    (void)set(copy, *path, Value("x"));
    if (auto spliced = set_in_text(text, *path, "\"x\"")) {
      require(is_valid(*spliced), "the text setter produced invalid JSON");
    }
  }
  return 0;
}
