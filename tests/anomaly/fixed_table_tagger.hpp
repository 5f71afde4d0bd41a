// A TextTagger for tests of its callers: answers from a fixed table of texts,
// so a caller's test states exactly which tokens, tags, labels and entities
// its code sees, without the statistics files.
//
//   FixedTableTagger tagger;
//   tagger.add("Mary left", {{"Mary", "NNP", "B-PERSON"}, {"left", "VBD", "O"}},
//              {{"Mary", "PERSON"}});
//   run_checks(tagger, ...);
//
// A text not in the table gives no tokens; fail_with() makes every call return
// the given error, as the real tagger does when its data is missing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anomaly/tagger/tagger.hpp"

namespace tarvo::test {

class FixedTableTagger final : public anomaly::TextTagger {
 public:
  void add(std::string text, std::vector<anomaly::TaggedToken> tokens,
           std::vector<anomaly::NamedEntity> entities = {}) {
    table_[std::move(text)] = anomaly::TaggedText{std::move(tokens), std::move(entities)};
  }
  void fail_with(anomaly::TaggerError error) { error_ = std::move(error); }

  std::expected<anomaly::TaggedText, anomaly::TaggerError> tag(
      std::string_view text) const override {
    if (error_) return std::unexpected(*error_);
    auto it = table_.find(text);
    if (it == table_.end()) return anomaly::TaggedText{};
    return it->second;
  }

 private:
  std::map<std::string, anomaly::TaggedText, std::less<>> table_;
  std::optional<anomaly::TaggerError> error_;
};

}  // namespace tarvo::test
