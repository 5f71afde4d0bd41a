// Registry arguments as the registry's callers have always sent them: one
// JSON object, one member per line, each line indented by one blank, a blank
// after each colon, members in the order added. Texts go through the JSON
// layer's escaper, so no value can add or change a member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tarvo::persist {

class IndentedJson {
 public:
  IndentedJson& text(std::string_view key, std::string_view value) {
    member(key);
    out_ += json::quote(value);
    return *this;
  }
  IndentedJson& number(std::string_view key, std::int64_t value) {
    member(key);
    out_ += std::to_string(value);
    return *this;
  }
  // The owner's contact, in the order every registry record keeps it.
  template <typename Owner>
  IndentedJson& contact(const Owner& o) {
    return text("Contactname", o.contactname)
        .text("Contactemail", o.contactemail)
        .text("Location", o.location)
        .text("Description", o.description);
  }
  std::string str() const { return out_.empty() ? "{}" : "{\n" + out_ + "\n}"; }

 private:
  void member(std::string_view key) {
    if (!out_.empty()) out_ += ",\n";
    out_ += ' ';
    out_ += json::quote(key);
    out_ += ": ";
  }
  std::string out_;
};

}  // namespace tarvo::persist
