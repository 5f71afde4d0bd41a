// Rows over the window's time texts: spans and the age of the newest time.
#include "algoutils/timehelpers.hpp"
#include "preprocess/types/families.hpp"

namespace tarvo::preprocess::types {

std::optional<TypeValue> timediff(const TypeArgs& t) {
  return value2(algoutils::Timediff(t.lists.time_texts));
}

std::optional<TypeValue> avgtimediff(const TypeArgs& t) {
  return value2(algoutils::Avgtimediff(t.lists.time_texts));
}

std::optional<TypeValue> dataage(const TypeArgs& t) {
  const auto age =
      algoutils::Dataage(t.lists.time_texts, t.params.dataage_offset, t.params.dataage_unit);
  return TypeValue{fixed(age.age, 2), {}, DataAgeTexts{age.newest, age.current}};
}

}  // namespace tarvo::preprocess::types
