/*
 * Maps an exception to fixed words by testing its dynamic type from the top; the first match wins,
 * and a type that matches none gets the general text at the end.
 */
#include "core/failure_kind.hpp"

#include <new>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tarvo::core {

std::string failure_kind(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (const auto* s = dynamic_cast<const std::system_error*>(&e))
    return "system error " + std::to_string(s->code().value());
  // Tested before nlohmann::json::exception, its base class, which would otherwise match first.
  // The library's own out_of_range also ends at that base test, not at std::out_of_range.
  if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr)
    return "a JSON value of another type than expected";
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr)
    return "a JSON value that could not be handled";
  if (dynamic_cast<const std::length_error*>(&e) != nullptr) return "a size beyond its limit";
  if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) return "a position out of range";
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) return "an invalid argument";
  return "an unexpected failure";
}

}  // namespace tarvo::core
